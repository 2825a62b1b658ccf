// The body of every streamed request, on the worker thread: routing (image or text), the text
// path's prefill and token loop with its stop rules, the summary line and audit record, and
// exactly one final event. Busy is released just before that final event is queued, so a
// client that sends its next request the moment it sees Done is admitted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bin/inference/service_state.hpp"
#include "bin/inference/stream_events.hpp"

struct llama_context;

namespace kivo::inference {

struct InferenceJob {
  std::string request_id;
  std::string system;
  std::string prompt;
  std::string model;             // the active model name at admission
  std::string formatted_prompt;  // the turn prompt
  std::optional<std::string> image_b64;
  ModelHandle model_handle;
  EventSender events;
  std::uint64_t prefill_chunk = 512;
  std::uint32_t max_tokens = 0;  // capped at 2048
  float temperature = 0.7f;
  std::uint64_t generation = 0;  // whose stop request ends the run
};

void streaming_job(InferenceServiceState& state, InferenceJob job, llama_context* context);

// Stop reasons of the streamed path.
inline constexpr const char* kStopTokenLimit = "token_limit";
inline constexpr const char* kStopRequested = "requested";
inline constexpr const char* kStopEos = "eos";
inline constexpr const char* kStopTurnBoundary = "turn_boundary";
inline constexpr const char* kStopClientDisconnected = "client_disconnected";
inline constexpr const char* kStopRepetition = "repetition";

}  // namespace kivo::inference
