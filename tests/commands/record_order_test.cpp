// The stable list orders: ties keep the caller's order, odd values sort as documented.
#include "commands/record_order.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "patient_test_env.hpp"

namespace kivo::commands {
namespace {

using testing::parse;
using testing::text_of;

// Parses each text in the order given, which matters because the tests tell ties apart by input
// position.
std::vector<json::Value> values(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> out;
  for (auto text : texts) out.push_back(parse(text));
  return out;
}

// Reduces sorted items to their "n" labels so that an order can be compared as a plain list. An
// item without that member, such as the array in the admission test, shows up as "<absent>".
std::vector<std::string> names(const std::vector<json::Value>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(text_of(item, "n"));
  return out;
}

TEST(PatientOrder, NewestAdmissionFirstAndAbsentLast) {
  auto patients = values({
      R"({"n":"none1"})",
      R"({"n":"nine","admittedAt":"2025-03-14T09:00:00+01:00"})",
      R"({"n":"number","admittedAt":5})",
      R"({"n":"ten","admittedAt":"2025-03-14T10:00:00+01:00"})",
      R"({"n":"ten-again","admittedAt":"2025-03-14T10:00:00+01:00"})",
      R"({"n":"spaced","admittedAt":"2025-03-14 11:00:00+01:00"})",
      R"({"n":"none2"})",
      R"(["not an object"])",
  });
  // The two equal 10:00 stamps keep their input order. An admittedAt that is a number counts as
  // absent, as does an item that isn't an object, so none1, number, none2 and the array tie at the
  // end in the order they came.
  sort_patients_by_admission(patients);
  // Stamps are text: "T" is a greater byte than a space, so 09:00 with "T" beats 11:00 with a space.
  EXPECT_EQ(names(patients), (std::vector<std::string>{"ten", "ten-again", "nine", "spaced", "none1", "number",
                                                       "none2", "<absent>"}));
}

TEST(PatientOrder, WardPatientsByTriageKeepTheirOrderWithinARank) {
  auto patients = values({
      R"({"n":"lower","triage":{"priority":"t1"}})",
      R"({"n":"t4","triage":{"priority":"T4"}})",
      R"({"n":"none"})",
      R"({"n":"t1-a","triage":{"priority":"T1"}})",
      R"({"n":"spaced","triage":{"priority":"T1 "}})",
      R"({"n":"t1-b","triage":{"priority":"T1"}})",
      R"({"n":"number","triage":{"priority":1}})",
      R"({"n":"t2","triage":{"priority":"T2"}})",
  });
  // Only the exact texts rank: "t1" in lower case, "T1 " with a trailing space, the number 1 and a
  // missing triage all share one rank after T4. Within it they keep their input order, as t1-a and
  // t1-b do within T1.
  sort_ward_patients_by_triage(patients);
  EXPECT_EQ(names(patients),
            (std::vector<std::string>{"t1-a", "t1-b", "t2", "t4", "lower", "none", "spaced", "number"}));
}

TEST(PatientOrder, WardGroupsByKeyBytes) {
  std::vector<WardGroup> groups;
  // Keys compare byte by byte, not as numbers: ward-10 comes before ward-2 because '1' is less
  // than '2' at the first difference. Capitals sort before small letters, and the empty key is a
  // prefix of every other, so it leads.
  for (const char* key : {"ward-10", "ward-2", "ICU", "Unassigned", ""}) groups.emplace_back(key, std::vector<json::Value>{});
  sort_ward_groups_by_key(groups);
  std::vector<std::string> keys;
  for (const auto& group : groups) keys.push_back(group.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "ICU", "Unassigned", "ward-10", "ward-2"}));
}

TEST(PatientOrder, EmptyAndSingleListsStayAsTheyAre) {
  std::vector<json::Value> none;
  sort_patients_by_admission(none);
  EXPECT_TRUE(none.empty());
  // With one element there is nothing to compare, but it must still be there afterwards.
  auto one = values({R"({"n":"only"})"});
  sort_ward_patients_by_triage(one);
  EXPECT_EQ(names(one), std::vector<std::string>{"only"});
}

// ---- task orders

records::Task task_of(std::string id, std::string priority, std::string created_at = "") {
  // Only the fields the orders depend on vary between tasks; the title is a fixed filler. Leaving
  // out created_at gives an empty text, which the assistance order puts last.
  records::Task task;
  task.id = std::move(id);
  task.title = "t";
  task.priority = std::move(priority);
  task.created_at = std::move(created_at);
  return task;
}

// Joins the ids with commas, so a whole order fits in one string comparison. No comma is added
// while the result is still empty, which avoids a leading one.
std::string ids_of(const std::vector<records::Task>& tasks) {
  std::string ids;
  for (const auto& task : tasks) ids += (ids.empty() ? "" : ",") + task.id;
  return ids;
}

TEST(TaskOrder, PriorityRankOfEachText) {
  // Matching is exact, with no case folding or trimming. Any text outside the four known ones,
  // such as "Critical", "low " or the empty text, gets 2, the rank of normal, so an odd value
  // neither jumps the queue nor sinks below low.
  const std::pair<const char*, unsigned> cases[] = {{"critical", 0}, {"urgent", 1}, {"normal", 2}, {"low", 3},
                                                    {"Critical", 2}, {"", 2},       {"high", 2},   {"low ", 2}};
  for (const auto& [priority, rank] : cases) EXPECT_EQ(task_priority_rank(priority), rank) << priority;
}

TEST(TaskOrder, MostUrgentFirstWithOddPrioritiesAmongTheNormalOnes) {
  std::vector<records::Task> tasks{task_of("low", "low"),        task_of("Critical", "Critical"),
                                   task_of("urgent", "urgent"),  task_of("critical", "critical"),
                                   task_of("empty", ""),         task_of("normal", "normal"),
                                   task_of("critical2", "critical")};
  // "Critical" and the empty text share rank 2 with normal, so those three stay in input order
  // between urgent and low.
  sort_tasks_by_priority(tasks);
  EXPECT_EQ(ids_of(tasks), "critical,critical2,urgent,Critical,empty,normal,low");
}

TEST(TaskOrder, EqualPrioritiesKeepTheirOrderWhateverTheirTimes) {
  // Task b is the older one, so a tie-break by earliest time would move it to the front. The
  // priority order must leave the pair alone.
  std::vector<records::Task> tasks{task_of("a", "normal", "2026-01-01T10:00:00Z"),
                                   task_of("b", "normal", "2026-01-01T09:00:00Z")};
  sort_tasks_by_priority(tasks);
  EXPECT_EQ(ids_of(tasks), "a,b");
}

TEST(TaskOrder, AssistanceRequestsNewestFirstByTextWithEmptyLast) {
  std::vector<records::Task> tasks{
      task_of("empty", "normal", ""),
      task_of("nine", "normal", "2026-03-14T09:00:00+01:00"),
      task_of("ten-spaced", "normal", "2026-03-14 10:00:00+01:00"),
      task_of("ten", "normal", "2026-03-14T10:00:00+01:00"),
      task_of("ten-again", "normal", "2026-03-14T10:00:00+01:00"),
      task_of("prefix", "normal", "2026-03-14T10:00:00"),
  };
  // Comparing from the left, ten and prefix beat nine at the hour, "10" against "09". The spaced
  // stamp loses to nine already at the separator, before its later hour is reached. The two equal
  // stamps keep their input order.
  sort_assistance_requests_newest_first(tasks);
  // "T" is a greater byte than a space, and a prefix is the smaller text.
  EXPECT_EQ(ids_of(tasks), "ten,ten-again,prefix,nine,ten-spaced,empty");
}

TEST(TaskOrder, EmptyAndSingleTaskListsStayAsTheyAre) {
  // Both sorts run on the same lists, since each has to accept an empty one and leave a single
  // task in place.
  std::vector<records::Task> none;
  sort_tasks_by_priority(none);
  sort_assistance_requests_newest_first(none);
  EXPECT_TRUE(none.empty());
  std::vector<records::Task> one{task_of("only", "low")};
  sort_tasks_by_priority(one);
  sort_assistance_requests_newest_first(one);
  EXPECT_EQ(ids_of(one), "only");
}

}  // namespace
}  // namespace kivo::commands
