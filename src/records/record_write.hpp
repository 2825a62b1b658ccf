// The one generic record writer. A record written directly as JSON text lists its fields in
// declaration order under their main keys, compact (command replies, credential payloads);
// a record converted into a JSON value holds them in ascending byte order of their keys
// (store files, HTTP replies), to be written compact or pretty by json_write.hpp. Absent
// optional fields are null unless the record leaves their key out. Floats are written in
// their shortest form with ".0" kept on whole values; NaN and the infinities become null.
// Pure functions; any thread.
#pragma once

#include <string>

#include "records/record_engine.hpp"

namespace kivo::records {

// Appends the compact text of `value` (a record or any other value type of the engine).
template <class T>
void write_record_json(const T& value, std::string& out) {
  Codec<T>::write(value, out);
}

template <class T>
std::string record_to_json(const T& value) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(value, out);
  return out;
}

template <class T>
json::Value record_to_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace kivo::records
