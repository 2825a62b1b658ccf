// The two sockets of a live translation session, paired by an identifier the output device
// chooses (the routes have verified the field session):
//
// GET /translate-live/output (live_translation_output_socket): the first frame within 10 s, a
// text frame holding a JSON object with a non-empty string `session_id`, else the drop with no
// frame and no registration. The session's channel is registered under the id (replacing an
// entry already there), {"status":"connected","type":"status"} goes out, and then every event
// of the channel, each wait at most 120 s: {"segment_id","source_lang","text","type":
// "transcript"}; {"english","segment_id","target_lang","text","type":"translation"}, then
// {"segment_id","status":"synthesizing","type":"status"}, the WAV file as one binary frame
// (none when the speech has no bytes; {"error","segment_id","type":"error"} when it fails),
// then {"segment_id","type":"segment_done"}; {"error","segment_id","type":"error"}; and
// {"type":"done"} last. A frame that cannot be written ends it (the connected frame and the
// failed-speech error frame excepted). At the end the registry entry is removed only when it
// is still this socket's own, so a newer output socket for the id keeps its registration.
// Nothing after the first frame is read; no close frame is sent.
//
// GET /translate-live/input (live_translation_input_socket): the configuration first within
// 10 s ({"session_id","source_lang" "auto","target_lang" "en","speed" 1.0}; a value of
// another type takes the default), else {"error":"Live translation config required","type":
// "error"} and the drop; no `session_id` (or an empty one): the drop. The session is looked
// for 20 times, 25 ms apart; not found: the drop. Then {"status":"ready","type":"status"};
// binary frames are the audio of the current segment, {"type":"segment"} closes it (segments
// numbered 1, 2, ... among those with audio) and starts its job (live_segment_worker) on the
// blocking pool, {"type":"end"} waits for every job, makes the audio still pending the last
// segment, then sends the session's Done; a disconnection waits for the jobs, discards the
// pending audio and sends Done. Bounds: audio pending for one segment at most 64 MiB (over
// it: {"error":"Live translation segment over 64 MiB","type":"error"} and the end as on a
// disconnection); at most 4 jobs running per socket, the rest queued in order; once a post
// into the session's channel has failed (its output socket is gone) no further job starts.
//
// Each connection is one task on its strand; model work runs on the blocking pool only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/live_translation/live_channel.hpp"
#include "http/websocket.hpp"

namespace kivo::http::api {

inline constexpr std::chrono::milliseconds kLiveConfigLimit{10'000};
inline constexpr std::chrono::milliseconds kLiveOutputIdleLimit{120'000};
inline constexpr std::size_t kLiveJoinAttempts = 20;
inline constexpr std::chrono::milliseconds kLiveJoinPause{25};
inline constexpr std::size_t kLiveSegmentJobsRunning = 4;
inline constexpr std::size_t kLiveAudioLimit = 67'108'864;  // per segment or call chunk

boost::asio::awaitable<void> live_translation_output_socket(std::shared_ptr<WebSocket> device);
boost::asio::awaitable<void> live_translation_input_socket(std::shared_ptr<WebSocket> device);

// The registry of open output sockets: the sending end of each session's channel by id.
// Any thread; the lock is held for one map operation.
std::optional<commands::live::LiveSender> find_live_translation_session(const std::string& session_id);
bool live_translation_session_registered(const std::string& session_id);

}  // namespace kivo::http::api
