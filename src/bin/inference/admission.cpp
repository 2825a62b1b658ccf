#include "bin/inference/admission.hpp"

#include <algorithm>
#include <utility>

#include "bin/inference/prompt_format.hpp"
#include "bin/inference/streaming_job.hpp"
#include "bin/inference/tier.hpp"
#include "bin/inference/worker.hpp"

namespace kivo::inference {

namespace {

// Busy belongs to an admitted job. One that is dropped without running (the worker ended
// while it waited in the queue) gives busy back, or the service would refuse every later
// request as busy; it does so before its channel closes, so the client that sees the stream
// end finds the service free.
class QueuedStream {
 public:
  QueuedStream(InferenceServiceState& state, InferenceJob job) : state_(&state), job_(std::move(job)) {}
  QueuedStream(QueuedStream&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), job_(std::move(other.job_)) {}
  QueuedStream& operator=(QueuedStream&&) = delete;
  ~QueuedStream() {
    if (state_) state_->release_busy();
  }
  // From here on the job releases busy itself.
  void operator()(llama_context* context) {
    InferenceServiceState& state = *std::exchange(state_, nullptr);
    streaming_job(state, std::move(job_), context);
  }

 private:
  InferenceServiceState* state_;
  InferenceJob job_;
};

}  // namespace

bool model_id_accepted(const std::string& model_id) { return model_id.empty() || model_id == "medgemma"; }

Result<Admitted, unsigned> submit_stream_job(InferenceServiceState& state, InferenceRequest request,
                                             std::string request_id) {
  if (!model_id_accepted(request.model_id)) return tl::unexpected(400u);
  if (!state.claim_busy()) return tl::unexpected(429u);
  // claim_busy began a new generation: a stop meant for an earlier one no longer applies.
  const std::uint64_t generation = state.current_generation();
  state.generated_tokens.store(0);
  state.first_token_ms.store(0);
  ModelHandle model = state.model();
  if (!model) {
    state.release_busy();
    return tl::unexpected(503u);
  }
  std::string model_name = state.active_model_name();

  InferenceJob job;
  job.request_id = std::move(request_id);
  job.formatted_prompt = turn_prompt(request.system, request.prompt);
  job.max_tokens = std::min(request.max_tokens, kStreamTokenCap);
  job.prefill_chunk = tier_values(active_tier()).prefill_chunk;
  job.image_b64 = std::move(request.image_b64);
  job.system = std::move(request.system);
  job.prompt = std::move(request.prompt);
  job.temperature = request.temperature;
  job.model = model_name;
  job.model_handle = std::move(model);
  job.generation = generation;
  EventChannelPair channel = make_event_channel();
  job.events = std::move(channel.sender);

  JobBox box = make_job(QueuedStream(state, std::move(job)));
  // A job that is not sent is dropped, and gives busy back as it goes.
  if (send_job(state, std::move(box)) != JobSend::sent) return tl::unexpected(503u);
  return Admitted{std::move(channel.receiver), std::move(model_name), generation};
}

}  // namespace kivo::inference
