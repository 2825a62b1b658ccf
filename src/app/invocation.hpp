// One call of a desktop command as the command bridge hands it over: the name, the payload
// (a JSON value of named arguments, or raw bytes) and the channel for its one reply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "json/json_value.hpp"

namespace kivo::app {

// JSON text rendered already, e.g. a record written in its declared field order.
struct JsonText {
  std::string text;
};

// What a command answers with: a JSON value (written with its keys in sorted order) or text.
using ReplyValue = std::variant<json::Value, JsonText>;

// Compact JSON text of the value.
std::string render_reply(const ReplyValue& value);

// Accepts exactly one reply: the first resolve or reject is delivered, later ones are
// dropped. Copies share the one reply, so the bridge can keep a copy while the invocation
// travels to a task. Any thread.
class ReplyChannel {
 public:
  // Receives ok and the JSON text of the success value, or not ok and that of the rejection.
  using Sink = std::function<void(bool ok, std::string json)>;

  explicit ReplyChannel(Sink sink);

  void resolve(const ReplyValue& value);
  // Rejects with the text as a JSON string, as every rejection of this program is.
  void reject(std::string_view text);
  bool sent() const { return state_->sent.load(); }

 private:
  struct State {
    Sink sink;
    std::atomic<bool> sent{false};
  };
  void send(bool ok, std::string json);
  std::shared_ptr<State> state_;
};

struct Payload {
  bool is_bytes = false;
  json::Value arguments;  // when !is_bytes: normally an object; any other value has no keys
  std::string bytes;      // when is_bytes
};

struct Invocation {
  std::string name;
  Payload payload;
  ReplyChannel reply;
};

}  // namespace kivo::app
