// Speech output's front door, for the desktop commands and the HTTP routes of the same names:
// tts_synthesize (one text), tts_synthesize_multi (1 to 42 texts, each in its own language and
// its language's default voice, 0.3 s of silence after each), tts_health, tts_voices and
// tts_queue_status. The audio is a WAV file (models/tts/wav.hpp) handed out as a data URL.
//
// TTS_QUEUE_LOCK makes every synthesis of the process run alone; it is taken before the speech
// model's KOKORO_STATE and never while holding it. TTS_BUSY is true between a synthesis
// obtaining the queue and giving it back, and is cleared on every way out (failures and
// unexpected exceptions included, which become the operation's error text), so neither the
// queue nor the flag can be left taken.
// The synthesis operations block for the whole synthesis (one espeak-ng run and one model run
// per text); the status operations never wait for the queue and never load the model. Any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/record_decl.hpp"
#include "records/speech_requests.hpp"

namespace kivo::commands::tts {

struct SynthesisResponse {
  std::string audio_base64;  // "data:audio/wav;base64," + the WAV file
  std::uint32_t sample_rate = 24000;
  std::uint64_t duration_ms = 0;  // samples × 1000 / 24000, rounded down
  friend bool operator==(const SynthesisResponse&, const SynthesisResponse&) = default;
};

extern std::mutex TTS_QUEUE_LOCK;
extern std::atomic<bool> TTS_BUSY;

inline constexpr std::size_t kSilenceSamples = 7200;  // 0.3 s at 24 kHz
inline constexpr std::size_t kMaxSegments = 42;

// Holds TTS_QUEUE_LOCK with TTS_BUSY set; clears the flag, then releases the lock.
class TtsQueueGuard {
 public:
  explicit TtsQueueGuard(std::unique_lock<std::mutex> lock);
  ~TtsQueueGuard();
  TtsQueueGuard(TtsQueueGuard&&) = default;
  TtsQueueGuard& operator=(TtsQueueGuard&&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Waits for the queue. Error: "TTS queue lock failed: " + the system's text.
Result<TtsQueueGuard> lock_tts_queue();

// "TTS text is required" for a text that is empty or white space only; else "Unsupported TTS
// language code: " + lang for a code outside the 42 of the language table (exact match).
Status validate_tts_lang(std::string_view text, std::string_view lang);

// Errors, in the order checked: "TTS speed must be between 0.5 and 2.0"; validate_tts_lang's;
// "TTS queue lock failed: "; load_kokoro's; "TTS phonemization failed: " + phonemize's;
// tts_session's; "TTS voice style failed: " + voice_style_vector's; the model run's
// ("Style shape err: ", "Tokens tensor err: ", ... "Tensor error: "); "TTS synthesis failed: "
// + the description of an unexpected failure. Logs its steps under app_lib::commands::tts.
Result<SynthesisResponse> tts_synthesize(const records::SynthesizeRequest& request);

// The speed, then the segment count ("TTS multi-synthesis requires between 1 and 42
// segments"), then every segment's text and language, all before the queue is touched; then
// as tts_synthesize for each segment in order, the first failure ending it all. Logs nothing.
Result<SynthesisResponse> tts_synthesize_multi(const records::MultiSynthRequest& request);

// {"ready": kokoro_loaded}.
json::Value tts_health();
// {"voices": [{"lang": code, "voice": name}, ...]}, one per row of default_voice_for_lang.
json::Value tts_voices();
// {"busy": TTS_BUSY, "model_loaded": kokoro_loaded}.
json::Value tts_queue_status();

}  // namespace kivo::commands::tts

namespace kivo::records {
template <>
struct Record<commands::tts::SynthesisResponse> {
  static constexpr std::string_view name = "SynthesisResponse";
  static constexpr auto fields = std::tuple{
      required("audio_base64", &commands::tts::SynthesisResponse::audio_base64),
      required("sample_rate", &commands::tts::SynthesisResponse::sample_rate),
      required("duration_ms", &commands::tts::SynthesisResponse::duration_ms),
  };
};
}  // namespace kivo::records
