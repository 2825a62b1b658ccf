// Admission of a streamed request (POST /inference/stream and the WebSocket route): checks in
// a fixed order whether it may run, numbers its generation, formats the turn prompt and hands
// the job to the worker. Never blocks and never waits for the worker. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "bin/inference/inference_request.hpp"
#include "bin/inference/service_state.hpp"
#include "bin/inference/stream_events.hpp"
#include "platform/result.hpp"

namespace kivo::inference {

struct Admitted {
  EventReceiver events;
  std::string model;          // the active model name, for the final event
  std::uint64_t generation;   // for InferenceServiceState::stop_generation
};

// The status refused, with no body: 400 (model_id neither empty nor "medgemma"; busy is not
// touched), 429 (another generation holds busy; it is not disturbed), 503 (no model, no
// worker, or the worker has ended; busy is released again). On success busy belongs to the
// job, which releases it just before its final event.
Result<Admitted, unsigned> submit_stream_job(InferenceServiceState& state, InferenceRequest request,
                                             std::string request_id);

// The model_id test shared with the one-shot route.
bool model_id_accepted(const std::string& model_id);

}  // namespace kivo::inference
