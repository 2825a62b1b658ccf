// Speech-to-text for the front end and the HTTP API, over the speech-to-text client
// (models/whisper_sidecar): the desktop commands stt_health and stt_listen, and
// transcribe_audio behind POST /stt/listen. Each transcription asks for the thorough decoding
// (fast = false).
// Blocking (stt_health excepted); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/model_replies.hpp"

namespace kivo::commands {

// `language` absent or blank (only white space) is "auto"; any other text goes on exactly as
// given, surrounding white space included. A transcript that is not empty is logged (its first
// 80 characters). Errors: whisper_transcribe's texts unchanged.
Result<records::TranscriptionResult> transcribe_audio(std::string_view audio, const std::optional<std::string>& language);

// `audio_data_b64`: the recording in padded standard base64, nothing around it (a data-URL
// prefix is refused). Errors: "STT Payload Decode Error: " + the decoder's text; then
// transcribe_audio's.
Result<records::TranscriptionResult> stt_listen(const std::string& audio_data_b64, const std::optional<std::string>& language);

// {"ready": WHISPER_READY}; never probes, never starts.
json::Value stt_health();

}  // namespace kivo::commands
