// Reading the language-model service's two request records (bin/inference/inference_request.hpp)
// through the one record engine: the JSON body of POST /inference/stream and
// /inference/complete, and the text frame that opens a /inference/ws session.
//
// Both know each field under its snake_case key only; any other key is skipped, whatever its
// value. Kinds are checked, values are not changed: prompt, system, model_id and request_id
// are strings, max_tokens an integer 0-4294967295, temperature any number (the nearest 32-bit
// float), image_b64 a string or null (none). Every error ends in " at line L column C".
//
// Pure functions; any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "bin/inference/inference_request.hpp"
#include "bin/service/service_body.hpp"
#include "platform/result.hpp"
#include "records/record_decl.hpp"

namespace kivo::records {

template <>
struct Record<inference::InferenceRequest> {
  static constexpr std::string_view name = "InferenceRequest";
  static constexpr auto fields = std::tuple{
      required("prompt", &inference::InferenceRequest::prompt),
      defaulted("system", &inference::InferenceRequest::system),
      defaulted("max_tokens", &inference::InferenceRequest::max_tokens, std::uint32_t{2048}),
      defaulted("temperature", &inference::InferenceRequest::temperature, 0.7f),
      defaulted("model_id", &inference::InferenceRequest::model_id),
      optional("image_b64", &inference::InferenceRequest::image_b64),
  };
};

}  // namespace kivo::records

namespace kivo::inference {

// An object by its keys, or an array of at most six elements by position in the field order
// above (a shorter one defaulted, an empty one refused). An error inside a value carries the
// key ("max_tokens: ") or the position ("[2]: ") in front; errors of the record as a whole
// (missing or repeated field, wrong length, wrong kind, trailing characters) carry none.
Result<InferenceRequest, service::BodyReadError> parse_request_body(std::string_view body);

// An object only. `request_id` is read first-hand; the other members are kept in arrival
// order and then read as the body's fields, so their errors (a repeated field included) and
// a missing prompt are reported at the end of the object. No path in front of any error.
Result<InferenceSocketRequest> parse_socket_request(std::string_view frame);

}  // namespace kivo::inference
