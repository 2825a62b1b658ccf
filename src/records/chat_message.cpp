/*
 * Turns chat messages into JSON and back through the record engine, and tells whether one fits the
 * chat store. Neither reader runs the depth check on what it read, so check_chat_message_storable
 * is a separate call that has to come before the message is stored.
 */
#include "records/chat_message.hpp"

#include "records/record_engine.hpp"
#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

namespace {

// Whether the arrays and objects of `value`, itself included, are at most `levels` deep.
// Recurses at most `levels` times, however deep the value.
bool nests_within(const json::Value& value, int levels) {
  if (const json::Object* object = value.as_object()) {
    // Tested only for containers, so a scalar passes even with 0 levels left. With `levels` 1,
    // `[1]` passes, while `[[1]]` fails at the inner array, which arrives with 0.
    if (levels < 1) return false;
    for (const auto& member : *object) {
      if (!nests_within(member.second, levels - 1)) return false;
    }
  } else if (const json::Array* items = value.as_array()) {
    if (levels < 1) return false;
    for (const auto& item : *items) {
      if (!nests_within(item, levels - 1)) return false;
    }
  }
  return true;
}

Status check_map(const json::Object& map, std::string_view key) {
  for (const auto& member : map) {
    // Each value gets the full allowance; the map's own level is already taken off in
    // kChatValueLevels.
    if (!nests_within(member.second, kChatValueLevels)) {
      return fail("a value of `" + std::string(key) + "` nests deeper than " + std::to_string(kChatValueLevels) +
                  " levels, more than the chat store can hold");
    }
  }
  return {};
}

}  // namespace

Result<ChatMessage> read_chat_message(const json::Object& object) {
  return with_message(read_record_from_object<ChatMessage>(object));
}

Result<ChatMessage> read_chat_message_value(const json::Value& value) {
  return with_message(read_record_from_value<ChatMessage>(value));
}

std::string chat_message_to_json(const ChatMessage& message) { return record_to_json(message); }
json::Value chat_message_to_value(const ChatMessage& message) { return record_to_value(message); }

Status check_chat_message_storable(const ChatMessage& message) {
  // When both maps are too deep, the reason names `reactions`.
  if (auto s = check_map(message.reactions, "reactions"); !s) return s;
  return check_map(message.translations, "translations");
}

}  // namespace kivo::records
