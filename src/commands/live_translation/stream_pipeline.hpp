// The steps of speech translation, shared by the live-translation commands, the segment
// worker of the live sockets and call translation: hear (speech-to-text in fast mode),
// translate through English (source → en → target, a step skipped when its side is "en"),
// speak (one synthesis under the process's synthesis queue, as WAV bytes).
//
// Blocking; any thread, several at once (the synthesis queue makes the speaking one at a
// time). Nothing is logged here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/live_translation/live_channel.hpp"
#include "platform/result.hpp"

namespace kivo::commands::live {

// What was heard: the text as the service gave it (untrimmed) and its language.
struct StreamTranscript {
  std::string text;
  std::string source_lang;
  std::uint32_t segment_id = 0;
  friend bool operator==(const StreamTranscript&, const StreamTranscript&) = default;
};

// None when nothing was heard: empty audio (the service is not asked) or a transcript that is
// only white space. The language is the reported one when `source_lang` is "auto", else
// `source_lang` as given. Errors: whisper_transcribe's texts unchanged.
Result<std::optional<StreamTranscript>> transcribe_for_stream(std::string_view audio, std::string_view source_lang,
                                                              std::uint32_t segment_id);

struct StreamTranslation {
  std::string english;
  std::string translation;
};

// Errors: "Translation <source>→en failed: <cause>", "Translation en→<target> failed: <cause>".
Result<StreamTranslation> translate_for_stream(std::string_view text, std::string_view source_lang,
                                               std::string_view target_lang);

// translate_for_stream of the transcript, as one LiveSegmentResult.
Result<LiveSegmentResult> translate_transcript(const StreamTranscript& transcript, std::string_view target_lang,
                                               float speed);

// The WAV file's bytes (44-byte header, 24 kHz mono 16-bit) of the text spoken in the
// language's default voice ("af_heart" for a language without one); the speed goes to the
// model unchecked. Errors: the queue's, the model load's and the session's texts unchanged;
// "TTS phonemization failed: ", "TTS voice style failed: ", "ORT Run err: ", "Tensor err: ",
// the tensor texts of the model run ("Tokens tensor err: ", ...), each with its cause;
// "TTS synthesis failed: " + the description of an unexpected failure. The queue is released
// and TTS_BUSY cleared on every way out.
Result<std::string> synthesize_stream_audio(std::string_view text, std::string_view lang, float speed);

// Test seam: while alive, synthesize_stream_audio runs `synthesize` in its place (under the
// synthesis queue as the real one).
class ScopedStreamSynthesis {
 public:
  using Synthesize = std::function<Result<std::string>(std::string_view text, std::string_view lang, float speed)>;
  explicit ScopedStreamSynthesis(Synthesize synthesize);
  ~ScopedStreamSynthesis();
  ScopedStreamSynthesis(const ScopedStreamSynthesis&) = delete;
  ScopedStreamSynthesis& operator=(const ScopedStreamSynthesis&) = delete;

 private:
  Synthesize previous_;
};

}  // namespace kivo::commands::live
