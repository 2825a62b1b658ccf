// The second stage of a /listen request: one run of the shared model over the 16 kHz samples
// with a decoding state of the request's own, the choice between the requested and the
// detected language, and the transcript made of the run's segments.
//
// `fast` runs greedy decoding with one candidate, otherwise a beam search of 5 (patience 1);
// neither stops after detecting the language, segments whose no-speech probability is above
// 0.65 count as silence, and the library prints nothing of the run. Everything else keeps the library's defaults (four threads at most,
// no translation, temperature fallback in steps of 0.2).
//
// Errors, answered 400: "State: " + text when no state can be made, "Eval: " + text when the
// run fails. A language value holding a NUL cannot reach the library and ends the work
// abnormally (answered 500).
//
// Blocking; any thread. The context is only read: runs on several threads at once share it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <whisper.h>

#include "bin/kivo_whisper/listen_failure.hpp"
#include "platform/result.hpp"

namespace kivo::whisper {

struct ListenResponse {
  std::string text;
  std::string language;
  float duration_seconds = 0.0f;  // samples / 16000, in single precision
  friend bool operator==(const ListenResponse&, const ListenResponse&) = default;
};

// samples / 16000 in single precision.
float duration_of(std::size_t samples);

struct LanguageChoice {
  bool detect = true;
  std::string language;  // the trimmed request, when not detecting
  friend bool operator==(const LanguageChoice&, const LanguageChoice&) = default;
};

// The request's `lang` trimmed of white space: empty or "auto" (any ASCII case) detects; a
// code or English name of the library's table ("en", "english"; case-sensitive) is used as
// it stands; anything else logs "Requested language '<trimmed>' is unsupported; using model
// auto-detection" and detects.
Result<LanguageChoice, ListenFailure> decide_language(std::string_view lang);

// The library's defaults for the strategy with this service's settings on top. The language
// points into `choice`, which must outlive the parameters.
whisper_full_params run_parameters(bool fast, const LanguageChoice& choice);

// The transcript of a run's segments (none: a text that could not be read, skipped): each
// trimmed, those beginning "[" or "(" left out (the model's non-speech annotations), the rest
// joined by single spaces (an empty one still adds its space), the whole trimmed.
std::string assemble_transcript(const std::vector<std::optional<std::string>>& segments);

// Asked between the steps of a run (each window's encoding, each decoding step): true ends the
// run there, for a caller that has gone. Called on the run's own threads.
using RunStop = std::function<bool()>;

// The answer when a run was ended by its RunStop.
inline constexpr std::string_view kRunStopped = "Eval: the run was stopped: the client closed the connection";

// The run over `samples` (not empty) and the answer made of it; `stop` (none: the run goes to
// its end) can end it early, which fails with kRunStopped.
Result<ListenResponse, ListenFailure> transcribe(whisper_context& context, std::span<const float> samples,
                                                 std::string_view lang, bool fast, const RunStop& stop = {});

// Test seam: while alive, a transcription makes no state when `fail_state` is set, and shows
// each run's parameters to `run` first, which may answer the run's return code in place of the
// library (none: the library runs). Install before starting the threads that transcribe.
struct TranscriptionSeam {
  bool fail_state = false;
  std::function<std::optional<int>(const whisper_full_params&)> run;
};
class ScopedTranscriptionSeam {
 public:
  explicit ScopedTranscriptionSeam(TranscriptionSeam seam);
  ~ScopedTranscriptionSeam();
  ScopedTranscriptionSeam(const ScopedTranscriptionSeam&) = delete;
  ScopedTranscriptionSeam& operator=(const ScopedTranscriptionSeam&) = delete;
  const TranscriptionSeam& seam() const { return seam_; }

 private:
  TranscriptionSeam seam_;
  ScopedTranscriptionSeam* previous_;
};

}  // namespace kivo::whisper
