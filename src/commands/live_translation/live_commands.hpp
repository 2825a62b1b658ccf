// Live speech translation for the desktop window and the live sockets, and call translation:
//
//  - translate_stream_live: one clip, its stages sent as desktop events
//    "translate-stream-event" ({"status":"transcribing","type":"status"}, {"source_lang",
//    "text","type":"transcript"}, {"status":"translating",...}, {"english","target_lang",
//    "text","type":"translation"}, {"status":"synthesizing",...}, then {"chunks","type":"done"}
//    or, when the speech fails, {"message":"Kokoro TTS Error: <cause>","type":"error"}); the
//    spoken audio goes nowhere. Asynchronous command (a task-pool worker).
//  - translate_stream_oneshot: one clip, answered once with the spoken translation.
//  - translate_live_segment / _end / _health: numbered segments of a session kept in
//    LIVE_SESSIONS, which has no limit and no expiry (an entry lives from its first heard
//    segment until translate_live_end).
//  - live_segment_worker: one segment of a live socket session, heard and translated, its
//    outcome posted into the session's channel (the output socket speaks it).
//  - call_translate_chunk: one chunk of a call, as a subtitle and in "full" mode spoken.
//
// Every step blocks (speech-to-text, translation, synthesis one after another); any thread.
// LIVE_SESSIONS is held only for its map update, never across a step; a failure inside it
// cannot leave it unusable (nothing under it throws past the update).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/live_translation/live_channel.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/speech_requests.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::commands::live {

inline constexpr std::string_view kTranslateStreamEvent = "translate-stream-event";
inline constexpr std::string_view kLiveLogTarget = "app_lib::commands::live_translation";
// Shorter chunks are taken for silence and never transcribed.
inline constexpr std::size_t kMinChunkBytes = 500;

struct LiveSessionStore {
  std::mutex mutex;
  std::map<std::string, std::vector<LiveSegmentResult>> sessions;  // in the order processed
};
// Never destroyed: a segment may still finish while the process exits.
extern LiveSessionStore& LIVE_SESSIONS;

// {"status":"complete"}. Errors: "No audio received" (no event); whisper_transcribe's texts;
// "No speech detected"; translate_for_stream's; the synthesis cause unchanged (logged as
// "TTS pipeline failed: <cause>", error level). A failed event delivery is ignored.
Result<json::Value> translate_stream_live(runtime::AppHandle& app, const records::TranslateStreamRequest& request);

// Errors as translate_stream_live's, without events or log lines.
Result<records::TranslateStreamResponse> translate_stream_oneshot(const records::TranslateStreamRequest& request);

// {"empty":true} when nothing was heard (the store untouched), else {"audio_base64",
// "english","segment_id","source_lang","target_lang","transcript","translation"} with the
// segment appended to its session. Errors: the steps' texts; a failed step stores nothing.
Result<json::Value> translate_live_segment(const records::LiveSegmentRequest& request);

// {"session_id": id,"status":"ended"}, whether or not the session existed.
json::Value translate_live_end(const std::string& session_id);

// {"active_sessions": sessions in LIVE_SESSIONS}.
json::Value translate_live_health();

// Posts nothing when nothing was heard; LiveError{failure, id} when hearing fails;
// LiveTranscript then LiveSegmentResult (or LiveError) when speech was heard. Never speaks;
// goes on to the end when the receiver has gone (its posts are then dropped); releases its
// sender at the end.
void live_segment_worker(std::string audio, std::string source_lang, std::string target_lang, float speed,
                         std::uint32_t segment_id, LiveSender sender);

// Under 500 bytes of audio, or nothing heard: {"chunk_done":true,"empty":true}. Else
// {"chunk_done":true,"source_lang","text","type":"transcript"}, and when `mode` is exactly
// "full" and the heard language differs from `target_lang` also "translation", "target_lang"
// and (when the speech has bytes) "audio_base64". Errors: the steps' texts; a failure in the
// translation or the speech gives no partial reply.
Result<json::Value> call_translate_chunk(records::CallTranslateChunk request);

}  // namespace kivo::commands::live
