/*
 * Turns command results and error texts into JSON and passes them to the sink, with one state
 * shared by all copies of a channel.
 */
#include "app/invocation.hpp"

#include "json/json_write.hpp"

namespace kivo::app {

std::string render_reply(const ReplyValue& value) {
  if (const auto* text = std::get_if<JsonText>(&value)) return text->text;
  return json::write_compact(std::get<json::Value>(value));
}

ReplyChannel::ReplyChannel(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void ReplyChannel::resolve(const ReplyValue& value) { send(true, render_reply(value)); }

void ReplyChannel::reject(std::string_view text) {
  std::string json;
  json::write_string(text, json);
  send(false, std::move(json));
}

void ReplyChannel::send(bool ok, std::string json) {
  // exchange() returns the old value, so only the first caller sees false and goes on, even when
  // two threads answer together.
  if (state_->sent.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(json));
}

}  // namespace kivo::app
