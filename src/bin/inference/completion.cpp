/*
 * Answers a one-shot request with a JSON document. relay_complete_job checks the model and the
 * worker on the caller's thread, queues a job and blocks until the worker has run run_generation,
 * which takes the text loop or, with an image, the vision path. The failures handled here come
 * back as a document with an "error" key. This path neither claims nor releases busy and reads the
 * current generation number from the state, so the caller has to claim busy first.
 */
#include "bin/inference/completion.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <llama.h>

#include "bin/inference/audit.hpp"
#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prefill.hpp"
#include "bin/inference/prompt_cache.hpp"
#include "bin/inference/prompt_format.hpp"
#include "bin/inference/reply_channel.hpp"
#include "bin/inference/sampler.hpp"
#include "bin/inference/stop_rules.hpp"
#include "bin/inference/tier.hpp"
#include "bin/inference/utf8_stream.hpp"
#include "bin/inference/vision.hpp"
#include "bin/inference/worker.hpp"
#include "platform/clock.hpp"

namespace kivo::inference {
namespace {

using Clock = std::chrono::steady_clock;

json::Value error_document(std::string message) {
  json::Object object;
  object.set("error", std::move(message));
  return object;
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

json::Value text_answer(InferenceServiceState& state, const GenerationInput& input, llama_context* context) {
  const Clock::time_point start = Clock::now();
  const std::string request_id = complete_request_id();
  const std::string prompt = turn_prompt(input.system, input.prompt);
  ModelHandle model = state.model();
  if (!model) return error_document("model not loaded");
  const llama_vocab* vocab = llama_model_get_vocab(model.get());

  auto tokens = tokenize_text(vocab, prompt);
  if (!tokens) return error_document("tokenize: " + tokens.error());
  auto prefilled =
      prefill_after_cached(context, input.system, *tokens, tier_values(active_tier()).prefill_chunk, input.max_tokens);
  if (!prefilled) return error_document(prefilled.error());

  TokenBatch batch(1);
  Utf8StreamDecoder decoder;
  std::string answer;
  // Gathers the pieces of the whole answer, so a turn boundary split over several tokens can still
  // be recognised.
  std::string turn_check;
  const llama_token eos = llama_vocab_eos(vocab);
  // Stays as it is when the loop ends at the limit, or does not start because max_tokens is 0.
  std::string_view reason = "token_limit";
  TokenSampler sampler(input.temperature);
  std::uint32_t emitted = 0;
  std::uint64_t first_ms = 0;
  // A prompt of 40 tokens fills positions 0 to 39, so the first generated token goes to 40.
  llama_pos position = static_cast<llama_pos>(prefilled->prompt_tokens);
  std::int32_t logits_index = prefilled->logits_index;

  while (emitted < input.max_tokens) {
    if (state.stop_requested(input.generation)) {
      reason = "user_stop";
      break;
    }
    const llama_token token = sampler.sample(context, logits_index);
    if (token == eos) {
      reason = "eos";
      break;
    }
    Result<std::string> text = token_text(vocab, token, decoder);
    // A token whose text cannot be had adds nothing to the answer or the count, but is still
    // decoded below so that the next sample follows from it.
    if (text) {
      std::string piece = rewrite_thought_markers(std::move(*text));
      if (is_end_piece(piece)) {
        reason = "control_token";
        break;
      }
      turn_check += piece;
      if (crosses_turn_boundary(turn_check)) {
        reason = "next_turn";
        break;
      }
      answer += piece;
      if (emitted == 0) first_ms = ms_since(start);
      ++emitted;
      if (emitted >= input.max_tokens) break;  // the last piece of the limit is not decoded
    }
    batch.clear();
    if (Status added = batch.add(token, position, true); !added) {
      // After a failed step the context may no longer match what the prompt cache has noted, so
      // the next request must not build on it.
      forget_cached_prompt(context);
      return error_document("generation batch: " + added.error());
    }
    if (Status decoded = batch.decode(context); !decoded) {
      forget_cached_prompt(context);
      return error_document("ctx: " + decoded.error());
    }
    note_decoded_token(context, token);
    ++position;
    // The batch holds one token, so its logits are at index 0; the first sample used the index
    // from the prefill.
    logits_index = 0;
  }

  const std::string model_name = state.active_model_name();
  const std::uint64_t elapsed = ms_since(start);
  // Recorded before the check for an empty answer, so a run without output is in the audit too;
  // the error returns above leave no entry.
  record_audit_entry(state, AuditRecord{request_id, model_name, emitted, elapsed, tokens_per_second(emitted, elapsed),
                                        std::string(reason), first_ms});
  // A user stop before the first token is a normal answer with empty text.
  if (emitted == 0 && reason != "user_stop") {
    return error_document(fmt::format("Model completed without producing a response (stop reason: {})", reason));
  }
  json::Object object;
  object.set("model", model_name);
  object.set("request_id", request_id);
  object.set("text", std::move(answer));
  object.set("tokens_generated", emitted);
  return object;
}

}  // namespace

bool claim_busy(InferenceServiceState& state) { return state.claim_busy(); }
void release_busy(InferenceServiceState& state) { state.release_busy(); }

std::string complete_request_id() {
  const auto since_epoch = platform::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return fmt::format("complete-{}", since_epoch.count() < 0 ? 0 : ms);
}

json::Value run_generation(InferenceServiceState& state, const GenerationInput& input, llama_context* context) {
  if (!input.image_b64) return text_answer(state, input, context);
  if (!state.vision_ready.load()) return error_document(kVisionNotReadyText);
  ModelHandle model = state.model();
  if (!model) return error_document("model not loaded");
  const std::string request_id = complete_request_id();
  const std::string model_name = state.active_model_name();
  const VisionRequest request{input.system, input.prompt,     *input.image_b64,  request_id,
                              model_name,   input.max_tokens, input.temperature, input.generation};
  // The pieces are collected from a channel of this run's own, as the streamed path sends them.
  EventChannelPair channel = make_event_channel();
  // The vision run uses the same context, so the cached text prompt would no longer describe it.
  forget_cached_prompt(context);
  Status vision = run_vision_generation(state, request, model.get(), context, channel.sender);
  std::string text;
  std::uint32_t tokens = 0;
  // The run has ended by now and its events are queued. The loop ends when none is left, where a
  // blocking read would wait on the sender, which is still open here.
  while (std::optional<StreamEvent> event = channel.receiver.try_next()) {
    if (const auto* token = std::get_if<StreamToken>(&*event)) {
      text += token->text;
      tokens = token->seq;
    }
  }
  json::Object object;
  if (!vision) {
    object.set("error", vision.error());
    // The text produced before the failure is returned beside the error.
    object.set("text", std::move(text));
    return object;
  }
  object.set("model", model_name);
  object.set("text", std::move(text));
  object.set("tokens_generated", tokens);
  object.set("vision", true);
  return object;
}

json::Value relay_complete_job(InferenceServiceState& state, InferenceRequest request) {
  ModelHandle model = state.model();
  if (!model) return error_document("model not loaded");
  const std::uint32_t cap = tier_values(active_tier()).complete_cap;
  GenerationInput input;
  input.max_tokens = std::min(request.max_tokens, cap);
  if (!state.job_sender()) return error_document("inference worker not ready");
  input.prompt = std::move(request.prompt);
  input.system = std::move(request.system);
  input.temperature = request.temperature;
  input.image_b64 = std::move(request.image_b64);
  input.generation = state.current_generation();

  auto [reply_sender, reply_receiver] = make_reply_channel<json::Value>();
  // The state can be captured by reference because the caller waits below for the job. The model
  // handle is not read in the body; it is held until the job is destroyed.
  JobBox job = make_job([&state, input = std::move(input), model = std::move(model),
                         reply = std::move(reply_sender)](llama_context* context) mutable {
    reply.send(run_generation(state, input, context));
  });
  if (send_job(state, std::move(job)) != JobSend::sent) return error_document("inference worker stopped");
  // Empty when the job was dropped without sending a reply, for example because the worker ended
  // while it was queued.
  std::optional<json::Value> answer = reply_receiver.wait();
  if (!answer) return error_document(std::string("inference worker response failed: ") + kClosedChannelText);
  return std::move(*answer);
}

}  // namespace kivo::inference
