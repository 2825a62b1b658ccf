// kivo-triage's request to the local language model, as the front end assembled it: the
// `request` argument of inference_stream and inference_complete, and the text frames a
// device sends on the device-facing language-model socket, which forwards the request to
// the service written again by inference_request_to_json. The reader checks kinds and
// number ranges only (an empty prompt, 0 tokens and any temperature are read); limits are
// the language-model operations'.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"
#include "records/service_defaults.hpp"

namespace kivo::records {

struct InferenceRequest {
  std::string prompt;
  std::string system;
  std::uint32_t maxTokens = 0;
  float temperature = 0;  // a number beyond the 32-bit range reads as an infinity
  std::string persona;
  bool stream = false;
  std::optional<std::string> imageB64;   // base64 image, not checked here
  std::optional<std::string> requestId;  // the caller's id for the streamed answer
  std::string modelId;
  friend bool operator==(const InferenceRequest&, const InferenceRequest&) = default;
};

template <>
struct Record<InferenceRequest> {
  static constexpr std::string_view name = "InferenceRequest";
  static constexpr auto fields = std::tuple{
      required("prompt", &InferenceRequest::prompt),
      defaulted("system", &InferenceRequest::system),
      defaulted("maxTokens", &InferenceRequest::maxTokens, std::uint32_t{2048}),
      defaulted("temperature", &InferenceRequest::temperature, 0.7f),
      defaulted("persona", &InferenceRequest::persona),
      defaulted("stream", &InferenceRequest::stream),
      optional("imageB64", &InferenceRequest::imageB64),
      optional("requestId", &InferenceRequest::requestId),
      defaulted("modelId", &InferenceRequest::modelId, &default_inference_model_id),
  };
};

// A socket frame's JSON text; the error carries " at line L column C".
Result<InferenceRequest> read_inference_request(std::string_view text);
// From a JSON value: an array in the array form, an object by its members.
Result<InferenceRequest> read_inference_request_seq(const json::Value& value);
Result<InferenceRequest> read_inference_request_object(const json::Object& object);
// The argument `key` (`request`) of `command` (inference_stream, inference_complete).
Result<InferenceRequest> parse_inference_request_arg(std::string_view command, std::string_view key, CallArgs args);

// Compact, all nine keys in declaration order: absent ids as null, the temperature in the
// shortest form of its 32-bit value (null when not finite).
std::string inference_request_to_json(const InferenceRequest& request);

}  // namespace kivo::records
