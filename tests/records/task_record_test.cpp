// The task record: its defaults, its required title, the array form's lengths, both
// written forms, and the list reader of the task store.
#include "records/task_record.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace kivo::records {
namespace {

using testing::check_value_cases;
using testing::parse_json;
using testing::ReadCase;

// Expected text when only the title is given: 20 keys in declaration order, with "normal" and
// "open" as the only non-empty defaults. A new or reordered field must be changed here and in the
// sorted constant below.
constexpr std::string_view kOnlyTitle =
    R"({"id":"","title":"x","description":"","priority":"normal","status":"open","assignee_id":"",)"
    R"("assignee_name":"","created_by":"","created_by_id":"","created_at":"","updated_at":"","due_hint":"",)"
    R"("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
    R"("requester_client_id":"","location_snapshot":"","assistance_type":""})";

// The same 20 fields with keys sorted alphabetically, as the value form writes them.
constexpr std::string_view kOnlyTitleValue =
    R"({"assignee_id":"","assignee_name":"","assistance_type":"","category":"","created_at":"","created_by":"",)"
    R"("created_by_id":"","description":"","due_hint":"","escalate_at":"","id":"","location_snapshot":"",)"
    R"("patient_id":"","priority":"normal","request_id":"","request_kind":"","requester_client_id":"",)"
    R"("status":"open","title":"x","updated_at":""})";

TEST(Task, OnlyTitleWrittenInBothForms) {
  auto task = read_task_value(parse_json(R"({"title":"x"})"));
  ASSERT_TRUE(task);
  EXPECT_EQ(task_to_json(*task), kOnlyTitle);
  EXPECT_EQ(json::write_compact(task_to_value(*task)), kOnlyTitleValue);
  // The appending overload must keep the "[" already in the string.
  std::string appended = "[";
  task_to_json(*task, appended);
  EXPECT_EQ(appended, "[" + std::string(kOnlyTitle));
  // Written text and the stored value read back as the same task.
  EXPECT_EQ(*read_task_value(parse_json(kOnlyTitle)), *task);
  // The value written here is an object with sorted keys, so reading must match fields by name and
  // not by position.
  EXPECT_EQ(*deserialize_task_seq(task_to_value(*task)), *task);
}

TEST(Task, ReadingCases) {
  // Holds 21 strings, one more than the task has fields. Each string is its own position, and the
  // last one is cut off further down to get a full array.
  const std::string strings21 = R"(["0","1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20"])";
  // A short array reports the position of the first element without a default. The id at 0 has one
  // and the title at 1 does not, so "[]" and a one-element array both report length 1, while two
  // elements are enough. With 21 elements the real count is reported.
  const ReadCase cases[] = {
      {"{}", "error: missing field `title`"},
      // Defaulted, not optional: null is refused.
      {R"({"title":"x","priority":null})", "error: invalid type: null, expected a string"},
      // Other spellings are unknown keys: the field keeps its default.
      {R"({"title":"x","assigneeId":"R-1","Title":"y"})", std::string(kOnlyTitle)},
      {R"(["T-1","x"])",
       R"({"id":"T-1","title":"x","description":"","priority":"normal","status":"open","assignee_id":"",)"
       R"("assignee_name":"","created_by":"","created_by_id":"","created_at":"","updated_at":"","due_hint":"",)"
       R"("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
       R"("requester_client_id":"","location_snapshot":"","assistance_type":""})"},
      {"[]", "error: invalid length 1, expected struct Task with 20 elements"},
      {R"(["T-1"])", "error: invalid length 1, expected struct Task with 20 elements"},
      {strings21, "error: invalid length 21, expected fewer elements in array"},
      {R"("task")", R"(error: invalid type: string "task", expected struct Task)"},
  };
  check_value_cases([](const json::Value& v) { return read_task_value(v); }, cases);

  // All 20 elements fill the fields in declaration order.
  auto full = read_task_value(parse_json(strings21.substr(0, strings21.rfind(',')) + "]"));
  // Cutting at the last comma removes "20" and the closing bracket, which is then put back,
  // leaving "0" to "19".
  ASSERT_TRUE(full);
  // Each value equals its field's position, so two swapped fields would show up as swapped
  // numbers.
  EXPECT_EQ(task_to_json(*full), R"({"id":"0","title":"1","description":"2","priority":"3","status":"4","assignee_id":"5",)"
       R"("assignee_name":"6","created_by":"7","created_by_id":"8","created_at":"9","updated_at":"10","due_hint":"11",)"
       R"("category":"12","escalate_at":"13","request_kind":"14","request_id":"15","patient_id":"16",)"
       R"("requester_client_id":"17","location_snapshot":"18","assistance_type":"19"})");
}

TEST(Task, StoreListAndArgument) {
  // Object and array elements may share one list, and order is kept.
  EXPECT_EQ(tasks_from_value(parse_json(R"([{"title":"a"},["T-2","b"]])"))->at(1).title, "b");
  EXPECT_TRUE(tasks_from_value(parse_json("[]"))->empty());
  // The valid first task does not save the list: the second has no title, so the whole read fails.
  EXPECT_EQ(tasks_from_value(parse_json(R"([{"title":"a"},{"id":"T-2"}])")).error(), "missing field `title`");
  EXPECT_EQ(tasks_from_value(parse_json(R"({"title":"a"})")).error(), "invalid type: map, expected a sequence");
  // The generic reader is given the argument name as well as the command name, and both appear in
  // the message. The argument exists but holds a string, so the type error names the struct.
  EXPECT_EQ(parse_record_arg<Task>("create_task", "task", parse_json(R"({"task":"x"})")).error(),
            R"(invalid args `task` for command `create_task`: invalid type: string "x", expected struct Task)");
}

}  // namespace
}  // namespace kivo::records
