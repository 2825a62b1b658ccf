// kivo-triage's client of the speech-to-text service: one recording in, one transcript out,
// through POST /listen on 127.0.0.1:7783. A new client per call (30 s for the whole exchange),
// so any number of transcriptions may run at once; the body is the recording's bytes as they
// are, with no content type; the token is the service token ("Bearer " alone when it cannot be
// read). The service is started first (ensure_whisper) only while WHISPER_READY is clear; a
// failed request leaves the flag as it was.
// Blocking; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/model_replies.hpp"

namespace kivo::models {

// The service's answer: `text` ("" when it has no text), `language` ("en" when it has no
// text), `duration_seconds` (any number narrowed to 32 bits, else 0).
using ListenResponse = records::TranscriptionResult;

// "http://127.0.0.1:7783/listen?lang=<language percent-encoded>&fast=<true|false>".
std::string whisper_listen_url(std::string_view language, bool fast);

// `audio`: a whole recording in any container the service reads. Errors: ensure_whisper's
// texts unchanged; "Whisper request failed: " + the client's text; "Whisper response parse: "
// + the parser's text (a body that is not JSON, e.g. a refused token's empty one); the
// service's own `error` text unchanged.
Result<ListenResponse> whisper_transcribe(std::string_view audio, std::string_view language, bool fast);

}  // namespace kivo::models
