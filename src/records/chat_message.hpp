// One message of the site chat that every joined device shares: the `msg` argument of
// send_chat, each entry of `_chat.json`, the message of the chat events. The chat
// operations give it its id and time; the reader takes any texts and keeps the values of
// `reactions` and `translations` as they came, whatever their kind.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "platform/result.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"

namespace kivo::records {

struct ChatMessage {
  std::string id;  // "MSG-..." once the chat operations have stored it
  std::string sender_name;
  std::string sender_role;
  std::string message;
  std::string target_name;  // empty: to everyone
  std::string timestamp;
  json::Object reactions;     // per reaction emoji, the names of those who reacted
  json::Object translations;  // per language code, the translated message
  std::string attachment_url;
  std::string attachment_name;
  std::string reply_to;  // id of the message this one answers
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

template <>
struct Record<ChatMessage> {
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = std::tuple{
      defaulted("id", &ChatMessage::id),
      required("sender_name", &ChatMessage::sender_name),
      required("sender_role", &ChatMessage::sender_role),
      required("message", &ChatMessage::message),
      defaulted("target_name", &ChatMessage::target_name),
      defaulted("timestamp", &ChatMessage::timestamp),
      defaulted("reactions", &ChatMessage::reactions),
      defaulted("translations", &ChatMessage::translations),
      defaulted("attachment_url", &ChatMessage::attachment_url).also_as("attachment"),
      defaulted("attachment_name", &ChatMessage::attachment_name),
      defaulted("reply_to", &ChatMessage::reply_to).also_as("replyTo"),
  };
};

// The object form alone: exact keys plus `replyTo` and `attachment`; a field given under
// both of its keys is refused as a duplicate of the main key.
Result<ChatMessage> read_chat_message(const json::Object& object);
// An object or an array (the `msg` argument of send_chat); the value stays with the caller.
Result<ChatMessage> read_chat_message_value(const json::Value& value);

// Compact, the 11 keys in declaration order under their main keys (the reply of send_chat).
std::string chat_message_to_json(const ChatMessage& message);
// The object value with sorted keys, as the chat store and the chat events hold it.
json::Value chat_message_to_value(const ChatMessage& message);

// Whether the message can be appended to the chat store and read back: the store's array
// and the message take two of the reader's 127 levels and each map a third, so a value
// kept in `reactions` or `translations` may nest at most kChatValueLevels deep. A message
// read straight from a request body sits one level higher and can carry one level more, so
// the chat operations check before they store; otherwise one such message would make the
// whole chat history unreadable. Gives the reason when it cannot.
inline constexpr int kChatValueLevels = json::TextReader::kDepthBudget - 1 - 3;
Status check_chat_message_storable(const ChatMessage& message);

}  // namespace kivo::records
