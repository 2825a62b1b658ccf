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

constexpr std::string_view kOnlyTitle =
    R"({"id":"","title":"x","description":"","priority":"normal","status":"open","assignee_id":"",)"
    R"("assignee_name":"","created_by":"","created_by_id":"","created_at":"","updated_at":"","due_hint":"",)"
    R"("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
    R"("requester_client_id":"","location_snapshot":"","assistance_type":""})";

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
  std::string appended = "[";
  task_to_json(*task, appended);
  EXPECT_EQ(appended, "[" + std::string(kOnlyTitle));
  // Written text and the stored value read back as the same task.
  EXPECT_EQ(*read_task_value(parse_json(kOnlyTitle)), *task);
  EXPECT_EQ(*deserialize_task_seq(task_to_value(*task)), *task);
}

TEST(Task, ReadingCases) {
  const std::string strings21 = R"(["0","1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20"])";
  const ReadCase cases[] = {
      {"{}", "error: missing field `title`"},
      {R"({"id":"T-1","description":"d","priority":"low"})", "error: missing field `title`"},
      {R"({"title":""})", R"("title":"",)", true},
      {R"({"title":"x","priority":""})", R"("priority":"","status":"open",)", true},
      {R"({"title":"x","priority":null})", "error: invalid type: null, expected a string"},
      {R"({"title":"x","priority":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"title":"x","assignee_id":null})", "error: invalid type: null, expected a string"},
      {R"({"title":"x","status":["open"]})", "error: invalid type: sequence, expected a string"},
      // Other spellings are unknown keys: the field keeps its default.
      {R"({"title":"x","assigneeId":"R-1","Title":"y"})", std::string(kOnlyTitle)},
      {R"({"title":"first","title":"second"})", R"("title":"second",)", true},
      {R"(["T-1","x"])", R"({"id":"T-1","title":"x","description":"","priority":"normal","status":"open",)", true},
      {R"(["T-1","x","d","low"])", R"("priority":"low","status":"open",)", true},
      {"[]", "error: invalid length 1, expected struct Task with 20 elements"},
      {R"(["T-1"])", "error: invalid length 1, expected struct Task with 20 elements"},
      {R"(["T-1","x",3])", "error: invalid type: integer `3`, expected a string"},
      {strings21, "error: invalid length 21, expected fewer elements in array"},
      {R"("task")", R"(error: invalid type: string "task", expected struct Task)"},
      {"null", "error: invalid type: null, expected struct Task"},
  };
  check_value_cases([](const json::Value& v) { return read_task_value(v); }, cases);

  // All 20 elements fill the fields in declaration order.
  auto full = read_task_value(parse_json(strings21.substr(0, strings21.rfind(',')) + "]"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "0");
  EXPECT_EQ(full->status, "4");
  EXPECT_EQ(full->request_kind, "14");
  EXPECT_EQ(full->assistance_type, "19");
}

TEST(Task, StoreListAndArgument) {
  EXPECT_EQ(tasks_from_value(parse_json(R"([{"title":"a"},["T-2","b"]])"))->at(1).title, "b");
  EXPECT_TRUE(tasks_from_value(parse_json("[]"))->empty());
  EXPECT_EQ(tasks_from_value(parse_json(R"([{"title":"a"},{"id":"T-2"}])")).error(), "missing field `title`");
  EXPECT_EQ(tasks_from_value(parse_json(R"({"title":"a"})")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(parse_record_arg<Task>("create_task", "task", parse_json(R"({"task":"x"})")).error(),
            R"(invalid args `task` for command `create_task`: invalid type: string "x", expected struct Task)");
}

}  // namespace
}  // namespace kivo::records
