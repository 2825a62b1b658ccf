// The roster member and the ward layout: defaults (roster) and all-required fields (ward),
// the count in their short-array errors, the request bodies read through the path layer,
// the stored lists, the command arguments and both written forms.
#include <gtest/gtest.h>

#include "record_cases.hpp"
#include "records/roster_member.hpp"
#include "records/ward_config.hpp"

namespace kivo::records {
namespace {

using testing::check_text_cases;
using testing::check_value_cases;
using testing::parse_json;
using testing::ReadCase;

// Expected text when only the name is given. Role and status default to "responder" and
// "available"; the other absent fields come out as empty strings or an empty list. Keys stand in
// the order the array form uses, so this constant also pins the text writer's order.
constexpr std::string_view kOnlyName =
    R"({"id":"","name":"Bo","role":"responder","skills":[],"status":"available","assigned_task":"",)"
    R"("joined_at":"","notes":"","avatar_url":""})";

TEST(RosterMember, ReadingCases) {
  // In the array form, the count in a short-array error is the position of the first element that
  // has no default, not the array's length. The id at position 0 can be defaulted and the name at
  // position 1 cannot, so both "[]" and a one-element array report length 1. Two elements are
  // enough, and the rest take defaults. Ten elements are one too many and are reported with their
  // real count. Unknown keys such as "avatarUrl" are ignored, so their values never reach the
  // result.
  const ReadCase cases[] = {
      {R"({"name":"Bo"})", std::string(kOnlyName)},
      {"{}", "error: missing field `name`"},
      {R"({"Name":"Bo","full_name":"Bo"})", "error: missing field `name`"},
      // Defaulted, not optional: null is refused.
      {R"({"name":"Bo","role":null})", "error: invalid type: null, expected a string"},
      {R"({"name":"Bo","avatarUrl":"/x","joinedAt":"t"})", std::string(kOnlyName)},
      {R"({"name":"Bo","skills":["a",2]})", "error: invalid type: integer `2`, expected a string"},
      {"[]", "error: invalid length 1, expected struct RosterMember with 9 elements"},
      {R"(["R-1"])", "error: invalid length 1, expected struct RosterMember with 9 elements"},
      {R"(["","Bo"])", std::string(kOnlyName)},
      {R"(["R-1","Bo","lead",["x"],"busy","T-1","t","n","/a"])",
       R"({"id":"R-1","name":"Bo","role":"lead","skills":["x"],"status":"busy","assigned_task":"T-1","joined_at":"t",)"
       R"("notes":"n","avatar_url":"/a"})"},
      {R"(["","Bo","",[],"","","","","",""])", "error: invalid length 10, expected fewer elements in array"},
      {"7", "error: invalid type: integer `7`, expected struct RosterMember"},
  };
  check_value_cases([](const json::Value& v) { return read_roster_member_value(v); }, cases);
}

TEST(RosterMember, BodiesArgumentsListsAndValueForm) {
  // Text bodies add a position, and for nested values a path, to the messages of the value reader.
  // Repeating the unknown key "x" is accepted, while repeating `name` fails at column 19, the
  // closing quote of the second key. The ten-element array also fails differently here: reading
  // ends after the ninth element, so the tenth, starting at column 31, counts as trailing
  // characters rather than as a wrong length.
  const ReadCase bodies[] = {
      {R"({"name":"Bo","x":1,"x":2})", std::string(kOnlyName)},
      {R"({"name":"Bo","name":"Bo"})", "error: duplicate field `name` at line 1 column 19"},
      {R"({"name":"Bo","skills":["a",2]})", "error: skills[1]: invalid type: integer `2`, expected a string at line 1 column 28"},
      {R"(["","Bo","",[],"","","","","",""])", "error: trailing characters at line 1 column 31"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
  };
  check_text_cases([](std::string_view body) { return read_roster_member(body); }, bodies);

  // The argument is found under `member`, so the error comes from the record inside it, prefixed
  // with the argument and command names.
  EXPECT_EQ(parse_roster_member_arg("add_roster_member", parse_json(R"({"member":{"role":"lead"}})")).error(),
            "invalid args `member` for command `add_roster_member`: missing field `name`");
  // Arguments accept the array form too. The role is the third element, so a two-element array
  // leaves it at its default.
  EXPECT_EQ(parse_roster_member_arg("update_roster_member", parse_json(R"({"member":["","Bo"]})"))->role, "responder");

  // Elements of one list may mix the object and array forms.
  EXPECT_EQ(roster_members_from_value(parse_json(R"([{"name":"a"},["","b"]])"))->at(1).name, "b");
  // One bad element fails the whole list, even though the first is valid, and the message carries
  // no index.
  EXPECT_EQ(roster_members_from_value(parse_json(R"([{"name":"a"},{}])")).error(), "missing field `name`");

  auto member = read_roster_member_value(parse_json(R"({"name":"Bo"})"));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(member);
  EXPECT_EQ(roster_member_to_json(*member), kOnlyName);
  // The value form writes its keys alphabetically, unlike the text writer checked just above, so
  // the two outputs can't be compared as strings.
  EXPECT_EQ(json::write_compact(roster_member_to_value(*member)),
            R"({"assigned_task":"","avatar_url":"","id":"","joined_at":"","name":"Bo","notes":"","role":"responder",)"
            R"("skills":[],"status":"available"})");
}

TEST(WardConfig, ReadingCases) {
  // No ward field has a default, so leaving out any one of the four is an error. The first missing
  // position therefore equals the array's length: "[]" reports 0, one element reports 1 and three
  // report 3, where the roster member reports 1 for an empty array.
  const ReadCase cases[] = {
      {R"({"id":"w","name":"n","columns":4,"rooms":[]})", R"({"id":"w","name":"n","columns":4,"rooms":[]})"},
      {R"({"id":"w","name":"n","rooms":[]})", "error: missing field `columns`"},
      {R"({"id":"w","columns":4})", "error: missing field `name`"},
      {R"({"id":"w","name":"n","columns":4})", "error: missing field `rooms`"},
      {R"({"name":"n","columns":4,"rooms":[]})", "error: missing field `id`"},
      // `columns` is 32-bit: the first integer past that range is refused.
      {R"({"id":"w","name":"n","columns":-2147483648,"rooms":[]})", R"({"id":"w","name":"n","columns":-2147483648,"rooms":[]})"},
      {R"({"id":"w","name":"n","columns":2147483648,"rooms":[]})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"w","name":"n","columns":4,"rooms":["1",12]})", "error: invalid type: integer `12`, expected a string"},
      {R"(["w","n",4,["1"]])", R"({"id":"w","name":"n","columns":4,"rooms":["1"]})"},
      {"[]", "error: invalid length 0, expected struct WardConfig with 4 elements"},
      {R"(["w"])", "error: invalid length 1, expected struct WardConfig with 4 elements"},
      {R"(["w","n",4])", "error: invalid length 3, expected struct WardConfig with 4 elements"},
      {R"(["w","n",4,[],1])", "error: invalid length 5, expected fewer elements in array"},
      {"7", "error: invalid type: integer `7`, expected struct WardConfig"},
  };
  check_value_cases([](const json::Value& v) { return read_ward_config_value(v); }, cases);
}

TEST(WardConfig, BodiesArgumentsListsAndWriters) {
  // Columns point at where reading stopped: 51 is the closing quote of the second `rooms`, 47 is
  // the bad array element, 34 is the last digit of 4.0 and 33 is the closing brace, where the
  // missing field becomes known. A whole number written as 4.0 is still refused as an integer.
  const ReadCase bodies[] = {
      {R"({"id":"w","name":"n","columns":4,"rooms":[],"rooms":[]})", "error: duplicate field `rooms` at line 1 column 51"},
      {R"({"id":"w","name":"n","columns":4,"rooms":["a",1]})", "error: rooms[1]: invalid type: integer `1`, expected a string at line 1 column 47"},
      {R"({"id":"w","name":"n","columns":4.0,"rooms":[]})", "error: columns: invalid type: floating point `4.0`, expected i32 at line 1 column 34"},
      {R"({"id":"w","name":"n","columns":4})", "error: missing field `rooms` at line 1 column 33"},
  };
  check_text_cases([](std::string_view body) { return read_ward_config(body); }, bodies);

  // A null list is a type error, not a missing field and not an empty list.
  EXPECT_EQ(parse_ward_config_arg("save_ward_config", parse_json(R"({"config":{"id":"w","name":"n","columns":4,"rooms":null}})")).error(),
            "invalid args `config` for command `save_ward_config`: invalid type: null, expected a sequence");

  // An empty list is a valid result, not an error.
  EXPECT_TRUE(ward_configs_from_value(parse_json("[]"))->empty());
  EXPECT_EQ(ward_configs_from_value(parse_json(R"({"id":"w"})")).error(), "invalid type: map, expected a sequence");
  // The first ward is complete, but the second lacks `rooms`, so no list is returned.
  EXPECT_EQ(ward_configs_from_value(parse_json(R"([["a","A",2,["1"]],{"id":"b","name":"B","columns":1}])")).error(),
            "missing field `rooms`");
  // Both wards have the id "a". The list reader keeps both in their input order and does not check
  // ids for uniqueness.
  auto wards = ward_configs_from_value(parse_json(R"([["a","A",2,["1"]],{"id":"a","name":"B","columns":1,"rooms":[]}])"));
  ASSERT_TRUE(wards);
  EXPECT_EQ(wards->size(), 2u);
  EXPECT_EQ((*wards)[1].name, "B");

  // The quotes in the name make every writer below prove its escaping.
  WardConfig ward{"ward-1", "Ward \"A\"", 3, {"1", "2"}};
  const std::string text = R"({"id":"ward-1","name":"Ward \"A\"","columns":3,"rooms":["1","2"]})";
  EXPECT_EQ(ward_config_to_json(ward), text);
  EXPECT_EQ(*write_ward_config_reply(ward), text);
  // Starting from "[" shows that this overload appends to the string and keeps what it already
  // holds.
  std::string appended = "[";
  ward_config_to_json(ward, appended);
  EXPECT_EQ(appended, "[" + text);
  EXPECT_EQ(json::write_compact(ward_config_to_value(ward)), R"({"columns":3,"id":"ward-1","name":"Ward \"A\"","rooms":["1","2"]})");
  // Reading the written text back must give an equal ward, including the escaped name and the
  // order of the rooms.
  EXPECT_EQ(*read_ward_config(text), ward);
}

}  // namespace
}  // namespace kivo::records
