// The speech-to-text routes of the protected group:
//   GET  /stt/health  {"ready": bool}, the service's ready flag, never starting or probing it;
//   POST /stt/listen  a multipart form: the part `audio` (required; the last one counts) and
//                     the part `language` (optional text in its part's charset, UTF-8 when none
//                     or an unknown one is named, a byte-order mark deciding over the name; a
//                     part that is not readable as text is ignored; the last one counts);
//                     other parts are read past. Absent or blank language is "auto". The
//                     transcription runs on the blocking pool:
//                     {"duration_seconds","language","text"}.
// Fixed 400 answers: "Invalid STT form data: " + the reader's text (a malformed form, a body
// over the limit), "Unable to read STT audio: " + the reader's text, "No audio data provided
// for STT". A fault of the blocking work answers 500 "Task: " + its description; the
// transcription's own errors the status their words give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace kivo::http::api {

void add_stt_routes(RouteGroup& protected_group);

// A form part's bytes as UTF-8 text under its Content-Type's charset, as described above;
// none when they are not text in that charset.
std::optional<std::string> decode_form_text(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace kivo::http::api
