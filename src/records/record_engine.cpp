/*
 * Gives the generic value reader plain, non-template entry points for three list types, and looks
 * up the named arguments that the header's argument parsers then read.
 */
#include "records/record_engine.hpp"

namespace kivo::records {

Result<std::vector<std::string>, RecordReadError> vec_string_from_value(const json::Value& value) {
  return read_record_from_value<std::vector<std::string>>(value);
}

Result<std::vector<json::Value>, RecordReadError> vec_value_from_value(const json::Value& value) {
  return read_record_from_value<std::vector<json::Value>>(value);
}

Result<std::vector<std::uint8_t>, RecordReadError> vec_byte_from_value(const json::Value& value) {
  return read_record_from_value<std::vector<std::uint8_t>>(value);
}

// A bytes payload gives nullptr too, so parse_record_arg checks is_bytes() first to keep its error
// apart from a missing key.
const json::Value* CallArgs::find(std::string_view key) const {
  if (arguments_ == nullptr) return nullptr;
  const json::Object* object = arguments_->as_object();
  return object == nullptr ? nullptr : object->find(key);
}

}  // namespace kivo::records
