// The patients' help requests and the field devices' task updates, on the task board of a
// real data directory: what each stores, refuses and tells the devices.
#include <gtest/gtest.h>

#include "commands/logistics/assistance.hpp"
#include "task_test_env.hpp"

namespace kivo::commands {
namespace {

using namespace testing;
using namespace std::chrono_literals;

using Assistance = TaskBoardTest;

// Runs the patient and field-device commands on a stored task board, then compares the answer with
// the board, the activity log, the chat and the events sent to devices. Tasks get there through a
// command or as raw JSON, which allows states the commands would not produce directly. The clock
// stands at 06:30:05 until a test moves it, so timestamps are compared exactly. Refusals are
// compared by their text, which also shows the check that fired first. The second half starts from
// one assigned task and tries who may change it and which fields they can change.
Result<Task> ask(std::string_view patient, std::string_view request_id, std::string_view type = "general",
                 std::string_view device = "dev-1") {
  return create_assistance_request(patient, device, "Ana", "Ward A · 3", request_id, type);
}

TEST_F(Assistance, AHelpRequestIsAnOpenBedsideTaskOfThePatient) {
  auto stored = create_assistance_request("PAT-1", "dev-1", "Ana", "Ward A · 3", "r-1", "water");
  ASSERT_TRUE(stored) << stored.error();
  // Compared as a whole task, so a field filled in unexpectedly fails the test as well as a
  // missing one.
  Task expected;
  // The id is generated and can't be known beforehand, so it is taken from the answer.
  expected.id = stored->id;
  expected.title = "Assistance requested: Ana";
  expected.description = "Ana requested water assistance from Ward A · 3.";
  expected.priority = "normal";
  expected.status = "open";
  expected.created_by = "Ana";
  expected.created_by_id = "dev-1";
  expected.created_at = "2026-12-19T06:30:05+00:00";
  expected.updated_at = "2026-12-19T06:30:05+00:00";
  expected.due_hint = "Now";
  expected.category = "bed_assist";
  expected.request_kind = "assistance";
  expected.request_id = "r-1";
  expected.patient_id = "PAT-1";
  expected.requester_client_id = "dev-1";
  expected.location_snapshot = "Ward A · 3";
  expected.assistance_type = "water";
  EXPECT_EQ(*stored, expected);
  // The board must hold exactly what the caller was given, with nothing lost on the way through
  // the file.
  EXPECT_EQ(load_tasks(), std::vector<Task>{expected});
  EXPECT_EQ(activity(), std::vector<std::string>{"Ana|created task|Assistance requested: Ana"});
  EXPECT_EQ(chat(), std::vector<std::string>{"Task Board|system|📋 TASK [" + stored->id +
                                             "]: Assistance requested: Ana — Ana requested water assistance from "
                                             "Ward A · 3."});
  // One request leads to exactly one event, the one for a new task.
  EXPECT_EQ(task_event_types(), std::vector<std::string>{"new_task_notify"});
}

// Outer white space is cut and ASCII letters are lowered. A blank type becomes "general", and only
// the exact word "urgent" raises the priority, so "urgent!" stays normal. In "ÄRZT" the Ä is not
// ASCII and keeps its case, giving "Ärzt".
TEST_F(Assistance, TheTypeIsTrimmedLoweredInAsciiAndSetsThePriority) {
  struct Case {
    const char* given;
    const char* stored;
    const char* priority;
  };
  const Case cases[] = {
      {"  URGENT ", "urgent", "urgent"}, {"Urgent", "urgent", "urgent"}, {"", "general", "normal"},
      {" \t ", "general", "normal"},     {"general", "general", "normal"}, {"Bed Pan", "bed pan", "normal"},
      {"ÄRZT", "Ärzt", "normal"},        {"urgent!", "urgent!", "normal"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new request id for each case, because a repeated id from the same device would return the
    // first case's task.
    auto stored = ask("PAT-1", "r-" + std::to_string(++n), c.given);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->assistance_type, c.stored) << c.given;
    EXPECT_EQ(stored->priority, c.priority) << c.given;
  }
}

// An empty location drops the whole "from ..." part and not just the name, so the sentence still
// ends properly. The device id is empty too and is accepted.
TEST_F(Assistance, WithoutALocationTheDescriptionEndsAfterTheType) {
  auto stored = create_assistance_request("PAT-1", "", "Patient", "", "r-1", "");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->title, "Assistance requested: Patient");
  EXPECT_EQ(stored->description, "Patient requested general assistance.");
  EXPECT_EQ(stored->location_snapshot, "");
}

// A repeat is recognised by its request id together with the device, so a device can send again
// after a lost answer without creating a second task.
TEST_F(Assistance, TheSameRequestFromTheSameDeviceIsStoredOnce) {
  auto first = ask("PAT-1", "r-1");
  ASSERT_TRUE(first) << first.error();
  // The clock moves on so that a rewritten or newly made task would differ in its timestamps.
  set_now(at(5s));
  // The repeat asks for "urgent", yet the first task comes back unchanged: the later content is
  // ignored.
  auto again = ask("PAT-1", "r-1", "urgent");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  auto other_device = ask("PAT-1", "r-1", "general", "dev-2");
  ASSERT_TRUE(other_device);
  EXPECT_NE(other_device->id, first->id);
  // Two tasks from three calls: the first and the one from the other device.
  EXPECT_EQ(load_tasks().size(), 2u);
}

TEST_F(Assistance, ListingGivesThisPatientsRequestsNewestFirst) {
  store_tasks_json(R"([
    {"id":"a","title":"a","request_kind":"assistance","patient_id":"PAT-1","created_at":"2026-12-19T09:00:00+00:00"},
    {"id":"b","title":"b","request_kind":"assistance","patient_id":"PAT-2","created_at":"2026-12-19T11:00:00+00:00"},
    {"id":"c","title":"c","category":"logistics","patient_id":"PAT-1","created_at":"2026-12-19T12:00:00+00:00"},
    {"id":"d","title":"d","request_kind":"assistance","patient_id":"PAT-1","created_at":""},
    {"id":"e","title":"e","request_kind":"assistance","patient_id":"PAT-1","created_at":"2026-12-19T10:00:00+00:00"},
    {"id":"f","title":"f","request_kind":"Assistance","patient_id":"PAT-1","created_at":"2026-12-19T13:00:00+00:00"},
    {"id":"g","title":"g","request_kind":"assistance","patient_id":"PAT-1","created_at":"2026-12-19T10:00:00+00:00"},
    {"id":"h","title":"h","request_kind":"assistance","patient_id":"pat-1","created_at":"2026-12-19T14:00:00+00:00"}
  ])");
  std::string ids;
  for (const Task& task : list_assistance_requests("PAT-1")) ids += task.id;
  // e and g share 10:00 and keep their board order, a follows at 09:00, and d with no time comes
  // last. Left out are b and h, whose patient ids differ (h only in case), c, which has no request
  // kind, and f, whose kind is capitalised.
  EXPECT_EQ(ids, "egad");
  EXPECT_TRUE(list_assistance_requests("PAT-9").empty());
}

// Ownership is checked before status, so a request of another patient that is already done is
// refused for its owner. A plain task of the same patient gets that answer too, since it is not an
// assistance request.
TEST_F(Assistance, CancellingFollowsOwnershipThenStatus) {
  store_tasks_json(R"([
    {"id":"open","title":"t","request_kind":"assistance","patient_id":"PAT-1","status":"open"},
    {"id":"assigned","title":"t","request_kind":"assistance","patient_id":"PAT-1","status":"assigned",
     "assignee_id":"m-1","assignee_name":"Bob"},
    {"id":"busy","title":"t","request_kind":"assistance","patient_id":"PAT-1","status":"in_progress"},
    {"id":"done","title":"t","request_kind":"assistance","patient_id":"PAT-1","status":"done"},
    {"id":"other","title":"t","request_kind":"assistance","patient_id":"PAT-2","status":"done"},
    {"id":"plain","title":"t","patient_id":"PAT-1","status":"open"}
  ])");
  struct Case {
    const char* id;
    const char* answer;  // the stored status, or the error
  };
  const Case cases[] = {
      {"none", "Task none not found"},
      {"other", "This patient session does not own the request"},
      {"plain", "This patient session does not own the request"},
      {"busy", "Only an open or assigned request can be cancelled"},
      {"done", "Only an open or assigned request can be cancelled"},
      {"open", "cancelled"},
      {"assigned", "cancelled"},
  };
  set_now(at(30s));
  for (const Case& c : cases) {
    auto cancelled = cancel_assistance_request(c.id, "PAT-1", "Ana");
    // Puts the status or the error in one string, so both kinds of case share the answer column.
    EXPECT_EQ(cancelled ? cancelled->status : cancelled.error(), c.answer) << c.id;
  }
  const std::vector<Task> board = load_tasks();
  // Positions follow the stored JSON: 1 is the assigned request and 2 the busy one.
  EXPECT_EQ(board.at(1).status, "cancelled");
  // Cancelling keeps the assignee, so the board still shows who had taken the request.
  EXPECT_EQ(board.at(1).assignee_name, "Bob");
  EXPECT_EQ(board.at(1).updated_at, "2026-12-19T06:30:35+00:00");
  EXPECT_EQ(board.at(2).status, "in_progress");
  // Only the two accepted cancellations are logged, in the order of the cases. The five refusals
  // leave no entry.
  EXPECT_EQ(activity(), (std::vector<std::string>{"Ana|cancelled assistance request|open",
                                                  "Ana|cancelled assistance request|assigned"}));
  // A cancellation is announced with the same event type as a finished task.
  EXPECT_EQ(task_event_types(), (std::vector<std::string>{"task_complete", "task_complete"}));
}

// Starts with one task created by dev-ann and held by dev-bob, so the creator and the holder can
// be told apart.
class FieldUpdate : public TaskBoardTest {
 protected:
  FieldUpdate() {
    store_tasks_json(R"([{"id":"T-1","title":"Fetch O2","created_by":"Ann","created_by_id":"dev-ann",
      "created_at":"2026-12-19T06:00:00+00:00","assignee_id":"dev-bob","assignee_name":"Bob","status":"assigned"}])");
    // Read back after storing, so later comparisons use the file's own text and not the literal
    // above.
    before_ = tasks_text();
  }
  // An update that tries to change everything: besides title and status it carries a different id,
  // creator, creation time and assignee. Comparing these with the stored task shows which fields
  // were taken over and which were kept.
  static Task change(std::string status = "done") {
    Task task = titled("Fetch O2 now", "T-ignored");
    task.status = std::move(status);
    task.created_by = "Mallory";
    task.created_by_id = "dev-m";
    task.created_at = "1999-01-01T00:00:00+00:00";
    task.assignee_id = "dev-carl";
    task.assignee_name = "Carl";
    return task;
  }
  std::string before_;
};

// Device ids are compared exactly, so "DEV-BOB" is not the holder. An empty id matches nobody.
TEST_F(FieldUpdate, ANonClinicalSessionMustHoldOrHaveCreatedTheTask) {
  struct Case {
    const char* actor;
    const char* answer;  // the stored title, or the error
  };
  const Case cases[] = {
      {"", "This field session does not own or hold this task"},
      {"dev-x", "This field session does not own or hold this task"},
      {"DEV-BOB", "This field session does not own or hold this task"},
      {"dev-bob", "Fetch O2 now"},
      {"dev-ann", "Fetch O2 now"},
  };
  for (const Case& c : cases) {
    // Accepted updates are stored, so the later cases meet the changed task. dev-ann still passes
    // after dev-bob's update because the creator is kept.
    auto updated = update_task_from_field("T-1", change(), c.actor, "Responder", false);
    EXPECT_EQ(updated ? updated->title : updated.error(), c.answer) << c.actor;
  }
  // An unknown task is reported before ownership is looked at, even for a session with no id.
  EXPECT_EQ(error_of(update_task_from_field("T-9", change(), "", "Responder", false)), "Task T-9 not found");
}

TEST_F(FieldUpdate, TheHolderFinishesTheTaskButCannotReassignIt) {
  set_now(at(10s));
  // Found by the first argument. The id inside the update, "T-ignored", has no effect.
  auto updated = update_task_from_field("T-1", change(), "dev-bob", "Bob B.", false);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->id, "T-1");
  EXPECT_EQ(updated->status, "done");
  // The update named dev-carl, but a non-clinical session can't hand the task on, so the stored
  // holder stays.
  EXPECT_EQ(updated->assignee_id, "dev-bob");
  EXPECT_EQ(updated->assignee_name, "Bob");
  EXPECT_EQ(updated->created_by, "Ann");
  EXPECT_EQ(updated->created_by_id, "dev-ann");
  EXPECT_EQ(updated->created_at, "2026-12-19T06:00:00+00:00");
  EXPECT_EQ(updated->updated_at, "2026-12-19T06:30:15+00:00");
  EXPECT_EQ(load_tasks(), std::vector<Task>{*updated});
  EXPECT_EQ(activity(), std::vector<std::string>{"Bob B.|updated task|T-1"});
  // A new status of "done" is announced as task_complete. The next test moves to "in_progress" and
  // gets task_update.
  EXPECT_EQ(task_event_types(), std::vector<std::string>{"task_complete"});
}

TEST_F(FieldUpdate, AClinicalSessionUpdatesAnyTaskAndMayReassignIt) {
  // The last argument marks the session as clinical, which is why an empty device id passes here
  // and is refused above.
  auto updated = update_task_from_field("T-1", change("in_progress"), "", "Dr. Lee", true);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->assignee_id, "dev-carl");
  EXPECT_EQ(updated->assignee_name, "Carl");
  // Even a clinical session can't change the creator or the creation time.
  EXPECT_EQ(updated->created_by, "Ann");
  EXPECT_EQ(updated->created_at, "2026-12-19T06:00:00+00:00");
  EXPECT_EQ(task_event_types(), std::vector<std::string>{"task_update"});
  EXPECT_EQ(activity(), std::vector<std::string>{"Dr. Lee|updated task|T-1"});
}

// The check runs on the task after merging and before anything is written, so a bad update has no
// effect on disk or on the devices.
TEST_F(FieldUpdate, AnInvalidMergedTaskLeavesTheFile) {
  Task bad = change();
  // Priorities must match exactly: the lower-case "urgent" is one the board stores, the
  // capitalised form is refused.
  bad.priority = "Urgent";
  EXPECT_EQ(error_of(update_task_from_field("T-1", bad, "", "Dr. Lee", true)), "Invalid task priority");
  Task blank = change();
  blank.title = " ";
  // dev-bob holds the task, so the ownership check passes and the title is what stops the update.
  EXPECT_EQ(error_of(update_task_from_field("T-1", blank, "dev-bob", "Bob", false)), "Task title is required");
  // Compares the raw text, which would also reveal a rewrite that left the tasks equal but the
  // file different.
  EXPECT_EQ(tasks_text(), before_);
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(broadcasts_.seen().empty());
}

}  // namespace
}  // namespace kivo::commands
