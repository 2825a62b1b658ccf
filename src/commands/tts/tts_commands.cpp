/*
 * Turns text into speech: each request is checked first, then handed to with_queue, which holds
 * the process-wide lock through a TtsQueueGuard while a *_locked function does the work. Those
 * functions load the model, and speak takes each text through preparation, phonemes and voice
 * style to raw samples, which response_for packs as a WAV data URL. Failures travel back as error
 * text in a Result, and exceptions thrown by the work are turned into such text too. The status
 * functions read the flag and the model state without waiting for the lock.
 */
#include "commands/tts/tts_commands.hpp"

#include <cmath>
#include <exception>
#include <span>
#include <system_error>
#include <vector>

#include "commands/tts/text_preparation.hpp"
#include "models/nllb_sidecar/nllb_language_code.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/phonemizer.hpp"
#include "models/tts/wav.hpp"
#include "platform/log.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::tts {

std::mutex TTS_QUEUE_LOCK;
// Mirrors the lock for readers that must not wait: the guard's constructor and destructor write it
// here, and tts_queue_status loads it without touching the mutex.
std::atomic<bool> TTS_BUSY{false};

namespace {

namespace mt = models::tts;

constexpr std::string_view kFallbackVoice = "af_heart";

// Both bounds are accepted. The finiteness test is needed for NaN, which compares false with
// either bound and would otherwise pass as a valid speed.
Status check_speed(float speed) {
  if (!std::isfinite(speed) || speed < 0.5f || speed > 2.0f) return fail("TTS speed must be between 0.5 and 2.0");
  return {};
}

// The language was validated against the NLLB table, not this one, so a code without a row here is
// no error and gets kFallbackVoice.
std::string voice_for(const std::unordered_map<std::string, std::string>& table, const std::string& lang) {
  const auto it = table.find(lang);
  return it != table.end() ? it->second : std::string(kFallbackVoice);
}

// One utterance: prepared, phonemized, styled and run. Without a `session` the utterance
// fetches it itself, after phonemizing, and logs its steps (the single synthesis); the
// multi-segment synthesis passes the one it fetched first and logs nothing.
Result<std::vector<float>> speak(mt::KokoroSession* session, const std::string& text, const std::string& lang,
                                 const std::string& voice, float speed) {
  const bool log_steps = session == nullptr;
  auto [prepared, used_lang] = preprocess_tts_text(text, lang);
  if (log_steps) {
    log::info(kTtsLogTarget, "[TTS] Preprocessed text (lang {}\u2192{}): '{}'", lang, used_lang,
              text::cut_to_code_points(prepared, 80));
  }
  auto ids = mt::phonemize(prepared, used_lang);
  if (!ids) return fail("TTS phonemization failed: " + ids.error());
  // Keeps a session fetched here alive until run returns, since `session` is only a raw pointer.
  // When the caller passes a session, the caller's own shared pointer has to do this.
  std::shared_ptr<mt::KokoroSession> held;
  if (session == nullptr) {
    auto shared = mt::tts_session();
    if (!shared) return fail(std::move(shared.error()));
    held = std::move(*shared);
    session = held.get();
    log::info(kTtsLogTarget, "[TTS] Synthesis plan: one utterance, tokens={}", ids->size());
  }
  // The style depends on the token count as well as the voice, so it can only be looked up after
  // phonemizing.
  auto style = mt::voice_style_vector(voice, ids->size());
  if (!style) return fail("TTS voice style failed: " + style.error());
  return session->run(*ids, *style, speed);
}

SynthesisResponse response_for(std::span<const float> samples) {
  SynthesisResponse response;
  response.audio_base64 = std::string(mt::kWavDataUrlPrefix) + mt::encode_wav_base64(samples);
  response.sample_rate = mt::kSampleRate;
  // Widened to 64 bits before multiplying, so that long audio does not overflow where size_t is 32
  // bits. For example, 36000 samples × 1000 / 24000 gives 1500 ms.
  response.duration_ms = static_cast<std::uint64_t>(samples.size()) * 1000 / mt::kSampleRate;
  return response;
}

// The caller must hold the queue. The model is loaded before anything else, so a load failure is
// reported before the text is phonemized.
Result<SynthesisResponse> synthesize_locked(const records::SynthesizeRequest& request) {
  log::info(kTtsLogTarget, "[TTS] Starting synthesis: text='{}', voice='{}', lang='{}', speed={}",
            text::cut_to_code_points(request.text, 60), request.voice, request.lang, request.speed);
  auto loaded = mt::load_kokoro();
  if (!loaded) return fail(std::move(loaded.error()));
  log::info(kTtsLogTarget, "[TTS] Model loaded OK");
  // An empty voice or "auto" means the default of the request's language; any other name is passed
  // on as given, and a problem with it shows up only when speak asks for its style.
  const std::string voice = request.voice.empty() || request.voice == "auto"
                                ? voice_for(mt::default_voice_for_lang(), request.lang)
                                : request.voice;
  log::info(kTtsLogTarget, "[TTS] Voice resolved: {}", voice);
  auto samples = speak(nullptr, request.text, request.lang, voice, request.speed);
  if (!samples) return fail(std::move(samples.error()));
  const std::size_t n = samples->size();
  log::info(kTtsLogTarget, "[TTS] Audio extracted: {} samples ({:.1f}s at 24kHz)", n,
            static_cast<double>(n) / mt::kSampleRate);
  SynthesisResponse response = response_for(*samples);
  // The prefix length is subtracted so that the logged size covers the base64 text alone.
  log::info(kTtsLogTarget, "[TTS] WAV encoded: {} bytes base64", response.audio_base64.size() - mt::kWavDataUrlPrefix.size());
  return response;
}

// The caller must hold the queue. One session is fetched up front and held for the whole loop, so
// all segments run on the same one. A failing segment discards the audio already collected, and no
// partial result is returned.
Result<SynthesisResponse> synthesize_multi_locked(const records::MultiSynthRequest& request) {
  auto loaded = mt::load_kokoro();
  if (!loaded) return fail(std::move(loaded.error()));
  const auto table = mt::default_voice_for_lang();
  auto session = mt::tts_session();
  if (!session) return fail(std::move(session.error()));
  std::vector<float> buffer;
  for (const records::SynthSegment& segment : request.segments) {
    auto samples = speak(session->get(), segment.text, segment.lang, voice_for(table, segment.lang), request.speed);
    if (!samples) return fail(std::move(samples.error()));
    buffer.insert(buffer.end(), samples->begin(), samples->end());
    // The silence also follows the last segment. Two segments of 24000 samples give 2 × (24000 +
    // 7200) = 62400 samples, answered as 2600 ms.
    buffer.insert(buffer.end(), kSilenceSamples, 0.0f);
  }
  return response_for(buffer);
}

// Runs `work` holding the queue; whatever happens inside, the flag is cleared and the queue
// released on the way out.
template <class Work>
Result<SynthesisResponse> with_queue(Work work) {
  // Taken outside the try block, so the guard outlives both the work and the catch handlers.
  // `work` must not ask for the queue again: std::mutex is not recursive, and the thread would be
  // waiting for itself.
  auto guard = lock_tts_queue();
  if (!guard) return fail(std::move(guard.error()));
  try {
    return work();
  } catch (const std::exception& e) {
    return fail(std::string("TTS synthesis failed: ") + e.what());
  } catch (...) {
    return fail("TTS synthesis failed: unknown failure");
  }
}

}  // namespace

// The lock arrives already held, so the flag turns true only once the queue is really owned, not
// while a caller is still waiting for it.
TtsQueueGuard::TtsQueueGuard(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) { TTS_BUSY.store(true); }

TtsQueueGuard::~TtsQueueGuard() {
  // A moved-from guard owns no lock and must leave the flag alone, or moving the guard out of
  // lock_tts_queue would clear it during the synthesis. The flag is cleared while the mutex is
  // still held, because lock_ is destroyed after this body; the other order could wipe out the
  // next holder's true.
  if (lock_.owns_lock()) TTS_BUSY.store(false);
}

Result<TtsQueueGuard> lock_tts_queue() {
  try {
    return TtsQueueGuard(std::unique_lock<std::mutex>(TTS_QUEUE_LOCK));
  } catch (const std::system_error& e) {
    return fail(std::string("TTS queue lock failed: ") + e.what());
  }
}

Status validate_tts_lang(std::string_view text, std::string_view lang) {
  if (text::trim_white_space(text).empty()) return fail("TTS text is required");
  for (const auto& [code, nllb] : models::nllb_language_rows()) {
    if (code == lang) return {};
  }
  return fail("Unsupported TTS language code: " + std::string(lang));
}

Result<SynthesisResponse> tts_synthesize(const records::SynthesizeRequest& request) {
  if (auto speed = check_speed(request.speed); !speed) return fail(std::move(speed.error()));
  if (auto valid = validate_tts_lang(request.text, request.lang); !valid) return fail(std::move(valid.error()));
  // with_queue runs the lambda before it returns, so capturing the request by reference is enough.
  return with_queue([&] { return synthesize_locked(request); });
}

Result<SynthesisResponse> tts_synthesize_multi(const records::MultiSynthRequest& request) {
  if (auto speed = check_speed(request.speed); !speed) return fail(std::move(speed.error()));
  if (request.segments.empty() || request.segments.size() > kMaxSegments) {
    return fail("TTS multi-synthesis requires between 1 and 42 segments");
  }
  // Checking every segment first means a bad code in the last one is reported at once, not after
  // the earlier ones have been synthesized.
  for (const records::SynthSegment& segment : request.segments) {
    if (auto valid = validate_tts_lang(segment.text, segment.lang); !valid) return fail(std::move(valid.error()));
  }
  return with_queue([&] { return synthesize_multi_locked(request); });
}

json::Value tts_health() {
  json::Object answer;
  answer.set("ready", json::Value(models::tts::kokoro_loaded()));
  return json::Value(std::move(answer));
}

json::Value tts_voices() {
  json::Array voices;
  // The table is an unordered map, so the order of the rows is not fixed and clients should look
  // them up by "lang".
  for (const auto& [lang, voice] : models::tts::default_voice_for_lang()) {
    json::Object row;
    row.set("lang", json::Value(lang));
    row.set("voice", json::Value(voice));
    voices.emplace_back(std::move(row));
  }
  json::Object answer;
  answer.set("voices", json::Value(std::move(voices)));
  return json::Value(std::move(answer));
}

// The two values are read one after the other, not as one snapshot, so a synthesis may start or
// end between them.
json::Value tts_queue_status() {
  json::Object answer;
  answer.set("busy", json::Value(TTS_BUSY.load()));
  answer.set("model_loaded", json::Value(models::tts::kokoro_loaded()));
  return json::Value(std::move(answer));
}

}  // namespace kivo::commands::tts
