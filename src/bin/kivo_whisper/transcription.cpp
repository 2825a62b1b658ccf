/*
 * Turns one recording's samples into a transcript in a single blocking call. transcribe makes a
 * decoding state, settles the language, builds the parameters and runs the model, then reads the
 * segments and the detected language back from that same state. A failure at one step returns at
 * once, so the later steps can rely on a valid state, choice and return code. The one thing shared
 * between calls here is the atomic seam pointer, which is null outside tests.
 */
#include "bin/kivo_whisper/transcription.hpp"

#include <atomic>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "bin/kivo_whisper/audio_samples.hpp"
#include "bin/kivo_whisper/whisper_lines.hpp"
#include "text/unicode_text.hpp"

namespace kivo::whisper {

namespace {

std::atomic<ScopedTranscriptionSeam*> g_seam{nullptr};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Frees the state on whichever path transcribe returns, failed and stopped runs included.
struct StateDeleter {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

// 24000 samples at 16000 a second give 1.5.
float duration_of(std::size_t samples) { return static_cast<float>(samples) / static_cast<float>(kModelRate); }

Result<LanguageChoice, ListenFailure> decide_language(std::string_view lang) {
  const std::string_view trimmed = text::trim_white_space(lang);
  if (trimmed.empty() || equals_ignoring_ascii_case(trimmed, "auto")) return LanguageChoice{};
  // The lookup below takes a C string and would stop at the NUL: "en", NUL, "x" would pass as
  // "en".
  if (trimmed.find('\0') != std::string_view::npos) {
    return abnormal("the language value holds a NUL character, which the model's language table cannot be asked for");
  }
  const std::string language(trimmed);
  // A negative id means the table has no such name. "EN" ends here and is detected instead, while
  // " en " was trimmed to "en" and is found.
  if (whisper_lang_id(language.c_str()) < 0) {
    whisper_line("Requested language '" + language + "' is unsupported; using model auto-detection");
    return LanguageChoice{};
  }
  return LanguageChoice{false, language};
}

whisper_full_params run_parameters(bool fast, const LanguageChoice& choice) {
  whisper_full_params params = whisper_full_default_params(fast ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
  if (fast) {
    params.greedy.best_of = 1;
  } else {
    params.beam_search.beam_size = 5;
    params.beam_search.patience = 1.0f;
  }
  // A null language makes the library detect it and go on to transcribe. Otherwise this is a bare
  // pointer into the choice, so a temporary choice would leave it dangling.
  params.language = choice.detect ? nullptr : choice.language.c_str();
  // Set to true, this would end the run once the language is known, with no text.
  params.detect_language = false;
  params.no_speech_thold = 0.65f;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  return params;
}

// Segments " Hello", " [MUSIC]", "" and " world." give "Hello", two spaces, "world.": the
// bracketed one adds nothing, the empty one its space.
std::string assemble_transcript(const std::vector<std::optional<std::string>>& segments) {
  std::string text;
  for (const std::optional<std::string>& segment : segments) {
    if (!segment) continue;
    const std::string_view trimmed = text::trim_white_space(*segment);
    if (trimmed.starts_with('[') || trimmed.starts_with('(')) continue;
    text.append(trimmed);
    text.push_back(' ');
  }
  return std::string(text::trim_white_space(text));
}

Result<ListenResponse, ListenFailure> transcribe(whisper_context& context, std::span<const float> samples,
                                                 std::string_view lang, bool fast, const RunStop& stop) {
  const ScopedTranscriptionSeam* seam = g_seam.load(std::memory_order_acquire);
  std::unique_ptr<whisper_state, StateDeleter> state(seam != nullptr && seam->seam().fail_state ? nullptr
                                                                                               : whisper_init_state(&context));
  if (!state) return rejected("State: the decoding state could not be made");

  auto choice = decide_language(lang);
  if (!choice) return tl::unexpected(std::move(choice.error()));
  whisper_full_params params = run_parameters(fast, *choice);
  if (stop) {
    // The library takes a plain function pointer, so the lambda captures nothing and gets `stop`
    // through the user data. The pointer stays good because the run ends before transcribe
    // returns. With an empty `stop` no callback is set, since calling an empty std::function
    // throws.
    params.abort_callback = [](void* data) { return (*static_cast<const RunStop*>(data))(); };
    params.abort_callback_user_data = const_cast<RunStop*>(&stop);
  }

  // The library counts samples in an int; at 16000 a second that is about 37 hours.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return rejected("Eval: the recording is too long for one run");
  std::optional<int> code;
  // When the seam answers a code the library is skipped, and the fresh state has no segments: code
  // 0 then gives an empty text.
  if (seam != nullptr && seam->seam().run) code = seam->seam().run(params);
  if (!code) code = whisper_full_with_state(&context, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  // The code alone does not tell a stopped run from a failed one, so `stop` is asked again. A run
  // that ended with 0 keeps its transcript even if the client has gone since.
  if (*code != 0 && stop && stop()) {
    whisper_line("Transcription stopped: the client closed the connection");
    return rejected(std::string(kRunStopped));
  }
  if (*code != 0) return rejected(fmt::format("Eval: the run failed with code {}", *code));

  std::vector<std::optional<std::string>> segments;
  const int count = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < count; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
    if (raw == nullptr) {
      segments.emplace_back();
    } else {
      segments.emplace_back(text::utf8_with_replacement(raw));
    }
  }

  ListenResponse response;
  response.text = assemble_transcript(segments);
  if (choice->detect) {
    // Detection answers the library's short code, such as "en"; a requested "english" is answered
    // below as "english".
    const char* code_text = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    response.language = code_text != nullptr ? code_text : "unknown";
  } else {
    response.language = choice->language;
  }
  response.duration_seconds = duration_of(samples.size());
  return response;
}

// seam_ is declared before previous_, so it is complete when the exchange makes this object
// visible to other threads. Keep that member order.
ScopedTranscriptionSeam::ScopedTranscriptionSeam(TranscriptionSeam seam)
    : seam_(std::move(seam)), previous_(g_seam.exchange(this, std::memory_order_acq_rel)) {}

// Puts back the seam that was replaced, so nested seams must end in reverse order.
ScopedTranscriptionSeam::~ScopedTranscriptionSeam() { g_seam.store(previous_, std::memory_order_release); }

}  // namespace kivo::whisper
