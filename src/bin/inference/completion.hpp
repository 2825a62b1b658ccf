// One-shot answers (POST /inference/complete). The route checks the model id, claims busy
// with claim_busy() (which also starts a new generation, so an earlier stop does not apply),
// runs relay_complete_job on a blocking pool and releases busy with release_busy() when it
// has returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bin/inference/inference_request.hpp"
#include "bin/inference/service_state.hpp"
#include "json/json_value.hpp"

struct llama_context;

namespace kivo::inference {

// Busy as a test-and-set; true when taken, and then a new generation has begun.
bool claim_busy(InferenceServiceState& state);
void release_busy(InferenceServiceState& state);

// Blocks until the worker has answered (no time limit). The result document: {"model",
// "request_id","text","tokens_generated"} for an answer, {"error": text} otherwise; the
// relay's own errors are "model not loaded", "inference worker not ready", "inference worker
// stopped" and "inference worker response failed: receiving on a closed channel". Never on
// the worker thread. Does not touch busy.
json::Value relay_complete_job(InferenceServiceState& state, InferenceRequest request);

// "complete-" + milliseconds since the Unix epoch by the platform clock; "complete-0" before it.
std::string complete_request_id();

struct GenerationInput {
  std::string prompt;
  std::string system;
  float temperature = 0.7f;
  std::optional<std::string> image_b64;
  std::uint32_t max_tokens = 0;  // already capped
  std::uint64_t generation = 0;  // whose stop request ends the run
};

// The whole answer on the worker thread, as the result document above.
json::Value run_generation(InferenceServiceState& state, const GenerationInput& input, llama_context* context);

}  // namespace kivo::inference
