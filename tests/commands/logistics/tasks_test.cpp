// The task board's store and operations on a real data directory: what each change writes,
// logs, posts to chat and broadcasts, what it refuses, and how the task lock keeps changes
// from many threads apart and stops every change after a fault inside it.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/fake_app.hpp"
#include "commands/logistics/assistance.hpp"
#include "commands/logistics/task_events.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "runtime/event_tap.hpp"
#include "task_test_env.hpp"

namespace kivo::commands {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Checks the task board by making one change and then comparing its traces: the returned task, the
// board file, the activity log, the chat and the broadcasts. An insert trims and checks the task,
// looks for a repeat of the same request, saves the board, and only after that logs and announces
// it. Updates, claims and removals likewise start from the stored board, so tests often prepare it
// with save_tasks or raw JSON to reach states an insert would not give. Log, chat and broadcasts
// pile up within a test, which is why many checks look at the last entry or at counts taken
// before. The thread tests and the child-process test cover the lock around these steps.
constexpr std::string_view kStamp = "2026-12-19T06:30:05+00:00";

// The stored object form (sorted keys) of titled("Fetch O2", "T-000000000001") made by "Ann"
// at kStamp, compact.
constexpr std::string_view kFetchO2Value =
    R"({"assignee_id":"","assignee_name":"","assistance_type":"","category":"","created_at":"2026-12-19T06:30:05+00:00",)"
    R"("created_by":"Ann","created_by_id":"","description":"","due_hint":"","escalate_at":"","id":"T-000000000001",)"
    R"("location_snapshot":"","patient_id":"","priority":"normal","request_id":"","request_kind":"",)"
    R"("requester_client_id":"","status":"open","title":"Fetch O2","updated_at":"2026-12-19T06:30:05+00:00"})";

// Leaves both time stamps empty, so a stored copy carries those the insert fills in and can be
// compared with kFetchO2Value.
Task fetch_o2() {
  Task task = titled("Fetch O2", "T-000000000001");
  task.created_by = "Ann";
  return task;
}

using TaskBoard = TaskBoardTest;

// ---- inserting

TEST_F(TaskBoard, FirstInsertWritesAOneElementBoardLogsPostsAndBroadcasts) {
  // A board file that does not exist yet reads as an empty board, not as an error.
  EXPECT_TRUE(load_tasks().empty());
  auto stored = insert_task(fetch_o2());
  ASSERT_TRUE(stored) << stored.error();
  // The returned task is written in declared field order with id first. The file below holds the
  // same fields with sorted keys, so the two texts differ in order only.
  EXPECT_EQ(records::task_to_json(*stored),
            R"({"id":"T-000000000001","title":"Fetch O2","description":"","priority":"normal","status":"open",)"
            R"("assignee_id":"","assignee_name":"","created_by":"Ann","created_by_id":"",)"
            R"("created_at":"2026-12-19T06:30:05+00:00","updated_at":"2026-12-19T06:30:05+00:00","due_hint":"",)"
            R"("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
            R"("requester_client_id":"","location_snapshot":"","assistance_type":""})");
  EXPECT_EQ(tasks_text(),
            "[\n"
            "  {\n"
            "    \"assignee_id\": \"\",\n"
            "    \"assignee_name\": \"\",\n"
            "    \"assistance_type\": \"\",\n"
            "    \"category\": \"\",\n"
            "    \"created_at\": \"2026-12-19T06:30:05+00:00\",\n"
            "    \"created_by\": \"Ann\",\n"
            "    \"created_by_id\": \"\",\n"
            "    \"description\": \"\",\n"
            "    \"due_hint\": \"\",\n"
            "    \"escalate_at\": \"\",\n"
            "    \"id\": \"T-000000000001\",\n"
            "    \"location_snapshot\": \"\",\n"
            "    \"patient_id\": \"\",\n"
            "    \"priority\": \"normal\",\n"
            "    \"request_id\": \"\",\n"
            "    \"request_kind\": \"\",\n"
            "    \"requester_client_id\": \"\",\n"
            "    \"status\": \"open\",\n"
            "    \"title\": \"Fetch O2\",\n"
            "    \"updated_at\": \"2026-12-19T06:30:05+00:00\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(activity(), std::vector<std::string>{"Ann|created task|Fetch O2"});
  EXPECT_EQ(chat(), std::vector<std::string>{"Task Board|system|📋 TASK [T-000000000001]: Fetch O2"});
  // The exact list also fixes the order: the chat copy goes out first, then the task event. Both
  // are compact JSON with sorted keys.
  EXPECT_EQ(broadcasts_.seen(),
            (std::vector<std::string>{
                R"({"message":"📋 TASK [T-000000000001]: Fetch O2","sender_name":"Task Board","target_name":"",)"
                R"("timestamp":"2026-12-19T06:30:05+00:00","type":"chat"})",
                R"({"task":)" + std::string(kFetchO2Value) + R"(,"type":"new_task_notify"})"}));
}

TEST_F(TaskBoard, AnEmptyIdBecomesTAndTwelveHexDigitsAndANewTaskGoesLast) {
  // This task has an id of its own, so only the second one needs a generated id.
  ASSERT_TRUE(insert_task(titled("first", "T-first")));
  auto stored = insert_task(titled("second"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(std::regex_match(stored->id, std::regex("^T-[0-9a-f]{12}$"))) << stored->id;
  // The new task follows the stored one, so file order is the order of insertion; sorting by
  // priority happens only when listing.
  EXPECT_EQ(ids_on_board(), (std::vector<std::string>{"T-first", stored->id}));
}

TEST_F(TaskBoard, GeneratedIdsDifferAndAFailedRandomDrawStoresNothing) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.insert(new_task_id().value());
  EXPECT_EQ(ids.size(), 20u);
  {
    // Makes the first random draw fail, which is the one the empty id below needs. The insert has
    // to give up with an error and not fall back on a weaker or empty id.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::random, 1, EIO));
    EXPECT_EQ(error_of(insert_task(titled("no id"))), "Failed to generate a task id: Input/output error (os error 5)");
  }
  // The id is made before anything is saved, so even the board file has not been created.
  EXPECT_FALSE(fs::exists(tasks_file()));
  EXPECT_TRUE(activity().empty());
}

TEST_F(TaskBoard, AStoredIdIsRefusedAndAnyOtherGivenIdIsKeptAsGiven) {
  ASSERT_TRUE(insert_task(titled("a", "T-1")));
  EXPECT_EQ(error_of(insert_task(titled("b", "T-1"))), "Task T-1 already exists");
  // A single blank is not an empty id, so it is neither replaced nor trimmed.
  auto blank = insert_task(titled("c", " "));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(blank->id, " ");
  EXPECT_EQ(ids_on_board(), (std::vector<std::string>{"T-1", " "}));
  // There are two entries for three attempts, as the refused insert logs nothing. "unknown" stands
  // in for the empty creator name.
  EXPECT_EQ(activity(), (std::vector<std::string>{"unknown|created task|a", "unknown|created task|c"}));
}

TEST_F(TaskBoard, AGivenCreatedAtIsKeptAndUpdatedAtIsAlwaysNowWithItsFraction) {
  // Moves the clock a quarter of a second past kStamp, so the stamps must show the fraction .250,
  // which is absent when the time falls on a whole second.
  set_now(at(250ms));
  Task task = titled("t", "T-1");
  task.created_at = "2020-01-01T00:00:00+02:00";
  task.updated_at = "1999-01-01T00:00:00+00:00";
  auto stored = insert_task(task);
  ASSERT_TRUE(stored) << stored.error();
  // The given stamp keeps its own +02:00 offset; it is not converted to UTC. The given updated_at,
  // in contrast, is replaced.
  EXPECT_EQ(stored->created_at, "2020-01-01T00:00:00+02:00");
  EXPECT_EQ(stored->updated_at, "2026-12-19T06:30:05.250+00:00");
  auto fresh = insert_task(titled("u", "T-2"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->created_at, "2026-12-19T06:30:05.250+00:00");
  EXPECT_EQ(fresh->updated_at, fresh->created_at);
}

TEST_F(TaskBoard, TheChatCopyCarriesTheDescriptionAfterADash) {
  Task task = titled("Move cots", "T-1");
  // The blanks at both ends are trimmed before the text is joined to the title, so none show
  // around the dash or at the end.
  task.description = "  to ward B  ";
  ASSERT_TRUE(insert_task(task));
  EXPECT_EQ(chat(), std::vector<std::string>{"Task Board|system|📋 TASK [T-1]: Move cots — to ward B"});
}

TEST_F(TaskBoard, AnUnreadableChatStoreOnlyCostsTheChatCopy) {
  // Puts content in place that the chat store cannot read, so the post made after the save fails.
  put(chat_file(), "KIVOENC1 not a sealed chat");
  log::Capture logs;
  // The board is saved before the chat copy is posted, so a failed post leaves only a warning and
  // the insert still succeeds.
  auto stored = insert_task(titled("Fetch O2", "T-chat"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(ids_on_board(), std::vector<std::string>{"T-chat"});
  EXPECT_EQ(task_event_types(), std::vector<std::string>{"new_task_notify"});
  EXPECT_TRUE(logs.contains(log::Level::warn, "Task T-chat Comms cross-post failed: "));
  // The unreadable chat file keeps its bytes; starting a fresh one in its place would destroy the
  // stored messages.
  EXPECT_EQ(slurp(chat_file()), "KIVOENC1 not a sealed chat");
}

TEST_F(TaskBoard, AFailedSaveLeavesTheBoardAndSendsNothing) {
  ASSERT_TRUE(insert_task(titled("kept", "T-1")));
  const std::string before = tasks_text();
  const auto activity_before = activity();
  const auto broadcasts_before = broadcasts_.seen();
  const fs::path target = tasks_file();
  // Lets everything but the rename onto the board file succeed, which is the step where a save
  // takes effect.
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    return op == platform::Op::rename && path == target ? EIO : 0;
  });
  const std::string failed = error_of(insert_task(titled("lost", "T-2")));
  // rfind with position 0 tests for a prefix. The rest of the message names a temporary file and
  // cannot be predicted.
  EXPECT_EQ(failed.rfind("Failed to atomically replace " + target.string() + " from ", 0), 0u) << failed;
  EXPECT_EQ(error_of(update_task("T-1", titled("lost"))).rfind("Failed to atomically replace ", 0), 0u);
  EXPECT_EQ(error_of(claim_task("T-1", "m1", "Bob")).rfind("Failed to atomically replace ", 0), 0u);
  EXPECT_EQ(error_of(delete_task("T-1")).rfind("Failed to atomically replace ", 0), 0u);
  EXPECT_EQ(tasks_text(), before);
  // The entry is written only after a successful save. The roster differs here: its join entry
  // stays even when the save fails.
  EXPECT_EQ(activity(), activity_before);
  EXPECT_EQ(broadcasts_.seen(), broadcasts_before);
}

// ---- the checks

TEST_F(TaskBoard, RefusedTasksAreNeverStored) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one spoils a
    // task that would otherwise be accepted, so the error comes from the fields it touches.
    void (*change)(Task&);
    const char* error;
  };
  // The checks run in the order title, priority, status, and the first failure is the answer; rows
  // with two bad fields show this. Priority and status are compared exactly, without trimming or
  // change of case, and "high" is not an accepted priority.
  const Case cases[] = {
      {"blank title", [](Task& t) { t.title = "  \t "; }, "Task title is required"},
      {"Unicode blanks only", [](Task& t) { t.title = "\u00a0\u2003\u3000"; }, "Task title is required"},
      {"title before priority", [](Task& t) { t.title = ""; t.priority = "x"; }, "Task title is required"},
      {"leading blank", [](Task& t) { t.priority = " urgent"; }, "Invalid task priority"},
      {"capital", [](Task& t) { t.priority = "Urgent"; }, "Invalid task priority"},
      {"empty priority", [](Task& t) { t.priority = ""; }, "Invalid task priority"},
      {"priority before status", [](Task& t) { t.priority = "high"; t.status = "x"; }, "Invalid task priority"},
      {"capital status", [](Task& t) { t.status = "Open"; }, "Invalid task status"},
      {"hyphen", [](Task& t) { t.status = "in-progress"; }, "Invalid task status"},
      {"trailing blank", [](Task& t) { t.status = "done "; }, "Invalid task status"},
  };
  for (const Case& c : cases) {
    Task task = titled("Fetch O2", "T-1");
    c.change(task);
    EXPECT_EQ(error_of(insert_task(task)), c.error) << c.name;
  }
  // None of the rows got as far as a save, so the file was never created.
  EXPECT_FALSE(fs::exists(tasks_file()));
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(TaskBoard, TenFieldsAreTrimmedAndCutInCodePointsTheOthersKeptAsGiven) {
  // The title holds 250 of these, which is 500 bytes. Cutting to 200 code points leaves 400 bytes,
  // while a cut at 200 bytes would keep only 100 letters.
  const std::string e_acute = "\u00e9";  // two bytes, one code point
  std::string long_title;
  for (int i = 0; i < 250; ++i) long_title += e_acute;
  std::string first_200;
  for (int i = 0; i < 200; ++i) first_200 += e_acute;

  // The blank and the em space must go before the cut. Counted among the 200, they would leave
  // only 198 letters after trimming.
  Task task = titled(" \u2003" + long_title + "\n", "T-1");
  task.description = "\tsee ward B ";
  task.category = std::string(90, 'c');
  task.due_hint = " ASAP ";
  task.request_kind = " assistance ";
  task.request_id = " r-1 ";
  task.patient_id = " PAT-1 ";
  task.requester_client_id = " dev ";
  task.location_snapshot = " Ward A · 3 ";
  task.assistance_type = " general ";
  // This field and the two after it are kept with their blanks, unlike the ones set above.
  task.assignee_name = " Bob ";
  task.escalate_at = " soon ";
  task.created_by = " Ann ";
  auto stored = insert_task(task);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->title, first_200);
  EXPECT_EQ(stored->description, "see ward B");
  EXPECT_EQ(stored->category, std::string(80, 'c'));
  EXPECT_EQ(stored->due_hint, "ASAP");
  EXPECT_EQ(stored->request_kind, "assistance");
  EXPECT_EQ(stored->request_id, "r-1");
  EXPECT_EQ(stored->patient_id, "PAT-1");
  EXPECT_EQ(stored->requester_client_id, "dev");
  EXPECT_EQ(stored->location_snapshot, "Ward A · 3");
  EXPECT_EQ(stored->assistance_type, "general");
  EXPECT_EQ(stored->assignee_name, " Bob ");
  EXPECT_EQ(stored->escalate_at, " soon ");
  EXPECT_EQ(stored->created_by, " Ann ");
  // The returned task equals the stored one, so the trimmed and cut form is what reaches the file,
  // not just the answer.
  EXPECT_EQ(load_tasks().at(0), *stored);
}

TEST_F(TaskBoard, ARequestIdOfTheSameCreatorIsStoredOnce) {
  struct Case {
    const char* name;
    const char* request_a;
    const char* creator_a;
    const char* request_b;
    const char* creator_b;
    bool duplicate;
  };
  // Two tasks are the same request when their trimmed request ids are equal and not empty and
  // their creator ids match exactly. Two empty creator ids match, but two empty request ids do
  // not, or unrelated tasks without one would swallow each other.
  const Case cases[] = {
      {"same request, same creator", "r-1", "dev-1", "r-1", "dev-1", true},
      {"blanks around the repeat", "r-1", "dev-1", "  r-1 ", "dev-1", true},
      {"both creators empty", "r-1", "", "r-1", "", true},
      {"other creator", "r-1", "dev-1", "r-1", "dev-2", false},
      {"creator compared exactly", "r-1", "dev-1", "r-1", "DEV-1", false},
      {"no request id", "", "dev-1", "", "dev-1", false},
      {"other request", "r-1", "dev-1", "r-2", "dev-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties only the board. Chat, activity and broadcasts carry over from row to row, hence the
    // counts taken before the second insert.
    ASSERT_TRUE(save_tasks({}));
    Task a = titled("first");
    a.request_id = c.request_a;
    a.created_by_id = c.creator_a;
    Task b = titled("second");
    b.request_id = c.request_b;
    b.created_by_id = c.creator_b;
    auto first = insert_task(a);
    ASSERT_TRUE(first) << first.error();
    const auto chat_before = chat().size();
    const auto events_before = task_event_types().size();
    const auto activity_before = activity().size();
    auto second = insert_task(b);
    ASSERT_TRUE(second) << second.error();
    if (c.duplicate) {
      // The caller gets the first task back whole, with its own id, title and stamps, and cannot
      // tell from the result that nothing was stored.
      EXPECT_EQ(*second, *first);
      EXPECT_EQ(load_tasks().size(), 1u);
      // A repeat must stay silent: posting, logging or broadcasting it again would announce one
      // request twice.
      EXPECT_EQ(chat().size(), chat_before);
      EXPECT_EQ(task_event_types().size(), events_before);
      EXPECT_EQ(activity().size(), activity_before);
    } else {
      EXPECT_EQ(second->title, "second");
      EXPECT_EQ(load_tasks().size(), 2u);
    }
  }
}

TEST_F(TaskBoard, ADuplicateIsFoundBeforeItsIdIsChecked) {
  // The request id and the task id both repeat here, so the order of the two checks decides
  // between a success and an error.
  Task task = titled("t", "T-1");
  task.request_id = "r";
  ASSERT_TRUE(insert_task(task));
  auto again = insert_task(task);  // same id too: the stored task, not "already exists"
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, "T-1");
}

// ---- the desktop's create_task

TEST_F(TaskBoard, CreateTaskEmitsTheStoredTaskInDeclaredOrderAlsoForADuplicate) {
  app::testing::FakeApp app;
  Task task = fetch_o2();
  task.request_id = "r-1";
  auto created = create_task(app, task);
  ASSERT_TRUE(created) << created.error();
  // The clock moves on so that a freshly built task would carry 06:30:10 in its stamps and could
  // not pass for the stored one.
  set_now(at(5s));
  // Without an id, the repeat can be recognised only by its request id and creator.
  task.id = "";
  task.title = "Fetch O2 again";
  auto repeat = create_task(app, task);
  ASSERT_TRUE(repeat) << repeat.error();
  // Holds the first title and the first stamps. Both events must carry this text, since what is
  // emitted is the stored task and not the one passed in.
  const std::string payload =
      R"({"id":"T-000000000001","title":"Fetch O2","description":"","priority":"normal","status":"open",)"
      R"("assignee_id":"","assignee_name":"","created_by":"Ann","created_by_id":"",)"
      R"("created_at":"2026-12-19T06:30:05+00:00","updated_at":"2026-12-19T06:30:05+00:00","due_hint":"",)"
      R"("category":"","escalate_at":"","request_kind":"","request_id":"r-1","patient_id":"",)"
      R"("requester_client_id":"","location_snapshot":"","assistance_type":""})";
  using Event = std::pair<std::string, std::string>;
  EXPECT_EQ(app.events(), (std::vector<Event>{{"task-created", payload}, {"task-created", payload}}));
}

TEST_F(TaskBoard, ARefusedCreateEmitsNothing) {
  app::testing::FakeApp app;
  EXPECT_EQ(error_of(create_task(app, titled(" "))), "Task title is required");
  // The event follows a successful insert, so a refusal leaves listeners with nothing to show.
  EXPECT_TRUE(app.events().empty());
}

// ---- updating

TEST_F(TaskBoard, UpdateKeepsTheCreationFieldsAndTakesEveryOtherField) {
  Task original = fetch_o2();
  original.created_by_id = "dev-ann";
  ASSERT_TRUE(insert_task(original));
  set_now(at(60s));
  // The incoming task tries to change the id, both creator fields and the creation time. Those
  // four must come from the stored task, or an update could rewrite who made it.
  Task incoming = titled("Fetch two O2 cylinders", "T-other");
  incoming.created_by = "Mallory";
  incoming.created_by_id = "dev-m";
  incoming.created_at = "1999-01-01T00:00:00+00:00";
  incoming.assignee_id = "m-7";
  incoming.assignee_name = "Bob";
  incoming.status = "in_progress";
  incoming.priority = "urgent";
  auto updated = update_task("T-000000000001", incoming);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->id, "T-000000000001");
  EXPECT_EQ(updated->created_by, "Ann");
  EXPECT_EQ(updated->created_by_id, "dev-ann");
  EXPECT_EQ(updated->created_at, kStamp);
  // One minute after kStamp: the update sets this stamp from the clock and ignores what the
  // incoming task holds.
  EXPECT_EQ(updated->updated_at, "2026-12-19T06:31:05+00:00");
  EXPECT_EQ(updated->title, "Fetch two O2 cylinders");
  EXPECT_EQ(updated->assignee_name, "Bob");
  EXPECT_EQ(updated->priority, "urgent");
  EXPECT_EQ(load_tasks(), std::vector<Task>{*updated});
  // The entry names Bob, the assignee, rather than Ann, who created the task.
  EXPECT_EQ(activity().back(), "Bob|updated task|T-000000000001");
}

TEST_F(TaskBoard, UpdateBroadcastsByTheStatusAndNamesWhoDidIt) {
  struct Case {
    const char* status;
    const char* assignee_name;
    const char* created_by;
    const char* event;
    const char* who;
  };
  // The status picks the event: done and cancelled give task_complete, the other rows task_update.
  // The name in the log is the assignee's, else the stored creator's, else "unknown"; with no
  // assignee the second row falls back to Ann, and the third has neither.
  const Case cases[] = {
      {"done", "Bob", "Ann", "task_complete", "Bob"},
      {"cancelled", "", "Ann", "task_complete", "Ann"},
      {"in_progress", "", "", "task_update", "unknown"},
      {"open", "Bob", "", "task_update", "Bob"},
      {"assigned", "Bob", "Ann", "task_update", "Bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // T-1 is inserted again for every row and would be refused as existing if the previous row's
    // board were still there.
    ASSERT_TRUE(save_tasks({}));
    Task task = titled("t", "T-1");
    task.created_by = c.created_by;
    ASSERT_TRUE(insert_task(task));
    // The change carries no creator, so "Ann" in the second row can only come from the stored
    // task.
    Task change = titled("t");
    change.status = c.status;
    change.assignee_name = c.assignee_name;
    ASSERT_TRUE(update_task("T-1", change));
    EXPECT_EQ(task_event_types().back(), c.event);
    EXPECT_EQ(activity().back(), std::string(c.who) + "|updated task|T-1");
  }
}

TEST_F(TaskBoard, UpdateReplacesInPlaceAndRefusesUnknownIdsAndBadTasks) {
  ASSERT_TRUE(insert_task(titled("a", "T-1")));
  ASSERT_TRUE(insert_task(titled("b", "T-2")));
  ASSERT_TRUE(insert_task(titled("c", "T-3")));
  ASSERT_TRUE(update_task("T-2", titled("b2")));
  // The changed task keeps its place between the others; it is not moved to the end as a new one
  // would be.
  EXPECT_EQ(ids_on_board(), (std::vector<std::string>{"T-1", "T-2", "T-3"}));
  EXPECT_EQ(load_tasks().at(1).title, "b2");

  const std::string before = tasks_text();
  Task bad_priority = titled("x");
  bad_priority.priority = "Urgent";
  EXPECT_EQ(error_of(update_task("T-9", titled("x"))), "Task T-9 not found");
  // Task ids are matched with their case, so t-1 is not T-1.
  EXPECT_EQ(error_of(update_task("t-1", titled("x"))), "Task t-1 not found");
  EXPECT_EQ(error_of(update_task("T-1", titled("  "))), "Task title is required");
  EXPECT_EQ(error_of(update_task("T-1", bad_priority)), "Invalid task priority");
  // Four refusals later the file is the same byte for byte, so a refused update does not even
  // restamp the task.
  EXPECT_EQ(tasks_text(), before);
}

// A board copy up to a poll old: "Start" on a copy loaded before the task was finished would
// reopen it. Every change goes out from the stored status, and only forward.
TEST_F(TaskBoard, AStatusMovesOnlyForwardFromTheStoredOne) {
  struct Case {
    const char* stored;
    const char* incoming;
    bool allowed;
  };
  // Done and cancelled are final: the rows let done be repeated but not left for another status,
  // not even cancelled. The others cannot return to open, yet in_progress may go back to assigned,
  // so work under way can be handed over.
  const Case cases[] = {
      {"open", "assigned", true},          {"open", "in_progress", true},      {"open", "done", true},
      {"open", "cancelled", true},         {"assigned", "in_progress", true},  {"assigned", "assigned", true},
      {"in_progress", "done", true},       {"in_progress", "assigned", true},  {"in_progress", "cancelled", true},
      {"done", "done", true},              {"done", "in_progress", false},     {"done", "assigned", false},
      {"done", "open", false},             {"cancelled", "in_progress", false}, {"cancelled", "open", false},
      {"in_progress", "open", false},      {"assigned", "open", false},        {"done", "cancelled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.incoming);
    Task stored = titled("Fetch O2", "T-1");
    stored.status = c.stored;
    // Saving directly puts the task in the wanted starting status without going through the
    // transitions being tested.
    ASSERT_TRUE(save_tasks({stored}));
    const std::string before = tasks_text();
    Task change = titled("Fetch O2");
    change.status = c.incoming;
    const std::string refusal = std::string("Task T-1 is already ") + c.stored +
                                ": reload the board before changing it to " + c.incoming;
    EXPECT_EQ(error_of(update_task("T-1", change)), c.allowed ? "<no error>" : refusal);
    if (!c.allowed) EXPECT_EQ(tasks_text(), before);
    // An allowed first change has already moved the stored status. Without this reset, the second
    // call would be judged from another starting point: open to done would become done to done.
    ASSERT_TRUE(save_tasks({stored}));
    // Changes from the field take another entry point but must follow the same rule and give the
    // same words when refused.
    EXPECT_EQ(error_of(update_task_from_field("T-1", change, "", "Dr. Lee", true)),
              c.allowed ? "<no error>" : refusal);
  }
}

// ---- claiming

TEST_F(TaskBoard, ClaimingAnOpenTaskAssignsItAsPassed) {
  ASSERT_TRUE(insert_task(titled("t", "T-1")));
  set_now(at(2s));
  // The member's name is stored and logged with its blanks; the blank check on it only decides
  // whether the claim is accepted.
  auto claimed = claim_task("T-1", "m-1", " Bob ");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->status, "assigned");
  EXPECT_EQ(claimed->assignee_id, "m-1");
  EXPECT_EQ(claimed->assignee_name, " Bob ");
  EXPECT_EQ(claimed->updated_at, "2026-12-19T06:30:07+00:00");
  EXPECT_EQ(claimed->created_at, kStamp);
  EXPECT_EQ(load_tasks(), std::vector<Task>{*claimed});
  EXPECT_EQ(activity().back(), " Bob |claimed task|T-1");
  // A claim is announced as an ordinary task_update, since assigned is not a final status.
  EXPECT_EQ(task_event_types(), (std::vector<std::string>{"new_task_notify", "task_update"}));
}

TEST_F(TaskBoard, ClaimRefusals) {
  ASSERT_TRUE(insert_task(titled("open", "T-open")));
  Task assigned = titled("assigned", "T-assigned");
  assigned.status = "assigned";
  // An insert accepts any valid status, so the assigned and done tasks can be set up without
  // claiming or updating them.
  ASSERT_TRUE(insert_task(assigned));
  Task done = titled("done", "T-done");
  done.status = "done";
  ASSERT_TRUE(insert_task(done));
  const std::string before = tasks_text();
  // The member fields are optional so that a missing value and a blank one can both be tried; they
  // must end in the same refusal.
  struct Case {
    const char* id;
    std::optional<std::string> member_id;
    std::optional<std::string> member_name;
    const char* error;
  };
  // The checks run in the order found, still open, identity. A claim on a taken task without any
  // identity therefore hears that the task is taken. A name made only of an em space counts as
  // blank.
  const Case cases[] = {
      {"T-none", "m-1", "Bob", "Task T-none not found"},
      {"T-assigned", "m-1", "Bob", "Task is already assigned"},
      {"T-assigned", std::nullopt, std::nullopt, "Task is already assigned"},  // status comes first
      {"T-done", "m-1", "Bob", "Task is already done"},
      {"T-open", std::nullopt, std::nullopt, "Signed member identity is required to claim a task"},
      {"T-open", "", "Bob", "Signed member identity is required to claim a task"},
      {"T-open", "m-1", std::nullopt, "Signed member identity is required to claim a task"},
      {"T-open", "m-1", "   ", "Signed member identity is required to claim a task"},
      {"T-open", "m-1", "\u2003", "Signed member identity is required to claim a task"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(claim_task(c.id, c.member_id, c.member_name)), c.error) << c.id;
  }
  EXPECT_EQ(tasks_text(), before);
}

TEST_F(TaskBoard, SixteenThreadsClaimingOneTaskHaveOneWinner) {
  ASSERT_TRUE(insert_task(titled("Fetch O2", "T-1")));
  constexpr int kThreads = 16;
  // Sized in advance so that each thread writes only its own element, which needs no lock. It is
  // read after the joins.
  std::vector<std::string> outcomes(kThreads);
  // Holds the threads until all 16 have arrived, so the claims really compete and do not run one
  // after another as the threads start.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto claimed = claim_task("T-1", "m-" + std::to_string(i), "Member " + std::to_string(i));
      outcomes[i] = claimed ? "won" : claimed.error();
    });
  }
  for (auto& thread : threads) thread.join();
  int winner = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (outcomes[i] == "won") {
      EXPECT_EQ(winner, -1) << "a second winner: " << i;
      winner = i;
    } else {
      // A loser must see the stored status left by the winner. Any other error, or a second
      // success, would mean that reading and saving were not under one lock.
      EXPECT_EQ(outcomes[i], "Task is already assigned");
    }
  }
  // Has to stop the test, as the checks below build the expected member id and name from the
  // winner's index.
  ASSERT_NE(winner, -1);
  const Task stored = load_tasks().at(0);
  EXPECT_EQ(stored.assignee_id, "m-" + std::to_string(winner));
  EXPECT_EQ(activity().back(), "Member " + std::to_string(winner) + "|claimed task|T-1");
  // Sixteen attempts leave one update, so the losers broadcast nothing.
  EXPECT_EQ(task_event_types(), (std::vector<std::string>{"new_task_notify", "task_update"}));
}

TEST_F(TaskBoard, InsertsFromManyThreadsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // No id is given, so making ids from several threads at once is tested along with saving.
        auto stored = insert_task(titled("t" + std::to_string(t) + "-" + std::to_string(i)));
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> ids = ids_on_board();
  // 8 threads with 10 inserts each make 80. Two threads starting from the same copy of the board
  // would overwrite one another and leave fewer.
  EXPECT_EQ(ids.size(), 80u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 80u);
  // The activity log is also read, extended and written back, so a lost entry would show up here
  // even with a complete board.
  EXPECT_EQ(activity().size(), 80u);
}

// ---- deleting

TEST_F(TaskBoard, DeleteRules) {
  struct Case {
    const char* name;
    const char* stored;  // the board before, a JSON array
    const char* id;
    const char* answer;  // the reply or the error
    const char* ids_after;
  };
  // Blanks count only for the first check: "  " is refused as no id, but " T-1" is looked up as it
  // stands, hence the double space in its error. The request kind "assistance" or the category
  // "bed_assist" protects a task until it is done or cancelled; other open tasks can be removed at
  // once.
  const Case cases[] = {
      {"blank id", R"([{"id":"T-1","title":"a"}])", "  ", "Task ID is required", "T-1"},
      {"unknown id", R"([{"id":"T-1","title":"a"}])", "T-2", "Task T-2 not found", "T-1"},
      {"id not trimmed", R"([{"id":"T-1","title":"a"}])", " T-1", "Task  T-1 not found", "T-1"},
      {"open help request", R"([{"id":"T-1","title":"a","request_kind":"assistance"}])", "T-1",
       "Active assistance requests must be claimed and resolved before removal", "T-1"},
      {"bedside task in progress", R"([{"id":"T-1","title":"a","category":"bed_assist","status":"in_progress"}])",
       "T-1", "Active assistance requests must be claimed and resolved before removal", "T-1"},
      {"done help request", R"([{"id":"T-1","title":"a","request_kind":"assistance","status":"done"}])", "T-1",
       R"({"deleted":"T-1"})", ""},
      {"cancelled help request", R"([{"id":"T-1","title":"a","category":"bed_assist","status":"cancelled"}])",
       "T-1", R"({"deleted":"T-1"})", ""},
      {"open restock task", R"([{"id":"T-1","title":"a","category":"logistics"},{"id":"T-2","title":"b"}])", "T-1",
       R"({"deleted":"T-1"})", "T-2"},
      {"every entry of the id", R"([{"id":"T-1","title":"a"},{"id":"T-2","title":"b"},{"id":"T-1","title":"c"}])",
       "T-1", R"({"deleted":"T-1"})", "T-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the JSON straight to the file, so a board may hold the same id twice or tasks without
    // a status, which inserts would not produce.
    store_tasks_json(c.stored);
    auto deleted = delete_task(c.id);
    // One column serves for both outcomes: the compact reply when the removal succeeds, otherwise
    // the error text.
    EXPECT_EQ(deleted ? json::write_compact(*deleted) : deleted.error(), c.answer);
    std::string ids;
    for (const std::string& id : ids_on_board()) ids += (ids.empty() ? "" : ",") + id;
    EXPECT_EQ(ids, c.ids_after);
  }
  // Holds after the successful removals too: taking a task off the board is neither logged nor
  // broadcast.
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(broadcasts_.seen().empty());
}

// ---- listing

TEST_F(TaskBoard, ListSortsByPriorityStablyAndFiltersByExactStatus) {
  // Stored directly because an insert would refuse the priority "high" and the empty status of
  // task 6.
  store_tasks_json(R"([
    {"id":"1","title":"a","priority":"low","status":"open"},
    {"id":"2","title":"b","priority":"critical","status":"done"},
    {"id":"3","title":"c","priority":"normal","status":"open"},
    {"id":"4","title":"d","priority":"urgent","status":"open"},
    {"id":"5","title":"e","priority":"critical","status":"open"},
    {"id":"6","title":"f","priority":"high","status":""}
  ])");
  auto ids_of = [](const std::vector<Task>& tasks) {
    std::string ids;
    for (const Task& task : tasks) ids += task.id;
    return ids;
  };
  // Critical comes first, with 2 before 5 as in the file, then urgent 4, normal 3, the unlisted
  // "high" of 6, and low 1.
  EXPECT_EQ(ids_of(list_tasks(std::nullopt).value()), "254361");
  EXPECT_EQ(ids_of(list_tasks("open").value()), "5431");
  EXPECT_EQ(ids_of(list_tasks("Open").value()), "");
  // An empty filter is still a filter and finds only task 6, whose status is empty. Leaving the
  // filter out is what lists everything.
  EXPECT_EQ(ids_of(list_tasks("").value()), "6");
  EXPECT_EQ(ids_of(list_tasks("done").value()), "2");
}

// ---- a task file that does not read

TEST_F(TaskBoard, AnUnreadableBoardIsAnErrorToItsReaderAndRefusesEveryChangeLeavingTheFile) {
  const std::string path = tasks_file().string();
  struct Case {
    const char* content;
    std::string reason;  // after "Task store is unavailable: "
  };
  // The rows go from broken text to well-formed JSON of the wrong shape. In the last one T-1 is
  // complete, but the missing title of T-2 makes the whole board unreadable, so no partial list is
  // ever used or saved.
  const Case cases[] = {
      {"{", "Failed to parse JSON from " + path + ": EOF while parsing an object at line 1 column 1"},
      {"", "Failed to parse JSON from " + path + ": EOF while parsing a value at line 1 column 0"},
      {"{}", path + " is not a list of tasks: invalid type: map, expected a sequence"},
      {"[1]", path + " is not a list of tasks: invalid type: integer `1`, expected struct Task"},
      {R"([{"id":"T-1","title":"a"},{"id":"T-2"}])", path + " is not a list of tasks: missing field `title`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put(tasks_file(), c.content);
    {
      log::Capture logs;
      EXPECT_EQ(error_of(list_tasks(std::nullopt)), "Task store is unavailable: " + c.reason);
      // This reader has no error to return and gives an empty list.
      EXPECT_TRUE(list_assistance_requests("PAT-1").empty());
      EXPECT_TRUE(logs.contains(log::Level::error, "Task store is unavailable: " + c.reason));
    }
    // Runs the seven changes on the same broken file before comparing. The arguments are otherwise
    // acceptable, so the state of the store is the only reason left to refuse.
    const std::string refusals[] = {
        error_of(insert_task(titled("new"))),
        error_of(update_task("T-1", titled("x"))),
        error_of(claim_task("T-1", "m-1", "Bob")),
        error_of(delete_task("T-1")),
        error_of(create_assistance_request("PAT-1", "dev", "Ana", "", "r-1", "general")),
        error_of(cancel_assistance_request("T-1", "PAT-1", "Ana")),
        error_of(update_task_from_field("T-1", titled("x"), "dev", "Ana", true)),
    };
    for (const std::string& refusal : refusals) EXPECT_EQ(refusal, "Task store is unavailable: " + c.reason);
    // A change that took the unreadable board for an empty one would have replaced this content.
    EXPECT_EQ(tasks_text(), c.content);
  }
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(broadcasts_.seen().empty());
  // Once the file reads again, so does the board: the refusal marks nothing.
  fs::remove(tasks_file());
  EXPECT_TRUE(insert_task(titled("after", "T-after")));
  EXPECT_EQ(ids_on_board(), std::vector<std::string>{"T-after"});
}

TEST_F(TaskBoard, ABoardWhoseMetadataDoesNotReadIsNotWrittenOver) {
  ASSERT_TRUE(insert_task(titled("kept", "T-1")));
  const std::string before = tasks_text();
  const fs::path target = tasks_file();
  // The file is intact, but asking for its metadata fails. If that were taken for a missing file,
  // the insert below would save a board holding only the new task and lose T-1.
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    return op == platform::Op::stat && path == target ? EACCES : 0;
  });
  EXPECT_EQ(error_of(list_tasks(std::nullopt)),
            "Task store is unavailable: Failed to read " + target.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(error_of(insert_task(titled("new"))),
            "Task store is unavailable: Failed to read " + target.string() +
                ": Permission denied (os error 13)");
  EXPECT_EQ(tasks_text(), before);
}

// ---- the broken mark

// The mark lasts for the rest of the process, so the fault and what follows it run in a
// child process of their own; the child reports each answer on standard error.
TEST_F(TaskBoard, AFaultInsideTheLockStopsEveryLaterChangeButNotTheReaders) {
  // In this style the child starts the test program afresh and runs this test from its beginning
  // up to the exit check. The two inserts below therefore happen in the child as well, on a board
  // of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(insert_task(titled("before", "T-1")));
  Task request = titled("help");
  request.request_kind = "assistance";
  request.patient_id = "PAT-1";
  request.id = "T-2";
  ASSERT_TRUE(insert_task(request));
  // The insert throws after its save, so T-3 is on the board and three tasks are listed. Later
  // changes are refused, except that a blank id is turned down before the lock is tried; both
  // readers still answer. The child leaves through _Exit, which runs no destructors, so it deletes
  // its data directory itself and passes its verdict on as the exit code.
  EXPECT_EXIT(
      {
        std::string report;
        {
          runtime::ScopedOutgoingObserver faulty([](runtime::OutgoingKind, std::string_view, std::string_view json_text) {
            // Throws only for the new-task event, which goes out while the insert still holds the
            // lock. The chat broadcast before it passes.
            if (json_text.find("new_task_notify") != std::string_view::npos) throw std::runtime_error("fault");
          });
          try {
            (void)insert_task(titled("faulted", "T-3"));
            // Reached only if the exception was swallowed on the way; the report would then differ
            // from the expected one and the child would exit with 1.
            report += "no fault\n";
          } catch (const std::runtime_error&) {
            report += "fault\n";
          }
        }
        report += error_of(insert_task(titled("next"))) + "\n";
        report += error_of(update_task("T-1", titled("x"))) + "\n";
        report += error_of(claim_task("T-1", "m-1", "Bob")) + "\n";
        report += error_of(delete_task("T-1")) + "\n";
        report += error_of(delete_task("  ")) + "\n";
        report += error_of(cancel_assistance_request("T-2", "PAT-1", "Ana")) + "\n";
        report += error_of(update_task_from_field("T-1", titled("x"), "", "Doc", true)) + "\n";
        report += std::to_string(list_tasks(std::nullopt).value().size()) + " listed\n";
        report += std::to_string(list_assistance_requests("PAT-1").size()) + " requests\n";
        const std::string expected =
            "fault\n"
            "Task store is unavailable\n"
            "Task store is unavailable\n"
            "Task store is unavailable\n"
            "Task store is unavailable\n"
            "Task ID is required\n"
            "Task store is unavailable\n"
            "Task store is unavailable\n"
            "3 listed\n"
            "1 requests\n";
        std::fputs(report.c_str(), stderr);
        std::error_code ignored;
        fs::remove_all(root(), ignored);
        std::_Exit(report == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // This process never saw the fault: its lock is whole.
  EXPECT_TRUE(insert_task(titled("parent", "T-4")));
}

// ---- the task events

TEST(TaskEvents, TheTypeFollowsTheStatusAndTheKeysAreSorted) {
  struct Case {
    const char* status;
    std::string_view type;
  };
  // The last row shows that the status is compared exactly: "Done" with a capital is not a final
  // status and gives an update.
  const Case cases[] = {{"done", "task_complete"},  {"cancelled", "task_complete"}, {"open", "task_update"},
                        {"assigned", "task_update"}, {"in_progress", "task_update"}, {"Done", "task_update"}};
  for (const Case& c : cases) {
    Task task = titled("t", "T-1");
    task.status = c.status;
    EXPECT_EQ(task_change_type(task), c.type) << c.status;
  }
  const std::string event = json::write_compact(build_task_event("new_task_notify", titled("t", "T-1")));
  // With sorted keys the task starts with assignee_id, although id comes first in declared order.
  EXPECT_EQ(event.rfind(R"({"task":{"assignee_id":"",)", 0), 0u) << event;
  // updated_at sorts last among the task's keys, and it is empty because building an event sets no
  // stamps; only a stored task has them.
  EXPECT_TRUE(event.ends_with(R"("updated_at":""},"type":"new_task_notify"})")) << event;
}

}  // namespace
}  // namespace kivo::commands
