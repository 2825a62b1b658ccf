/*
 * Turns speech into text, text into another language by way of English, and text into WAV bytes.
 * The caller joins the steps: the StreamTranscript from hearing goes into translate_transcript,
 * and the text to be spoken goes into synthesize_stream_audio. Failures travel back as Result
 * errors, and hearing nothing is a success without a value. The only state kept here is the
 * replaceable synthesis function, which has its own mutex.
 */
#include "commands/live_translation/stream_pipeline.hpp"

#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "commands/tts/text_preparation.hpp"
#include "commands/tts/tts_commands.hpp"
#include "models/nllb_sidecar/nllb_client.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/phonemizer.hpp"
#include "models/tts/wav.hpp"
#include "models/whisper_sidecar/whisper_client.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::live {
namespace {

namespace mt = models::tts;

constexpr std::string_view kFallbackVoice = "af_heart";

// Held only to copy or swap the function below, not while a synthesis runs.
std::mutex synthesis_override_mutex;
ScopedStreamSynthesis::Synthesize synthesis_override;

// This path words two of the model run's failures in its own way.
std::string reworded_run_error(std::string text) {
  // Matched at the start of the text only: "Tensor error: bad shape" becomes "Tensor err: bad
  // shape", while a text with the words further in passes through unchanged.
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"ORT Run error: ", "ORT Run err: "},
      {"Tensor error: ", "Tensor err: "},
  };
  for (const auto& [from, to] : kWords) {
    if (text.starts_with(from)) return std::string(to) + text.substr(from.size());
  }
  return text;
}

// The caller must hold the synthesis queue; synthesize_stream_audio takes it first.
Result<std::string> synthesize_locked(std::string_view text, std::string_view lang, float speed) {
  auto loaded = mt::load_kokoro();
  if (!loaded) return fail(std::move(loaded.error()));
  const auto voices = mt::default_voice_for_lang();
  const auto found = voices.find(std::string(lang));
  // The voice follows the language asked for, while the phonemizer below gets the language that
  // the text preparation returns.
  const std::string voice = found != voices.end() ? found->second : std::string(kFallbackVoice);
  auto [prepared, used_lang] = tts::preprocess_tts_text(text, lang);
  auto ids = mt::phonemize(prepared, used_lang);
  if (!ids) return fail("TTS phonemization failed: " + ids.error());
  // The style is picked by the number of phoneme ids, so phonemize has to come first.
  auto style = mt::voice_style_vector(voice, ids->size());
  if (!style) return fail("TTS voice style failed: " + style.error());
  auto session = mt::tts_session();
  if (!session) return fail(std::move(session.error()));
  auto samples = (*session)->run(*ids, *style, speed);
  if (!samples) return fail(reworded_run_error(std::move(samples.error())));
  return mt::encode_wav(*samples);
}

}  // namespace

Result<std::optional<StreamTranscript>> transcribe_for_stream(std::string_view audio, std::string_view source_lang,
                                                              std::uint32_t segment_id) {
  if (audio.empty()) return std::optional<StreamTranscript>();
  auto heard = models::whisper_transcribe(audio, source_lang, true);
  if (!heard) return fail(std::move(heard.error()));
  if (text::trim_white_space(heard->text).empty()) return std::optional<StreamTranscript>();
  // With "auto" and a reported "fr" the result is "fr"; with "de" given it stays "de" whatever was
  // reported.
  std::string language = source_lang == "auto" ? std::move(heard->language) : std::string(source_lang);
  return std::optional<StreamTranscript>(StreamTranscript{std::move(heard->text), std::move(language), segment_id});
}

// From "fr" to "de" makes two model calls, "fr" to "en" one, and "en" to "en" none, with both
// fields then equal to the input. A failure in the second call also drops the English text already
// made.
Result<StreamTranslation> translate_for_stream(std::string_view text, std::string_view source_lang,
                                               std::string_view target_lang) {
  StreamTranslation out;
  if (source_lang == "en") {
    out.english = std::string(text);
  } else {
    auto english = models::nllb::translate(text, source_lang, "en");
    if (!english) return fail(fmt::format("Translation {}\u2192en failed: {}", source_lang, english.error()));
    out.english = std::move(*english);
  }
  if (target_lang == "en") {
    out.translation = out.english;
  } else {
    auto translated = models::nllb::translate(out.english, "en", target_lang);
    if (!translated) return fail(fmt::format("Translation en\u2192{} failed: {}", target_lang, translated.error()));
    out.translation = std::move(*translated);
  }
  return out;
}

Result<LiveSegmentResult> translate_transcript(const StreamTranscript& transcript, std::string_view target_lang,
                                               float speed) {
  auto translated = translate_for_stream(transcript.text, transcript.source_lang, target_lang);
  if (!translated) return fail(std::move(translated.error()));
  // Filled by position, so the order must match the fields of LiveSegmentResult. The speed is only
  // carried along.
  return LiveSegmentResult{transcript.text,  transcript.source_lang,         std::move(translated->translation),
                           std::string(target_lang), std::move(translated->english), transcript.segment_id,
                           speed};
}

Result<std::string> synthesize_stream_audio(std::string_view text, std::string_view lang, float speed) {
  // Declared outside the try block, so the queue stays held until the result or the error has been
  // built.
  auto guard = tts::lock_tts_queue();
  if (!guard) return fail(std::move(guard.error()));
  ScopedStreamSynthesis::Synthesize replaced;
  {
    std::lock_guard lock(synthesis_override_mutex);
    // Copied after the wait for the queue, so a replacement installed during the wait is used, and
    // it then runs without this mutex.
    replaced = synthesis_override;
  }
  try {
    return replaced ? replaced(text, lang, speed) : synthesize_locked(text, lang, speed);
  } catch (const std::exception& e) {
    return fail(std::string("TTS synthesis failed: ") + e.what());
  } catch (...) {
    return fail("TTS synthesis failed: unknown failure");
  }
}

ScopedStreamSynthesis::ScopedStreamSynthesis(Synthesize synthesize) {
  std::lock_guard lock(synthesis_override_mutex);
  // Keeps the function it displaces, so scopes can nest; they must end in reverse order of
  // creation, or an outer one would be restored too early.
  previous_ = std::exchange(synthesis_override, std::move(synthesize));
}

ScopedStreamSynthesis::~ScopedStreamSynthesis() {
  std::lock_guard lock(synthesis_override_mutex);
  synthesis_override = std::move(previous_);
}

}  // namespace kivo::commands::live
