// The chat message with its two alternative keys and two maps, and the alert, emergency and
// announcement bodies with their required fields out of declaration order.
#include "records/chat_message.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "records/alert_requests.hpp"

namespace kivo::records {
namespace {

using testing::check_value_cases;
using testing::parse_json;
using testing::ReadCase;

// Text written for a message given only its three required fields: the other eight appear with
// their defaults, as empty texts or empty maps. The key order is also the order of the positions
// in the array form, so a change of field order affects both.
constexpr std::string_view kMinimal =
    R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
    R"("reactions":{},"translations":{},"attachment_url":"","attachment_name":"","reply_to":""})";

// Each case pairs an input with the text of the message written again, or with "error: " and the
// message of the failure. Unknown keys are ignored and key names are matched exactly, so
// `ReplyTo`, `attachmentUrl` and `senderName` leave the minimal result unchanged.
TEST(ChatMessage, ReadingCases) {
  // Map keys come out sorted by their bytes, not in input order: "a" (0x61) precedes the heart
  // (starting 0xE2), which precedes the thumb (starting 0xF0). For arrays, too many elements are
  // reported with the full length: twelve given for eleven fields yields "invalid length 12".
  const ReadCase cases[] = {
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi"})", std::string(kMinimal)},
      // The alternative keys fill the fields of their main keys; both at once are one too many.
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","replyTo":"MSG-1","attachment":"/a/b"})",
       R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{},"translations":{},"attachment_url":"/a/b","attachment_name":"","reply_to":"MSG-1"})"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","replyTo":"a","reply_to":"b"})",
       "error: duplicate field `reply_to`"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","attachment":"a","attachment_url":"a"})",
       "error: duplicate field `attachment_url`"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","ReplyTo":"a","attachmentUrl":"b","senderName":"c"})",
       std::string(kMinimal)},
      // Required fields are checked in declaration order, not key order.
      {R"({"sender_name":"Ana"})", "error: missing field `sender_role`"},
      {R"({"message":"hi","sender_role":"medic"})", "error: missing field `sender_name`"},
      // The maps are defaulted, not optional, and keep any value.
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","reactions":null})",
       "error: invalid type: null, expected a map"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","reactions":{"👍":["Bo"],"❤":3,"a":null}})",
       R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{"a":null,"❤":3,"👍":["Bo"]},"translations":{},"attachment_url":"","attachment_name":"","reply_to":""})"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","translations":{"fr":"salut","es":"hola"}})",
       R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{},"translations":{"es":"hola","fr":"salut"},"attachment_url":"","attachment_name":"","reply_to":""})"},
      {R"({"sender_name":"Ana","sender_role":"medic","message":"hi","translations":{"fr":1}})",
       R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{},"translations":{"fr":1},"attachment_url":"","attachment_name":"","reply_to":""})"},
      {R"(["MSG-1","Ana","medic","hi"])",
       R"({"id":"MSG-1","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{},"translations":{},"attachment_url":"","attachment_name":"","reply_to":""})"},
      {R"(["MSG-1","Ana","medic","hi","Bo","t",{"x":1},{"es":"hola"},"/a","a.png","MSG-0"])",
       R"({"id":"MSG-1","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"Bo","timestamp":"t",)"
       R"("reactions":{"x":1},"translations":{"es":"hola"},"attachment_url":"/a","attachment_name":"a.png","reply_to":"MSG-0"})"},
      // n is the position of the first required field that is missing: the id before it is defaulted.
      {"[]", "error: invalid length 1, expected struct ChatMessage with 11 elements"},
      {R"(["MSG-1"])", "error: invalid length 1, expected struct ChatMessage with 11 elements"},
      {R"(["MSG-1","Ana"])", "error: invalid length 2, expected struct ChatMessage with 11 elements"},
      {R"(["MSG-1","Ana","medic"])", "error: invalid length 3, expected struct ChatMessage with 11 elements"},
      {R"(["","a","r","m","","",{},{},"","","",""])", "error: invalid length 12, expected fewer elements in array"},
      {R"("hello")", R"(error: invalid type: string "hello", expected struct ChatMessage)"},
  };
  // The reader gets an already parsed value, so the expected errors carry no line or column,
  // unlike those of readers that work on text.
  check_value_cases([](const json::Value& v) { return read_chat_message_value(v); }, cases);
}

TEST(ChatMessage, ObjectReaderAndValueForm) {
  // The input uses the alternative key `replyTo`, so the assertions below also show that the
  // spelling is not remembered: both written forms say `reply_to`.
  json::Value v = parse_json(R"({"replyTo":"MSG-0","sender_name":"Ana","sender_role":"medic","message":"hi"})");
  auto message = read_chat_message(*v.as_object());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->reply_to, "MSG-0");
  // The reader for an object and the reader for any value must agree on the same input; the second
  // adds the array form and the type errors for other values.
  EXPECT_EQ(*read_chat_message_value(v), *message);
  // The value form lists its keys alphabetically, starting with `attachment_name`, whereas the
  // direct text further down keeps declaration order, starting with `id`. The two texts therefore
  // differ although they hold the same message.
  EXPECT_EQ(json::write_compact(chat_message_to_value(*message)),
            R"({"attachment_name":"","attachment_url":"","id":"","message":"hi","reactions":{},"reply_to":"MSG-0",)"
            R"("sender_name":"Ana","sender_role":"medic","target_name":"","timestamp":"","translations":{}})");
  // The direct text names the field by its main key only.
  EXPECT_EQ(chat_message_to_json(*message), R"({"id":"","sender_name":"Ana","sender_role":"medic","message":"hi","target_name":"","timestamp":"",)"
       R"("reactions":{},"translations":{},"attachment_url":"","attachment_name":"","reply_to":"MSG-0"})");
  // The id comes first but is defaulted, so an empty object fails at `sender_name`, the first
  // required field.
  EXPECT_EQ(read_chat_message(json::Object()).error(), "missing field `sender_name`");
}

// {"a": ... {"a": {}} ...} with `levels` objects.
json::Value nest(int levels) {
  // The innermost object counts as the first level: nest(1) is {} and nest(3) is {"a":{"a":{}}}.
  // The loop starts at 1 for that reason, and each round wraps the previous value in one more
  // object.
  json::Value v = json::Object();
  for (int i = 1; i < levels; ++i) v = json::Object::from_members({{"a", std::move(v)}});
  return v;
}

// A message whose kept value nests as deep as a request body allows reads fine, but as an
// entry of the chat store it would make the whole store unreadable; the check says so.
TEST(ChatMessage, StorableOnlyWhenTheStoreReadsBack) {
  // Does what storing does to the depth: the message becomes an entry of an array, is written as
  // text and parsed again. A value kept in one of its maps then lies under three containers: the
  // array, the message object and the map.
  auto stored_reads_back = [](const ChatMessage& m) {
    json::Array store{chat_message_to_value(m)};
    return json::parse(json::write_pretty(json::Value(std::move(store)))).has_value();
  };
  ChatMessage m;
  m.sender_name = "a";
  m.sender_role = "r";
  m.message = "m";
  // This is the deepest value the check accepts. With the 124 levels named in the error below, it
  // reaches 124 + 3 = 127 levels inside the store.
  m.translations.set("es", nest(kChatValueLevels));
  // The check and the real write and parse are asserted side by side, so that the constant cannot
  // drift away from what the parser accepts.
  EXPECT_TRUE(check_chat_message_storable(m));
  EXPECT_TRUE(stored_reads_back(m));

  // The body text with one level more still reads as a message (it sits one level higher).
  json::Value body = parse_json(R"({"sender_name":"a","sender_role":"r","message":"m"})");
  // The other map is used this time, which shows that the check covers `reactions` as well as
  // `translations` and names the field at fault.
  json::Object reactions;
  // In the body there is no array around the message, so the value lies under two containers: 125
  // + 2 = 127 levels, which still parses. In the store the same value reaches 125 + 3 = 128 and
  // does not.
  reactions.set("x", nest(kChatValueLevels + 1));
  body.as_object()->set("reactions", json::Value(std::move(reactions)));
  // Going through text is essential here: a value built in memory would not meet the parser's
  // depth limit, and the test would not show that such a body can arrive.
  auto deep = read_record_from_text<ChatMessage>(json::write_compact(body));
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_FALSE(stored_reads_back(*deep));
  EXPECT_EQ(check_chat_message_storable(*deep).error(),
            "a value of `reactions` nests deeper than 124 levels, more than the chat store can hold");
}

// The three bodies share a reader style but not their required fields. An alert needs ward, bed,
// categories and sender_name; an emergency needs the same four; an announcement needs message and
// sender_name.
TEST(AlertRequests, ReadingCases) {
  // The defaulted `categories_text` sits at position 3, between required fields. Arrays of three
  // and of four elements therefore both report length 4, the position of the missing
  // `sender_name`. An empty `categories` list counts as present, and the unknown `lang` is
  // dropped.
  const ReadCase alerts[] = {
      {R"({"ward":"w","bed":"3","categories":[],"sender_name":"Ana","lang":"es"})",
       R"({"ward":"w","bed":"3","categories":[],"categories_text":"","sender_name":"Ana","notes":""})"},
      {"{}", "error: missing field `ward`"},
      {R"({"ward":"w","bed":"3","categories":["pain"]})", "error: missing field `sender_name`"},
      {R"({"ward":"w","sender_name":"Ana"})", "error: missing field `bed`"},
      {R"(["w","3",["pain"]])", "error: invalid length 4, expected struct AlertRequest with 6 elements"},
      {R"(["w","3",["pain"],"Pain"])", "error: invalid length 4, expected struct AlertRequest with 6 elements"},
      {R"(["w","3"])", "error: invalid length 2, expected struct AlertRequest with 6 elements"},
      {R"(["w","3",[],"","Ana"])",
       R"({"ward":"w","bed":"3","categories":[],"categories_text":"","sender_name":"Ana","notes":""})"},
      {R"(["w","3",[],"","Ana","","x"])", "error: invalid length 7, expected fewer elements in array"},
      {"7", "error: invalid type: integer `7`, expected struct AlertRequest"},
  };
  check_value_cases([](const json::Value& v) { return alert_request_from_value(v); }, alerts);

  // The first six fields match those of the alert, and the four after them are all defaulted, even
  // `message`. Elements are read in order, so a text in place of the categories is reported as a
  // type error before the missing `sender_name` is noticed.
  const ReadCase emergencies[] = {
      {R"({"ward":"w","bed":"3","categories":[],"sender_name":"Ana"})",
       R"({"ward":"w","bed":"3","categories":[],"categories_text":"","sender_name":"Ana","notes":"","sound":"",)"
       R"("audio_base64":"","message":"","translations":{}})"},
      {R"({"ward":"w","bed":"3","categories":[],"message":"Fire"})", "error: missing field `sender_name`"},
      {R"({"ward":"w","bed":"3","categories":[],"sender_name":"Ana","translations":{"es":1}})",
       R"({"ward":"w","bed":"3","categories":[],"categories_text":"","sender_name":"Ana","notes":"","sound":"",)"
       R"("audio_base64":"","message":"","translations":{"es":1}})"},
      {R"(["w","3",["pain"],"Pain","Ana","n","siren","AAA=","Fire",{"es":"Fuego"}])",
       R"({"ward":"w","bed":"3","categories":["pain"],"categories_text":"Pain","sender_name":"Ana","notes":"n",)"
       R"("sound":"siren","audio_base64":"AAA=","message":"Fire","translations":{"es":"Fuego"}})"},
      {R"(["w","3","pain"])", R"(error: invalid type: string "pain", expected a sequence)"},
      {R"(["w","3",[]])", "error: invalid length 4, expected struct EmergencyRequest with 10 elements"},
      {R"("x")", R"(error: invalid type: string "x", expected struct EmergencyRequest)"},
  };
  check_value_cases([](const json::Value& v) { return emergency_request_from_value(v); }, emergencies);

  // Both required fields come first here, so an empty array reports length 0 and two elements are
  // enough. A null is not taken as absent: `sound` is defaulted when its key is missing but
  // rejects null.
  const ReadCase announcements[] = {
      {R"(["Hello","Ana"])",
       R"({"message":"Hello","sender_name":"Ana","sound":"","audio_base64":"","translations":{}})"},
      {R"({"sender_name":"Ana"})", "error: missing field `message`"},
      {R"({"message":"Hello"})", "error: missing field `sender_name`"},
      {"[]", "error: invalid length 0, expected struct AnnouncementRequest with 5 elements"},
      {R"(["Hello","Ana","","",{},1])", "error: invalid length 6, expected fewer elements in array"},
      {R"({"message":"Hello","sender_name":"Ana","sound":null})", "error: invalid type: null, expected a string"},
      {R"(["Hello","Ana","bell","AAA=",{"es":"Hola"}])",
       R"({"message":"Hello","sender_name":"Ana","sound":"bell","audio_base64":"AAA=","translations":{"es":"Hola"}})"},
      {"true", "error: invalid type: boolean `true`, expected struct AnnouncementRequest"},
  };
  check_value_cases([](const json::Value& v) { return announcement_request_from_value(v); }, announcements);
}

TEST(AlertRequests, ObjectReadersAndArguments) {
  // One object serves all three readers. It holds what the alert and the emergency require, but
  // has no `message`, so only the announcement reader refuses it.
  json::Value v = parse_json(R"({"ward":"w","bed":"3","categories":["a"],"sender_name":"Ana","notes":"n"})");
  EXPECT_EQ(read_alert_request(*v.as_object())->notes, "n");
  EXPECT_EQ(read_emergency_request(*v.as_object())->categories, std::vector<std::string>{"a"});
  EXPECT_EQ(read_announcement_request(*v.as_object()).error(), "missing field `message`");
  // The argument is looked up by its key in the object of arguments, then read as the record. A
  // failure puts the argument and command names in front of the reader's own message, which stays
  // unchanged after the second colon.
  EXPECT_EQ(parse_record_arg<AlertRequest>("mesh_alert", "req", parse_json(R"({"req":"x"})")).error(),
            R"(invalid args `req` for command `mesh_alert`: invalid type: string "x", expected struct AlertRequest)");
  EXPECT_EQ(parse_record_arg<ChatMessage>("send_chat", "msg", parse_json(R"({"msg":1})")).error(),
            "invalid args `msg` for command `send_chat`: invalid type: integer `1`, expected struct ChatMessage");
}

}  // namespace
}  // namespace kivo::records
