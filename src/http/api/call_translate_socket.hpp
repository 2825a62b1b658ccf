// GET /call-translate/ws (call_translation_socket; the route has verified the field session):
// subtitles, and in "full" mode spoken translations, for one device of a call.
//
// The first frame within 10 s is the configuration, fixed for the session: a text frame whose
// whole text is JSON ({"target_lang" "en","source_lang" "auto","mode" "subtitles","speed"
// 1.0}; a value of another type, or a value that is not an object, takes the defaults). Else
// the drop without a frame. Then {"mode","status":"ready","type":"status"}. Binary frames are
// the audio of the current chunk; {"type":"end_chunk"} closes it: nothing buffered or under
// 500 bytes gives no frame; otherwise call_translate_chunk runs on the blocking pool (nothing
// is read meanwhile) and the answer is {"error","type":"error"}, or {"empty":true,"type":
// "chunk_done"}, or {"source_lang","text","type":"transcript"}, [{"target_lang","text","type":
// "translation"}, the WAV as one binary frame], {"type":"chunk_done"}. {"type":"end_session"}
// gives {"type":"session_ended"} and the end. Audio buffered for one chunk is bounded at
// 64 MiB: over it, {"error":"Call translation chunk over 64 MiB","type":"error"} and the end.
// A fault of the chunk's task itself is answered "Call translation task failed: <what>".
//
// One task per connection on its strand; the model work never runs there.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/websocket.hpp"

namespace kivo::http::api {

boost::asio::awaitable<void> call_translation_socket(std::shared_ptr<WebSocket> device);

}  // namespace kivo::http::api
