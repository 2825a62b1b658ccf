/*
 * Passes recordings to the speech-to-text client: stt_listen decodes base64 and hands the bytes to
 * transcribe_audio, which settles the language and makes the call, while stt_health only reads the
 * client's ready flag.
 */
#include "commands/stt/stt_commands.hpp"

#include "models/whisper_sidecar/whisper_client.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "platform/log.hpp"
#include "text/base64.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

constexpr std::string_view kLog = "app_lib::commands::stt";

}  // namespace

Result<records::TranscriptionResult> transcribe_audio(std::string_view audio, const std::optional<std::string>& language) {
  const bool given = language && !text::trim_white_space(*language).empty();
  auto result = models::whisper_transcribe(audio, given ? std::string_view(*language) : std::string_view("auto"), false);
  if (!result) return result;
  // An empty transcript is still a success: it is returned as it is, only without the log line.
  if (!result->text.empty()) {
    log::info(kLog, "[STT] Transcribed {:.1f}s \u2192 '{}' (lang={})", result->duration_seconds,
              text::cut_to_code_points(result->text, 80), result->language);
  }
  return result;
}

Result<records::TranscriptionResult> stt_listen(const std::string& audio_data_b64, const std::optional<std::string>& language) {
  auto audio = text::base64_decode(audio_data_b64);
  if (!audio) return fail("STT Payload Decode Error: " + audio.error());
  // The decoded bytes live in `audio` until the call returns, so passing a view is enough.
  return transcribe_audio(*audio, language);
}

json::Value stt_health() {
  json::Object answer;
  answer.set("ready", json::Value(models::WHISPER_READY.load()));
  return json::Value(std::move(answer));
}

}  // namespace kivo::commands
