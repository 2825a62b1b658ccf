/*
 * Runs one request to its end on the calling thread, answering with pieces of text and then a
 * final event. A StreamRun either hands an image to the vision generator or takes the text path:
 * tokenize, prefill, then sample, filter, send and decode one token at a time. Both paths close
 * through finish(), and text failures pass through error_exit() first, so that no later request
 * builds on a half-finished context.
 */
#include "bin/inference/streaming_job.hpp"

#include <chrono>

#include <fmt/format.h>
#include <llama.h>

#include "bin/inference/audit.hpp"
#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prefill.hpp"
#include "bin/inference/prompt_cache.hpp"
#include "bin/inference/sampler.hpp"
#include "bin/inference/service_lines.hpp"
#include "bin/inference/stop_rules.hpp"
#include "bin/inference/utf8_stream.hpp"
#include "bin/inference/vision.hpp"

namespace kivo::inference {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

class StreamRun {
 public:
  // The clock starts here, so the first-token and total times include tokenizing and prefill.
  StreamRun(InferenceServiceState& state, InferenceJob& job, llama_context* context)
      : state_(state), job_(job), context_(context), start_(Clock::now()), req_("[inference] REQ " + job.request_id) {}

  void run() {
    const bool has_image = job_.image_b64.has_value();
    const bool vision_ready = state_.vision_ready.load();
    line(fmt::format(" ROUTING: has_image={} vision_ready={}", yes_no(has_image), yes_no(vision_ready)));
    // The flag is only a snapshot; the vision run checks again that a context exists when it asks
    // for the vision lock.
    if (has_image && !vision_ready) {
      line(" IMAGE REJECTED: vision is not ready");
      finish(StreamError{kVisionNotReadyText});
      return;
    }
    if (has_image) {
      // This is the length of the base64 text in whole KB, about a third more than the decoded
      // image.
      line(fmt::format(" \u2192 VISION PATH (image_size={}KB)", job_.image_b64->size() / 1024));
      // The image run evaluates its own prompt from position 0 in this same context, so the
      // recorded text prompt would no longer match what the context holds.
      forget_cached_prompt(context_);
      const VisionRequest request{job_.system,     job_.prompt,      *job_.image_b64, job_.request_id,
                                  job_.model,      job_.max_tokens,  job_.temperature, job_.generation};
      // The vision run sends only pieces; the final event is sent here, from its status.
      if (Status vision = run_vision_generation(state_, request, job_.model_handle.get(), context_, job_.events);
          !vision) {
        line(" VISION ERROR: " + vision.error());
        finish(StreamError{vision.error()});
      } else {
        finish(StreamDone{});
      }
      return;
    }
    text_path();
  }

 private:
  void line(std::string_view rest) { write_service_line(req_ + std::string(rest)); }

  // Busy goes first: a client that answers the final event with its next request must find
  // the service free.
  void finish(StreamEvent final_event) {
    state_.release_busy();
    (void)job_.events.send(std::move(final_event));
  }

  void error_exit(const std::string& message) {
    forget_cached_prompt(context_);  // what a failed run left in the context is not on record
    line(" ERROR: " + message);
    finish(StreamError{message});
  }

  void text_path() {
    line(fmt::format(" START model={} max_tokens={}", job_.model, job_.max_tokens));
    const llama_vocab* vocab = llama_model_get_vocab(job_.model_handle.get());
    auto tokens = tokenize_text(vocab, job_.formatted_prompt);
    if (!tokens) return error_exit("Tokenize err: " + tokens.error());
    auto prefilled = prefill_after_cached(context_, job_.system, *tokens, job_.prefill_chunk, job_.max_tokens);
    if (!prefilled) return error_exit(prefilled.error());

    TokenSampler sampler(job_.temperature);
    TokenBatch batch(1);
    Utf8StreamDecoder decoder;
    const llama_token eos = llama_vocab_eos(vocab);
    std::uint32_t emitted = 0;
    // The next free position: after a prompt at 0 to 119, the first drawn token is decoded at 120.
    llama_pos position = static_cast<llama_pos>(prefilled->prompt_tokens);
    std::int32_t logits_index = prefilled->logits_index;
    std::string accumulated;
    // Kept empty until a piece passes the filters, since 0 ms is a possible measurement.
    std::optional<std::uint64_t> first_ms;
    const char* reason = kStopTokenLimit;

    while (true) {
      // Fires only when max_tokens is 0, because the check after sending catches every other
      // limit. Nothing has been emitted then, so the run ends as an error.
      if (emitted >= job_.max_tokens) {
        reason = kStopTokenLimit;
        break;
      }
      if (state_.stop_requested(job_.generation)) {
        line(fmt::format(" STOPPED at token #{}", emitted));
        reason = kStopRequested;
        break;
      }
      const llama_token token = sampler.sample(context_, logits_index);
      if (token == eos) {
        reason = kStopEos;
        break;
      }
      Result<std::string> text = token_text(vocab, token, decoder);
      // A token whose text fails is neither sent nor counted, but it is still decoded below so
      // that the context follows what was drawn.
      if (text) {
        std::string piece = rewrite_thought_markers(std::move(*text));
        if (is_end_piece(piece)) {
          reason = kStopEos;
          break;
        }
        accumulated += piece;
        // Tested on the whole text, so a boundary spread over several pieces is seen. The piece
        // that crosses it is not sent.
        if (crosses_turn_boundary(accumulated)) {
          reason = kStopTurnBoundary;
          break;
        }
        if (!first_ms) {
          first_ms = ms_since(start_);
          state_.first_token_ms.store(*first_ms);
          line(fmt::format(" FIRST_TOKEN {}ms", *first_ms));
        }
        // Counted before sending, so seq starts at 1. An empty piece, from a character still
        // incomplete, counts too.
        ++emitted;
        state_.generated_tokens.store(emitted);
        if (!job_.events.send(StreamToken{std::move(piece), emitted})) {
          reason = kStopClientDisconnected;
          break;
        }
        // Runs after the send, so the piece that reveals the repetition has already reached the
        // client.
        if (emitted >= kRepetitionFirstPiece && repetition_detected(accumulated)) {
          line(fmt::format(" REPETITION STOP at token #{}", emitted));
          reason = kStopRepetition;
          break;
        }
        // The last piece of the limit is not decoded: nothing would be drawn from it.
        if (emitted >= job_.max_tokens) {
          reason = kStopTokenLimit;
          break;
        }
      }
      batch.clear();
      if (Status added = batch.add(token, position, true); !added) {
        return error_exit("Generation batch error: " + added.error());
      }
      if (Status decoded = batch.decode(context_); !decoded) return error_exit("Ctx error: " + decoded.error());
      // Noted only after a successful decode, which keeps the record equal to the context. Tokens
      // that end the loop are neither decoded nor noted.
      note_decoded_token(context_, token);
      ++position;
      // Prefill gave the index for the first draw; from now on each batch holds one token, whose
      // logits are at 0.
      logits_index = 0;
    }

    const std::uint64_t elapsed = ms_since(start_);
    const float rate = tokens_per_second(emitted, elapsed);
    line(fmt::format(" DONE tokens={} elapsed={}ms rate={:.1f}tok/s", emitted, elapsed, rate));
    record_audit_entry(state_, AuditRecord{job_.request_id, job_.model, emitted, elapsed, rate, reason,
                                           first_ms.value_or(0)});
    // Stopping on request before the first piece is a normal end, while an immediate eos is an
    // error. The string_view compares the text, not the pointers.
    if (emitted > 0 || std::string_view(reason) == kStopRequested) {
      finish(StreamDone{});
    } else {
      error_exit(fmt::format("Model completed without producing a response (stop reason: {})", reason));
    }
  }

  InferenceServiceState& state_;
  InferenceJob& job_;
  llama_context* context_;
  Clock::time_point start_;
  std::string req_;
};

}  // namespace

void streaming_job(InferenceServiceState& state, InferenceJob job, llama_context* context) {
  StreamRun(state, job, context).run();
  // The job's fields go here; dropping its sender ends the stream after the final event.
}

}  // namespace kivo::inference
