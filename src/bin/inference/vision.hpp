// Image answers: the request's image (base64, or a data URL of it) and the media prompt go
// through the projector context into the model, then tokens are drawn as in the text loop and
// sent as Token events. Worker thread only (it drives the model context), with the projector
// context locked for the whole run; the callers hold busy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bin/inference/service_state.hpp"
#include "bin/inference/stream_events.hpp"
#include "platform/result.hpp"

struct llama_context;
struct llama_model;

namespace kivo::inference {

inline constexpr const char* kVisionNotReadyText =
    "Image inference was requested, but the vision model did not pass startup warmup";

// The part of image_b64 that holds the base64: after the last comma of a text of 5 bytes or
// more that starts "data:" (all of it without a comma), then trimmed of white space.
std::string_view image_base64_text(std::string_view image_b64);

// Strict standard base64: the "+" "/" alphabet, padding required and canonical, unused bits
// of the last symbol zero, nothing else (no line breaks). Errors, after "Base64 decode
// error: ": "Invalid symbol <byte>, offset <index>.", "Invalid input length: <n>",
// "Invalid last symbol <byte>, offset <index>.", "Invalid padding".
Result<std::string> decode_image_base64(std::string_view text);

// The logged start of the media prompt: its longest start of at most 200 bytes that ends on
// a character boundary.
std::string_view vision_prompt_preview(std::string_view prompt);

// The most pixels an image may declare: about 40 megapixels, above any phone camera's picture.
// A larger one fails as "Image decode failed: ImageTooLarge(<width>x<height>)" before it is
// decoded.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

struct VisionRequest {
  std::string_view system;
  std::string_view prompt;
  std::string_view image_b64;
  std::string_view request_id;
  std::string_view model;        // the active model name, for the audit record
  std::uint32_t max_tokens = 0;  // already capped by the caller
  float temperature = 0.7f;
  std::uint64_t generation = 0;  // whose stop request ends the run
};

// One image run; pieces go to `events` as Token with seq 1, 2, ... (no final event: the
// caller sends it). Success when at least one piece was sent. Every ending of the token loop
// writes the "VISION DONE" line and an audit record with stop reason "eos"; errors before it
// leave neither. A failure thrown inside the run is answered with its own text, and the
// projector context stays usable for the next run.
Status run_vision_generation(InferenceServiceState& state, const VisionRequest& request, llama_model* model,
                             llama_context* context, const EventSender& events);

}  // namespace kivo::inference
