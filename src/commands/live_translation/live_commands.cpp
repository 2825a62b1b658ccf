/*
 * Takes recorded speech through hearing, translation and, where the command calls for it,
 * synthesis; each step feeds the next, and the first failure ends the call. The commands differ in
 * where results go: desktop events, a single reply, the session map or a channel. The clip
 * commands treat silence as an error, while the segment and chunk commands treat it as a normal,
 * empty outcome. Only the numbered-segment commands and the health count touch LIVE_SESSIONS.
 */
#include "commands/live_translation/live_commands.hpp"

#include <string_view>
#include <utility>

#include "commands/live_translation/stream_pipeline.hpp"
#include "models/whisper_sidecar/whisper_client.hpp"
#include "platform/log.hpp"
#include "text/base64.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::live {

LiveSessionStore& LIVE_SESSIONS = *new LiveSessionStore();

namespace {

// Views the vector's bytes without copying, so the audio must stay alive and unchanged while the
// view is in use.
std::string_view bytes_of(const std::vector<std::uint8_t>& audio) {
  return {reinterpret_cast<const char*>(audio.data()), audio.size()};
}

json::Value status_event(std::string_view status) {
  json::Object event;
  event.set("status", json::Value(status));
  event.set("type", json::Value("status"));
  return json::Value(std::move(event));
}

void emit(runtime::AppHandle& app, const json::Value& payload) {
  try {
    app.emit(kTranslateStreamEvent, payload);
  } catch (...) {
    // A front end that cannot be told is no reason to stop the translation.
  }
}

// The clip commands' hearing: the language as the service reports it, a blank transcript
// refused.
Result<records::TranscriptionResult> hear_clip(const records::TranslateStreamRequest& request) {
  auto heard = models::whisper_transcribe(bytes_of(request.audio_data), request.source_lang, true);
  if (!heard) return fail(std::move(heard.error()));
  // Trimming serves only this test; the text goes on to translation as it was heard.
  if (text::trim_white_space(heard->text).empty()) return fail("No speech detected");
  return heard;
}

}  // namespace

// Each status event goes out before its step starts. When hearing or translation fails, that
// status is therefore the last event, and only the returned error tells the cause; a failed
// synthesis also sends an error event.
Result<json::Value> translate_stream_live(runtime::AppHandle& app, const records::TranslateStreamRequest& request) {
  if (request.audio_data.empty()) return fail("No audio received");
  emit(app, status_event("transcribing"));
  auto heard = hear_clip(request);
  if (!heard) return fail(std::move(heard.error()));
  {
    json::Object event;
    event.set("source_lang", json::Value(heard->language));
    event.set("text", json::Value(heard->text));
    event.set("type", json::Value("transcript"));
    emit(app, json::Value(std::move(event)));
  }
  emit(app, status_event("translating"));
  auto translated = translate_for_stream(heard->text, heard->language, request.target_lang);
  if (!translated) return fail(std::move(translated.error()));
  {
    json::Object event;
    event.set("english", json::Value(translated->english));
    event.set("target_lang", json::Value(request.target_lang));
    event.set("text", json::Value(translated->translation));
    event.set("type", json::Value("translation"));
    emit(app, json::Value(std::move(event)));
  }
  emit(app, status_event("synthesizing"));
  auto spoken = synthesize_stream_audio(translated->translation, request.target_lang, request.speed);
  if (!spoken) {
    log::error(kLiveLogTarget, "TTS pipeline failed: {}", spoken.error());
    json::Object event;
    event.set("message", json::Value("Kokoro TTS Error: " + spoken.error()));
    event.set("type", json::Value("error"));
    emit(app, json::Value(std::move(event)));
    // Moved out last, because the log line and the event above still read the text.
    return fail(std::move(spoken.error()));
  }
  json::Object done;
  // The speech comes back as one block, so the count is 1, or 0 when it has no bytes; both cases
  // end as complete.
  done.set("chunks", json::Value(spoken->empty() ? 0u : 1u));
  done.set("type", json::Value("done"));
  emit(app, json::Value(std::move(done)));
  json::Object result;
  result.set("status", json::Value("complete"));
  return json::Value(std::move(result));
}

Result<records::TranslateStreamResponse> translate_stream_oneshot(const records::TranslateStreamRequest& request) {
  if (request.audio_data.empty()) return fail("No audio received");
  auto heard = hear_clip(request);
  if (!heard) return fail(std::move(heard.error()));
  auto translated = translate_for_stream(heard->text, heard->language, request.target_lang);
  if (!translated) return fail(std::move(translated.error()));
  auto spoken = synthesize_stream_audio(translated->translation, request.target_lang, request.speed);
  if (!spoken) return fail(std::move(spoken.error()));
  // The heard text and language are moved only now, since the translation step had to read them
  // first.
  records::TranslateStreamResponse response;
  response.transcript = std::move(heard->text);
  response.source_lang = std::move(heard->language);
  response.translation = std::move(translated->translation);
  response.target_lang = request.target_lang;
  response.english = std::move(translated->english);
  response.audio_base64 = spoken->empty() ? std::string() : text::base64_encode(*spoken);
  // Derived from the encoded text so that the two fields agree: no speech gives "" and 0, any
  // speech gives its base64 and 1.
  response.audio_chunks = response.audio_base64.empty() ? 0 : 1;
  return response;
}

Result<json::Value> translate_live_segment(const records::LiveSegmentRequest& request) {
  auto heard = transcribe_for_stream(bytes_of(request.audio_data), request.source_lang, request.segment_id);
  if (!heard) return fail(std::move(heard.error()));
  // Two layers: the outer result tells whether hearing failed, the inner value is absent when
  // nothing was heard. Past both tests, **heard is the transcript.
  if (!*heard) {
    json::Object empty;
    empty.set("empty", json::Value(true));
    return json::Value(std::move(empty));
  }
  auto segment = translate_transcript(**heard, request.target_lang, request.speed);
  if (!segment) return fail(std::move(segment.error()));
  auto spoken = synthesize_stream_audio(segment->translation, request.target_lang, request.speed);
  if (!spoken) return fail(std::move(spoken.error()));

  // The reply is filled before the segment is stored, because storing moves its strings away. This
  // also keeps the base64 encoding outside the lock.
  json::Object reply;
  reply.set("audio_base64", json::Value(spoken->empty() ? std::string() : text::base64_encode(*spoken)));
  reply.set("english", json::Value(segment->english));
  reply.set("segment_id", json::Value(segment->segment_id));
  reply.set("source_lang", json::Value(segment->source_lang));
  reply.set("target_lang", json::Value(segment->target_lang));
  reply.set("transcript", json::Value(segment->transcript));
  reply.set("translation", json::Value(segment->translation));
  {
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    // operator[] creates the session with its first stored segment, so no start call is needed.
    // Calls running side by side append in the order they get here: segment 2 can stand before
    // segment 1.
    LIVE_SESSIONS.sessions[request.session_id].push_back(std::move(*segment));
  }
  return json::Value(std::move(reply));
}

json::Value translate_live_end(const std::string& session_id) {
  {
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    // Erasing an unknown key does nothing, so ending a session twice gives the same reply.
    LIVE_SESSIONS.sessions.erase(session_id);
  }
  json::Object reply;
  reply.set("session_id", json::Value(session_id));
  reply.set("status", json::Value("ended"));
  return json::Value(std::move(reply));
}

json::Value translate_live_health() {
  std::size_t count = 0;
  {
    std::lock_guard lock(LIVE_SESSIONS.mutex);
    count = LIVE_SESSIONS.sessions.size();
  }
  json::Object reply;
  reply.set("active_sessions", json::Value(static_cast<std::uint64_t>(count)));
  return json::Value(std::move(reply));
}

// Owns its arguments, so the caller need not keep any buffer alive. The sender it holds counts in
// the channel, which keeps the receiver from seeing the end before this segment's posts are
// queued.
void live_segment_worker(std::string audio, std::string source_lang, std::string target_lang, float speed,
                         std::uint32_t segment_id, LiveSender sender) {
  // A post the receiver no longer takes is dropped: the worker has no one else to tell.
  auto heard = transcribe_for_stream(audio, source_lang, segment_id);
  // The audio is not needed past hearing; clear() alone would keep the capacity, so
  // shrink_to_fit() asks for the memory back before the translation runs.
  audio.clear();
  audio.shrink_to_fit();
  if (!heard) {
    (void)sender.send(LiveError{std::move(heard.error()), segment_id});
    return;
  }
  if (!*heard) return;
  (void)sender.send(LiveTranscript{(*heard)->text, (*heard)->source_lang, segment_id});
  // The transcript was posted from copies, as this step still reads it; the receiver can have the
  // heard text before the translation begins, and keeps it if the translation fails.
  auto segment = translate_transcript(**heard, target_lang, speed);
  if (!segment) {
    (void)sender.send(LiveError{std::move(segment.error()), segment_id});
    return;
  }
  (void)sender.send(std::move(*segment));
}

Result<json::Value> call_translate_chunk(records::CallTranslateChunk request) {
  json::Object reply;
  reply.set("chunk_done", json::Value(true));
  // Moves the shared reply out, so it may run only once, as the value being returned.
  auto empty = [&] {
    reply.set("empty", json::Value(true));
    return json::Value(std::move(reply));
  };
  // A chunk of 499 bytes is answered as empty; one of 500 goes on to hearing.
  if (request.audio_data.size() < kMinChunkBytes) return empty();
  auto heard = transcribe_for_stream(bytes_of(request.audio_data), request.source_lang, 0);
  if (!heard) return fail(std::move(heard.error()));
  request.audio_data = {};
  if (!*heard) return empty();
  StreamTranscript& transcript = **heard;
  reply.set("source_lang", json::Value(transcript.source_lang));
  reply.set("text", json::Value(transcript.text));
  reply.set("type", json::Value("transcript"));
  // Speech already in the target language needs no translation: "en" heard with target "en" gives
  // the transcript alone, even in "full" mode.
  if (request.mode == "full" && transcript.source_lang != request.target_lang) {
    auto translated = translate_for_stream(transcript.text, transcript.source_lang, request.target_lang);
    if (!translated) return fail(std::move(translated.error()));
    auto spoken = synthesize_stream_audio(translated->translation, request.target_lang, request.speed);
    if (!spoken) return fail(std::move(spoken.error()));
    reply.set("translation", json::Value(std::move(translated->translation)));
    reply.set("target_lang", json::Value(request.target_lang));
    // Without speech bytes the key is left out, whereas translate_live_segment sends it as an
    // empty string.
    if (!spoken->empty()) reply.set("audio_base64", json::Value(text::base64_encode(*spoken)));
  }
  return json::Value(std::move(reply));
}

}  // namespace kivo::commands::live
