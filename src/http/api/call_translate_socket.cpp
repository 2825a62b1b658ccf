/*
 * Runs one device's call translation session: a configuration in, then audio chunks in and JSON or
 * WAV frames out. call_translation_socket wraps run_call, which reads the configuration, collects
 * binary frames until an end_chunk, hands the joined audio to process_chunk and passes the outcome
 * to answer_chunk. The loop is suspended while a chunk is worked on and answered, so replies keep
 * the order of their chunks. The configuration and the buffered blocks live in run_call's own
 * frame, so sessions share none of it.
 */
#include "http/api/call_translate_socket.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/live_translation/live_commands.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/live_translate_sockets.hpp"
#include "http/websocket_first_message.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/exception_text.hpp"
#include "text/base64.hpp"

namespace kivo::http::api {
namespace {

namespace asio = boost::asio;
namespace live = commands::live;

struct CallConfig {
  std::string target_lang = "en";
  std::string source_lang = "auto";
  std::string mode = "subtitles";
  float speed = 1.0f;
};

// Values are not checked here, only their types: {"mode":"x","speed":"2"} gives mode "x" as sent
// and speed 1.0, because "2" is text and not a number.
CallConfig read_config(const json::Value& value) {
  CallConfig config;
  const json::Object* object = value.as_object();
  if (object == nullptr) return config;
  auto take = [&](std::string_view key, std::string& into) {
    const json::Value* member = object->find(key);
    if (member != nullptr && member->is_string()) into = *member->as_string();
  };
  take("target_lang", config.target_lang);
  take("source_lang", config.source_lang);
  take("mode", config.mode);
  if (const json::Value* speed = object->find("speed"); speed != nullptr && speed->is_number()) {
    config.speed = static_cast<float>(*speed->as_f64());
  }
  return config;
}

std::string frame_of(json::Object object) { return json::write_compact(json::Value(std::move(object))); }

std::string type_frame(std::string_view type) {
  json::Object frame;
  frame.set("type", json::Value(type));
  return frame_of(std::move(frame));
}

std::string error_frame(std::string_view error) {
  json::Object frame;
  frame.set("error", json::Value(error));
  frame.set("type", json::Value("error"));
  return frame_of(std::move(frame));
}

// An absent member becomes a default Value, so the frame still carries the key.
json::Value member_or_null(const json::Object& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member != nullptr ? *member : json::Value();
}

// The replies of one processed chunk; false when the session is to end.
asio::awaitable<bool> answer_chunk(WebSocket& device, const Result<json::Value>& outcome) {
  // A failed chunk does not end the session: the answer is true whatever became of the write, and
  // the device may send another chunk.
  if (!outcome) {
    auto written = co_await device.write(error_frame(outcome.error()), false);
    (void)written;
    co_return true;
  }
  // A result that is not an object is read as one without members: the transcript frame then holds
  // default values and chunk_done still follows.
  static const json::Object kNoMembers;
  const json::Object& result = outcome->as_object() != nullptr ? *outcome->as_object() : kNoMembers;
  // Only the boolean true takes this branch; false or a value of another type goes on to the
  // transcript.
  if (const json::Value* empty = result.find("empty"); empty != nullptr && empty->as_bool() == true) {
    json::Object frame;
    frame.set("empty", json::Value(true));
    frame.set("type", json::Value("chunk_done"));
    auto written = co_await device.write(frame_of(std::move(frame)), false);
    (void)written;
    co_return true;
  }
  {
    json::Object frame;
    frame.set("source_lang", member_or_null(result, "source_lang"));
    frame.set("text", member_or_null(result, "text"));
    frame.set("type", json::Value("transcript"));
    // From here on a write that fails returns false at once, so the later frames of this answer
    // are not tried and run_call ends.
    if (!co_await device.write(frame_of(std::move(frame)), false)) co_return false;
  }
  if (const json::Value* translation = result.find("translation"); translation != nullptr && translation->is_string()) {
    json::Object frame;
    frame.set("target_lang", member_or_null(result, "target_lang"));
    frame.set("text", *translation);
    frame.set("type", json::Value("translation"));
    if (!co_await device.write(frame_of(std::move(frame)), false)) co_return false;
  }
  if (const json::Value* audio = result.find("audio_base64"); audio != nullptr && audio->is_string()) {
    // Text that does not decode as base64 costs only the audio frame; chunk_done is still sent.
    if (auto wav = text::base64_decode(*audio->as_string())) {
      if (!co_await device.write(std::move(*wav), true)) co_return false;
    }
  }
  // Sent last, so a device knows that no translation or audio is still to come when either was
  // left out.
  co_return (co_await device.write(type_frame("chunk_done"), false)).has_value();
}

// The chunk's work on the model pool. A fault inside it is caught there and answered as the
// task's failure. The work holds a plain pointer into this frame, which outlives it: the
// compiler destroys a temporary of an await's operands twice, so they must have nothing to
// destroy.
asio::awaitable<Result<json::Value>> process_chunk(records::CallTranslateChunk request) {
  records::CallTranslateChunk* job = &request;
  auto work = [job]() -> Result<json::Value> {
    try {
      // Moves the audio out of `request` instead of copying it, so the work can run only once.
      return live::call_translate_chunk(std::move(*job));
    } catch (...) {
      // Turning the exception into a failed Result keeps the session alive: answer_chunk reports
      // it and the loop goes on. Let through, it would reach call_translation_socket and drop the
      // connection.
      return fail("Call translation task failed: " + platform::exception_text(std::current_exception()));
    }
  };
  Result<json::Value> outcome = co_await run_model_work(std::move(work));
  co_return outcome;
}

asio::awaitable<void> run_call(std::shared_ptr<WebSocket> device) {
  auto first = co_await first_message_within(device, kLiveConfigLimit);
  if (!first || first->binary) co_return;
  auto parsed = json::parse(first->data);
  if (!parsed) co_return;
  const CallConfig config = read_config(*parsed);
  {
    json::Object ready;
    ready.set("mode", json::Value(config.mode));
    ready.set("status", json::Value("ready"));
    ready.set("type", json::Value("status"));
    if (!co_await device->write(frame_of(std::move(ready)), false)) co_return;
  }

  // The frames stay separate until end_chunk joins them in one allocation. `buffered` is the sum
  // of their sizes and must be reset together with `blocks`, as both the limit and the reserve
  // rely on it.
  std::vector<std::string> blocks;
  std::size_t buffered = 0;
  for (;;) {
    auto message = co_await device->read();
    if (!message) co_return;
    if (message->binary) {
      // Empty frames are not kept, so a non-empty `blocks` means there is audio.
      if (message->data.empty()) continue;
      buffered += message->data.size();
      blocks.push_back(std::move(message->data));
      // The new frame is counted before the test: a chunk of exactly kLiveAudioLimit bytes is
      // accepted, one byte more ends the session.
      if (buffered > kLiveAudioLimit) {
        blocks = {};
        auto written = co_await device->write(error_frame("Call translation chunk over 64 MiB"), false);
        (void)written;
        co_return;
      }
      continue;
    }
    auto frame = json::parse(message->data);
    const json::Object* object = frame ? frame->as_object() : nullptr;
    const json::Value* type = object != nullptr ? object->find("type") : nullptr;
    const std::string* kind = type != nullptr ? type->as_string() : nullptr;
    // Text that does not parse, is no object or has no text `type` is ignored, and the audio
    // buffered so far stays.
    if (kind == nullptr) continue;
    if (*kind == "end_session") {
      auto written = co_await device->write(type_frame("session_ended"), false);
      (void)written;
      co_return;
    }
    if (*kind != "end_chunk" || blocks.empty()) continue;
    records::CallTranslateChunk request;
    request.audio_data.reserve(buffered);
    for (const std::string& block : blocks) request.audio_data.insert(request.audio_data.end(), block.begin(), block.end());
    // Frees the separate blocks before the long model call, so the audio is not held twice
    // meanwhile. The reset also comes before the minimum test: a chunk that is too short is thrown
    // away, not put in front of the next one.
    blocks = {};
    buffered = 0;
    if (request.audio_data.size() < live::kMinChunkBytes) continue;
    request.target_lang = config.target_lang;
    request.source_lang = config.source_lang;
    request.mode = config.mode;
    request.speed = config.speed;
    const Result<json::Value> outcome = co_await process_chunk(std::move(request));
    if (!co_await answer_chunk(*device, outcome)) co_return;
  }
}

}  // namespace

asio::awaitable<void> call_translation_socket(std::shared_ptr<WebSocket> device) {
  try {
    co_await run_call(device);
  } catch (const std::exception&) {
    // A wait cut short as the runtime stops; the session is over either way.
  }
  // Placed after the try so that a normal return of run_call and a caught exception both close the
  // connection.
  device->drop();
}

}  // namespace kivo::http::api
