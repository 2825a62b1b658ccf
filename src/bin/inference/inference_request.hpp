// The language-model service's own request records: the JSON body of POST /inference/stream
// and /inference/complete, and the one text frame that opens a /inference/ws session. Keys are
// the snake_case names only. (kivo-triage's request record of the same name, in
// records/inference_request.hpp, is another record.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::inference {

struct InferenceRequest {
  std::string prompt;
  std::string system;
  std::uint32_t max_tokens = 2048;
  float temperature = 0.7f;
  std::string model_id;
  std::optional<std::string> image_b64;  // null reads as absent
  friend bool operator==(const InferenceRequest&, const InferenceRequest&) = default;
};

struct InferenceSocketRequest {
  std::string request_id;  // empty when absent
  InferenceRequest request;
  friend bool operator==(const InferenceSocketRequest&, const InferenceSocketRequest&) = default;
};

}  // namespace kivo::inference
