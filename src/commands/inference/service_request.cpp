/*
 * Builds the JSON object for one model request; the socket form starts from the one-shot body and
 * adds the id, so both carry the same request fields.
 */
#include "commands/inference/service_request.hpp"

#include "json/json_write.hpp"

namespace kivo::commands {

json::Object one_shot_body(const records::InferenceRequest& request) {
  json::Object body;
  // Without an image the key is still set, to null.
  body.set("image_b64", request.imageB64 ? json::Value(*request.imageB64) : json::Value());
  body.set("max_tokens", request.maxTokens);
  body.set("model_id", request.modelId);
  body.set("prompt", request.prompt);
  body.set("system", request.system);
  body.set("temperature", json::Value(static_cast<double>(request.temperature)));
  return body;
}

std::string socket_request_frame(const records::InferenceRequest& request, const std::string& request_id) {
  json::Object frame = one_shot_body(request);
  frame.set("request_id", request_id);
  return json::write_compact(frame);
}

}  // namespace kivo::commands
