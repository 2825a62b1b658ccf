// A front-end language-model request rewritten for the service, which reads only its own
// snake_case keys: `image_b64` (the image text, or null), `max_tokens` (unchanged, no
// clamping here), `model_id`, `prompt`, `system`, `temperature` (the 32-bit value widened,
// null when not finite), and for the socket `request_id`. Built as JSON values, so the keys
// come out sorted. The camelCase form of the record never goes to the service. Pure.
#pragma once

#include <string>

#include "json/json_value.hpp"
#include "records/inference_request.hpp"

namespace kivo::commands {

// The body of POST /inference/complete (no request id: the service makes its own).
json::Object one_shot_body(const records::InferenceRequest& request);

// The one text frame sent on /inference/ws, compact.
std::string socket_request_frame(const records::InferenceRequest& request, const std::string& request_id);

}  // namespace kivo::commands
