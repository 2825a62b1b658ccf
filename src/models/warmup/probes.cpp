/*
 * Runs one small request through each model and turns the outcome into a Status. Every call goes
 * through probe_services(), so a substituted table reaches all four probes. The Whisper and NLLB
 * probes ensure their service before sending a request, and the NLLB and Kokoro replies are then
 * judged by the two check functions.
 */
#include "models/warmup/probes.hpp"

#include <string>

#include "models/tts/wav.hpp"
#include "models/warmup/probe_services.hpp"
#include "models/warmup/tone_wav.hpp"
#include "text/base64.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models::warmup {
namespace {

constexpr std::size_t kWavHeaderBytes = 44;

}  // namespace

Status check_nllb_warmup_text(std::string_view translated) {
  if (text::trim_white_space(translated).empty()) return fail("NLLB warmup returned no text");
  return {};
}

Status check_kokoro_warmup_audio(std::string_view audio) {
  // The prefix is optional: bare base64 is decoded just the same.
  if (audio.starts_with(tts::kWavDataUrlPrefix)) audio.remove_prefix(tts::kWavDataUrlPrefix.size());
  auto wav = text::base64_decode(audio);
  if (!wav) return fail("Kokoro warmup audio decode failed: " + wav.error());
  // A file of exactly 44 bytes is a header with no samples, so it fails too; one byte more passes.
  if (wav->size() <= kWavHeaderBytes) return fail("Kokoro warmup returned no audio");
  return {};
}

Status warm_up_whisper() {
  if (auto ensured = probe_services().ensure_whisper(); !ensured) return fail(std::move(ensured.error()));
  // Only the call's success counts, since a pure tone holds no words to compare a transcript with.
  auto heard = probe_services().whisper_transcribe(warmup_tone_wav(), "en", false);
  if (!heard) return fail(std::move(heard.error()));
  return {};
}

Status warm_up_nllb() {
  if (auto ensured = probe_services().nllb_ensure(); !ensured) return fail(std::move(ensured.error()));
  auto translated = probe_services().nllb_translate("Ready", "en", "es");
  if (!translated) return fail(std::move(translated.error()));
  return check_nllb_warmup_text(*translated);
}

Status warm_up_kokoro() {
  records::SynthesizeRequest request;
  request.text = "Ready";
  request.voice = "auto";
  request.lang = "en";
  request.speed = 1.0f;
  auto spoken = probe_services().tts_synthesize(request);
  if (!spoken) return fail(std::move(spoken.error()));
  return check_kokoro_warmup_audio(spoken->audio_base64);
}

Status warm_up_llm() { return probe_services().ensure_inference_sidecar(); }

}  // namespace kivo::models::warmup
