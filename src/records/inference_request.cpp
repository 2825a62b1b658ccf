/*
 * Reads an inference request from frame text, a JSON value, an object or a command argument and
 * writes it back as JSON. Each route goes through the one field table, so a missing `maxTokens`
 * becomes 2048 whichever way the request came.
 */
#include "records/inference_request.hpp"

#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

Result<InferenceRequest> read_inference_request(std::string_view text) {
  // The one reader here that starts from text, hence with_position.
  return with_position(read_record_from_text<InferenceRequest>(text));
}

Result<InferenceRequest> read_inference_request_seq(const json::Value& value) {
  return with_message(read_record_from_value<InferenceRequest>(value));
}

Result<InferenceRequest> read_inference_request_object(const json::Object& object) {
  return with_message(read_record_from_object<InferenceRequest>(object));
}

Result<InferenceRequest> parse_inference_request_arg(std::string_view command, std::string_view key, CallArgs args) {
  return parse_record_arg<InferenceRequest>(command, key, args);
}

std::string inference_request_to_json(const InferenceRequest& request) { return record_to_json(request); }

}  // namespace kivo::records
