// The task board routes over HTTPS through the program's route table: what the server decides
// of a new task whatever the device sends, who may change and claim which task, removal of
// help requests, the body forms the handlers read and refuse, and what the devices are told.
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/logistics/tasks.hpp"
#include "people_routes_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;

// Creation and update times are compared with this text, so the clock has to stand there unless a
// test moves it with set_now.
constexpr std::string_view kNow = "2026-12-19T06:30:05+00:00";

// A task answer as the routes write it: all 20 members, sorted, "" unless given.
std::string task_json(const std::map<std::string, std::string>& given) {
  json::Object task;
  // A member not given is expected as "" rather than left out. A key in the map that is not in
  // this list is never looked up, so it has no effect on the expected text.
  for (const char* key : {"assignee_id", "assignee_name", "assistance_type", "category", "created_at", "created_by",
                          "created_by_id", "description", "due_hint", "escalate_at", "id", "location_snapshot",
                          "patient_id", "priority", "request_id", "request_kind", "requester_client_id", "status",
                          "title", "updated_at"}) {
    const auto it = given.find(key);
    task.set(key, it == given.end() ? std::string() : it->second);
  }
  return json::write_compact(json::Value(std::move(task)));
}

// Gives a marker instead of failing when the body is no JSON, no object, or has no string id, so
// that the comparison using it fails with a readable value.
std::string id_of(const Answer& answer) {
  const auto value = json::parse(answer.body);
  if (!value || !value->as_object() || !value->as_object()->find("id")) return "<no id>";
  const std::string* id = value->as_object()->find("id")->as_string();
  return id ? *id : "<no id>";
}

// Broadcasts other than the chat copies.
std::vector<std::string> task_events(const std::vector<std::string>& broadcasts) {
  // Order and repeats are kept, because the tests count events: four created tasks must give four
  // entries.
  std::vector<std::string> types;
  for (const std::string& type : types_of(broadcasts)) {
    if (type != "chat") types.push_back(type);
  }
  return types;
}

using TaskRoutes = PeopleRoutes;

// A responder's status and assignee are dropped, so the task starts open and unassigned; the
// doctor, medic and paramedic keep both. The id and creator in the body are replaced for all four.
TEST_F(TaskRoutes, TheServerNamesTheTaskAndItsCreatorAndAFieldCallerCannotPreAssign) {
  const std::string body =
      R"({"title":"t","status":"in_progress","assignee_id":"x","assignee_name":"Xena","id":"mine",)"
      R"("created_by":"Mallory","created_by_id":"evil","priority":"urgent","due_hint":"Soon","patient_id":"PAT-1"})";
  struct Case {
    Caller caller;
    const char* status;
    const char* assignee_id;
    const char* assignee_name;
    const char* created_by_id;
  };
  const Case cases[] = {
      {as("responder"), "open", "", "", "dev-7"},
      {as("doctor"), "in_progress", "x", "Xena", "dev-7"},
      {as("medic"), "in_progress", "x", "Xena", "dev-7"},
      {as("paramedic"), "in_progress", "x", "Xena", "dev-7"},
  };
  for (const Case& c : cases) {
    const std::string& what = c.caller.role;
    const Answer created = call("POST", "/api/tasks", c.caller, body);
    const std::string id = id_of(created);
    // The server makes the id and it differs from task to task, so its form is checked here and
    // its value then copied into the expected answer.
    EXPECT_TRUE(std::regex_match(id, std::regex("^T-[0-9a-f]{12}$"))) << what << ": " << id;
    expect_answer(created, 200, kJson,
                  task_json({{"assignee_id", c.assignee_id},
                             {"assignee_name", c.assignee_name},
                             {"created_at", std::string(kNow)},
                             {"created_by", "Ana"},
                             {"created_by_id", c.created_by_id},
                             {"due_hint", "Soon"},
                             {"id", id},
                             {"patient_id", "PAT-1"},
                             {"priority", "urgent"},
                             {"status", c.status},
                             {"title", "t"},
                             {"updated_at", std::string(kNow)}}),
                  what);
  }
  // Created over HTTP, a task raises no desktop event; the devices hear of each one.
  EXPECT_EQ(task_events(broadcasts_.seen()), std::vector<std::string>(4, "new_task_notify"));
  // The body and the device are the same each time, and still there are four tasks: without a
  // request_id, repeats are not merged.
  EXPECT_EQ(commands::load_tasks().size(), 4u);
}

TEST_F(TaskRoutes, AWrappedTaskAndABareOneAreTheSameAndOtherBodiesAreRefused) {
  const Answer bare = call("POST", "/api/tasks", as("doctor"), R"({"title":"Fetch O2","request_id":"r1"})");
  // This call comes from dev-8 because the same request_id from dev-7 would return the first task
  // instead of making one. The x beside the task is ignored.
  const Answer wrapped =
      call("POST", "/api/tasks", as("doctor", "dev-8"), R"({"task":{"title":"Fetch O2","request_id":"r1"},"x":1})");
  ASSERT_EQ(bare.status, 200) << bare.body;
  ASSERT_EQ(wrapped.status, 200) << wrapped.body;
  // Priority normal and status open are what a task gets when the body gives neither.
  const std::map<std::string, std::string> fields = {{"created_at", std::string(kNow)}, {"created_by", "Ana"},
                                                     {"priority", "normal"},           {"request_id", "r1"},
                                                     {"status", "open"},               {"title", "Fetch O2"},
                                                     {"updated_at", std::string(kNow)}};
  auto expected = fields;
  expected["created_by_id"] = "dev-7";
  expected["id"] = id_of(bare);
  EXPECT_EQ(bare.body, task_json(expected));
  expected["created_by_id"] = "dev-8";
  expected["id"] = id_of(wrapped);
  EXPECT_EQ(wrapped.body, task_json(expected));

  struct Case {
    const char* what;
    const char* body;
    const char* content_type;
    int status;
    std::string_view type;
    const char* answer;
  };
  // Two layers answer here. Text that is no JSON, or is not declared as JSON, is refused in plain
  // text before a task is looked at; after that the refusals are JSON. A blank title and the
  // priority high are strings, so they pass the reading of the fields and fail the later check of
  // their values. A null answer means that the text is not compared.
  const Case cases[] = {
      {"no title", R"({"description":"d"})", "application/json", 400, kJson,
       R"({"error":"Invalid task data: missing field `title`"})"},
      {"a wrapped task without a title", R"({"task":{"status":"open"}})", "application/json", 400, kJson,
       R"({"error":"Invalid task data: missing field `title`"})"},
      {"a task that is no object", R"({"task":"Fetch O2"})", "application/json", 400, kJson,
       R"({"error":"Invalid task data: invalid type: string \"Fetch O2\", expected struct Task"})"},
      {"a field of another type", R"({"title":"t","priority":1})", "application/json", 400, kJson,
       R"({"error":"Invalid task data: invalid type: integer `1`, expected a string"})"},
      {"a blank title", R"({"title":"  "})", "application/json", 400, kJson, R"({"error":"Task title is required"})"},
      {"a priority of its own", R"({"title":"t","priority":"high"})", "application/json", 400, kJson,
       R"({"error":"Invalid task priority"})"},
      {"no JSON at all", "title=t", "application/json", 400, kPlain, nullptr},
      {"not declared as JSON", R"({"title":"t"})", "text/plain", 415, kPlain, nullptr},
  };
  for (const Case& c : cases) {
    const Answer got = call("POST", "/api/tasks", as("doctor"), c.body, c.content_type);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.header("Content-Type"), std::string(c.type)) << c.what;
    if (c.answer) {
      EXPECT_EQ(got.body, c.answer) << c.what;
    }
  }
  EXPECT_EQ(commands::load_tasks().size(), 2u);
}

TEST_F(TaskRoutes, TheSameRequestIdFromTheSameDeviceIsOneTask) {
  const std::string body = R"({"title":"Water","request_id":"r-1"})";
  const Answer first = call("POST", "/api/tasks", as("responder"), body);
  ASSERT_EQ(first.status, 200) << first.body;
  // With the clock moved, a task made by the second call would carry other times. An answer equal
  // to the first therefore shows that the stored task is returned, and the new title dropped.
  set_now(mesh::testing::at(std::chrono::seconds(30)));
  const Answer again = call("POST", "/api/tasks", as("responder"), R"({"title":"Water again","request_id":"r-1"})");
  expect_answer(again, 200, kJson, first.body, "repeated");
  EXPECT_EQ(commands::load_tasks().size(), 1u);
  // The repeat must not announce the task to the devices again.
  EXPECT_EQ(task_events(broadcasts_.seen()), std::vector<std::string>{"new_task_notify"});
  // Another device's request of the same id is a request of its own.
  const Answer other = call("POST", "/api/tasks", as("responder", "dev-8"), body);
  ASSERT_EQ(other.status, 200) << other.body;
  // Device and request_id together identify a request, so dev-8 may use r-1 too.
  EXPECT_NE(id_of(other), id_of(first));
  EXPECT_EQ(commands::load_tasks().size(), 2u);
}

class TaskUpdates : public PeopleRoutes {
 protected:
  // A task created by dev-1 and held by dev-2.
  void SetUp() override {
    // T-1 has a creator (dev-1) and a different holder (dev-2), so the rights of the two can be
    // tested apart; T-2 belongs to neither. Members not stored here read as "".
    store("_tasks.json",
          R"([{"id":"T-1","title":"Move cots","priority":"normal","status":"assigned","assignee_id":"dev-2",)"
          R"("assignee_name":"Ben","created_by":"Cleo","created_by_id":"dev-1","created_at":"2026-12-18T10:00:00+00:00"},)"
          R"({"id":"T-2","title":"Other","priority":"low","status":"open","created_by_id":"dev-9"}])");
  }
  std::string stored_task(std::string_view id) {
    for (const records::Task& task : commands::load_tasks()) {
      if (task.id == id) return records::task_to_json(task);
    }
    return "<none>";
  }
};

TEST_F(TaskUpdates, AFieldCallerChangesOnlyWhatItCreatedOrHoldsAndNeverTheAssignee) {
  // The body names T-2 while the path names T-1, and it tries a new assignee, creator and creation
  // time at once.
  const std::string body = R"({"id":"T-2","title":"Move cots to B","status":"in_progress","assignee_id":"dev-5",)"
                           R"("assignee_name":"Eve","created_by":"Mallory","created_by_id":"evil","created_at":"x"})";
  struct Case {
    const char* what;
    Caller caller;
    int status;
    const char* assignee_id;  // nullptr: refused
    const char* assignee_name;
  };
  // dev-3 appears twice: refused as a responder, but as a paramedic it may change the task and
  // reassign it, so the role decides. Creator and holder may change title and status, while Ben
  // stays assigned although the body names Eve.
  const Case cases[] = {
      {"a responder of another task", as("responder", "dev-3"), 403, nullptr, nullptr},
      {"the creator", as("responder", "dev-1"), 200, "dev-2", "Ben"},
      {"the assignee", as("responder", "dev-2"), 200, "dev-2", "Ben"},
      {"a paramedic", as("paramedic", "dev-3"), 200, "dev-5", "Eve"},
      {"a doctor", as("doctor", "tab-3"), 200, "dev-5", "Eve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stored afresh for each case, because an accepted change would leave the next case a task
    // with another status or assignee.
    store("_tasks.json",
          R"([{"id":"T-1","title":"Move cots","priority":"normal","status":"assigned","assignee_id":"dev-2",)"
          R"("assignee_name":"Ben","created_by":"Cleo","created_by_id":"dev-1","created_at":"2026-12-18T10:00:00+00:00"},)"
          R"({"id":"T-2","title":"Other","priority":"low","status":"open","created_by_id":"dev-9"}])");
    const std::string before = stored_task("T-1");
    const std::string other_before = stored_task("T-2");
    const Answer got = call("PUT", "/api/tasks/T-1", c.caller, body);
    if (!c.assignee_id) {
      expect_answer(got, 403, kJson, R"({"error":"This field session does not own or hold this task"})", c.what);
      EXPECT_EQ(stored_task("T-1"), before);
    } else {
      // The path names the task; id, creator and creation time stay as stored.
      const std::string expected = task_json({{"assignee_id", c.assignee_id},
                                              {"assignee_name", c.assignee_name},
                                              {"created_at", "2026-12-18T10:00:00+00:00"},
                                              {"created_by", "Cleo"},
                                              {"created_by_id", "dev-1"},
                                              {"id", "T-1"},
                                              {"priority", "normal"},
                                              {"status", "in_progress"},
                                              {"title", "Move cots to B"},
                                              {"updated_at", std::string(kNow)}});
      expect_answer(got, 200, kJson, expected, c.what);
    }
    EXPECT_EQ(stored_task("T-2"), other_before);
  }
}

TEST_F(TaskUpdates, TheNewStatusDecidesWhatTheDevicesHear) {
  struct Case {
    const char* status;
    const char* event;
  };
  // Done and cancelled are announced by the same event; the two statuses that leave the task
  // unfinished give task_update.
  const Case cases[] = {{"in_progress", "task_update"}, {"done", "task_complete"}, {"cancelled", "task_complete"},
                        {"assigned", "task_update"}};
  for (const Case& c : cases) {
    // Called by hand, since GoogleTest runs it once per test and not per round. Without it the
    // round for cancelled would begin from a done task, and a finished task can refuse a change,
    // as the stale start below shows.
    SetUp();  // each from the stored "assigned"
    // A recorder made inside the round hears that round's events alone, so one event is expected
    // each time.
    mesh::testing::BroadcastRecorder heard;
    // The title is sent although it does not change, because an update without one is refused with
    // 400.
    const Answer got =
        call("PUT", "/api/tasks/T-1", as("doctor"), fmt::format(R"({{"title":"Move cots","status":"{}"}})", c.status));
    EXPECT_EQ(got.status, 200) << c.status << ": " << got.body;
    EXPECT_EQ(task_events(heard.seen()), std::vector<std::string>{c.event}) << c.status;
  }
}

// A device's board, up to a poll old, still shows the task assigned after Ben finished it.
TEST_F(TaskUpdates, AStaleStartIsAConflictAndTheTaskStaysDone) {
  ASSERT_EQ(call("PUT", "/api/tasks/T-1", as("responder", "dev-2"), R"({"title":"Move cots","status":"done"})").status,
            200);
  const std::string done = stored("_tasks.json");
  // Made after the finish, so the event of that accepted change is not among what it hears.
  mesh::testing::BroadcastRecorder heard;
  // A doctor may change a task it does not hold, so the 409 is about the task's state and not
  // about who asks.
  expect_answer(call("PUT", "/api/tasks/T-1", as("doctor"), R"({"title":"Move cots","status":"in_progress"})"), 409,
                kJson, R"({"error":"Task T-1 is already done: reload the board before changing it to in_progress"})",
                "stale start");
  EXPECT_EQ(stored("_tasks.json"), done);
  // The broadcasts are compared unfiltered: a refused change sends no chat copy either.
  EXPECT_EQ(heard.seen(), std::vector<std::string>{});
}

TEST_F(TaskUpdates, RefusedUpdatesChangeNothing) {
  const std::string before = stored("_tasks.json");
  struct Case {
    const char* what;
    const char* path;
    const char* body;
    int status;
    std::string_view type;
    const char* answer;
  };
  // The unknown task comes with a valid body, so its 404 is from the lookup. Done with a capital
  // is refused although done is a status, so case matters; that case also sends the wrapped form,
  // which updates read as well.
  const Case cases[] = {
      {"an unknown task", "/api/tasks/T-9", R"({"title":"x"})", 404, kJson, R"({"error":"Task T-9 not found"})"},
      {"a body without a title", "/api/tasks/T-1", R"({"status":"done"})", 400, kJson,
       R"({"error":"Invalid task data: missing field `title`"})"},
      {"a status of its own", "/api/tasks/T-1", R"({"task":{"title":"x","status":"Done"}})", 400, kJson,
       R"({"error":"Invalid task status"})"},
      {"no JSON", "/api/tasks/T-1", "{", 400, kPlain, nullptr},
  };
  for (const Case& c : cases) {
    const Answer got = call("PUT", c.path, as("doctor"), c.body);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.header("Content-Type"), std::string(c.type)) << c.what;
    if (c.answer) {
      EXPECT_EQ(got.body, c.answer) << c.what;
    }
  }
  EXPECT_EQ(stored("_tasks.json"), before);
  EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{});
}

TEST_F(TaskUpdates, AClaimAssignsTheCallerWhateverTheBodySays) {
  // T-2 is open and has no assignee, so the claim can succeed. The assignee's id and name come
  // from the session (dev-4, Dan), and the claim itself moves the status to assigned.
  const Answer claimed = call("POST", "/api/tasks/T-2/claim", as("responder", "dev-4", "Dan"),
                              R"({"assignee_id":"dev-9","assignee_name":"Mallory"})");
  expect_answer(claimed, 200, kJson,
                task_json({{"assignee_id", "dev-4"},
                           {"assignee_name", "Dan"},
                           {"created_by_id", "dev-9"},
                           {"id", "T-2"},
                           {"priority", "low"},
                           {"status", "assigned"},
                           {"title", "Other"},
                           {"updated_at", std::string(kNow)}}),
                "claim");
  EXPECT_EQ(task_events(broadcasts_.seen()), std::vector<std::string>{"task_update"});
  // Taken between the first claim and the refused ones, so a later claim that replaced Dan, even a
  // doctor's, would show at the end.
  const std::string after = stored("_tasks.json");
  expect_answer(call("POST", "/api/tasks/T-2/claim", as("doctor")), 409, kJson,
                R"({"error":"Task is already assigned"})", "second claim");
  expect_answer(call("POST", "/api/tasks/T-9/claim", as("doctor")), 404, kJson, R"({"error":"Task T-9 not found"})",
                "unknown");
  EXPECT_EQ(stored("_tasks.json"), after);
}

TEST_F(TaskUpdates, DevicesClaimingOneTaskAtOnceGetOneSuccess) {
  std::vector<std::thread> devices;
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // does not move while they run; no lock is needed.
  std::vector<Answer> answers(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; the devices are dev-10
    // to dev-17.
    devices.emplace_back([&, i] {
      answers[i] = call("POST", "/api/tasks/T-2/claim", as("responder", fmt::format("dev-{}", 10 + i), "Ana"));
    });
  }
  for (std::thread& device : devices) device.join();
  std::string winner;
  int conflicts = 0;
  for (int i = 0; i < 8; ++i) {
    if (answers[i].status == 200) {
      // The winner is empty until the first 200, so a second success finds a name there and fails.
      // One success in eight leaves the 7 conflicts counted below.
      EXPECT_EQ(winner, "") << "a second success";
      winner = fmt::format("dev-{}", 10 + i);
    } else {
      expect_answer(answers[i], 409, kJson, R"({"error":"Task is already assigned"})", "a later claim");
      ++conflicts;
    }
  }
  EXPECT_EQ(conflicts, 7);
  const std::vector<records::Task> tasks = commands::load_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  // The device that was told 200 must also be the one stored, which the count of conflicts alone
  // would not show.
  EXPECT_EQ(tasks[1].assignee_id, winner);
  EXPECT_EQ(task_events(broadcasts_.seen()), std::vector<std::string>{"task_update"});
}

TEST_F(TaskRoutes, AHelpRequestIsRemovedOnlyOnceFinishedAndOnlyByAClinician) {
  // A task counts as a help request in two ways, by the request kind assistance or by the category
  // bed_assist. There is one of each here, one open and one assigned, and both count as active.
  store("_tasks.json",
        R"([{"id":"T-h","title":"Assistance requested: Ana","status":"open","request_kind":"assistance"},)"
        R"({"id":"T-b","title":"Bed","status":"assigned","category":"bed_assist"}])");
  // This task is active too, so a 403 instead of the 400 below shows that the role is judged
  // before the state.
  expect_answer(call("DELETE", "/api/tasks/T-h", as("responder")), 403, kJson,
                R"({"error":"This action requires a clinical field credential"})", "responder");
  for (const char* id : {"T-h", "T-b"}) {
    expect_answer(call("DELETE", fmt::format("/api/tasks/{}", id), as("doctor")), 400, kJson,
                  R"({"error":"Active assistance requests must be claimed and resolved before removal"})", id);
  }
  // The same two tasks, now finished in the two possible ways tried here, cancelled and done.
  store("_tasks.json",
        R"([{"id":"T-h","title":"Assistance requested: Ana","status":"cancelled","request_kind":"assistance"},)"
        R"({"id":"T-b","title":"Bed","status":"done","category":"bed_assist"}])");
  expect_answer(call("DELETE", "/api/tasks/T-h", as("medic")), 200, kJson, R"({"deleted":"T-h"})", "cancelled");
  expect_answer(call("DELETE", "/api/tasks/T-b", as("paramedic")), 200, kJson, R"({"deleted":"T-b"})", "done");
  // Removing a task a second time is a 404, while removing one's own roster entry succeeds even
  // with nothing stored.
  expect_answer(call("DELETE", "/api/tasks/T-b", as("doctor")), 404, kJson, R"({"error":"Task T-b not found"})",
                "gone");
  // %20 decodes to a blank, and an id of blanks counts as none given.
  expect_answer(call("DELETE", "/api/tasks/%20", as("doctor")), 400, kJson, R"({"error":"Task ID is required"})",
                "blank id");
  EXPECT_EQ(stored("_tasks.json"), "[]");
}

TEST_F(TaskRoutes, TheListIsEveryTaskMostUrgentFirstWhateverTheQuery) {
  const Caller doctor = as("doctor");
  expect_answer(call("GET", "/api/tasks", doctor), 200, kJson, "[]", "no task store");
  store("_tasks.json",
        R"([{"id":"T-1","title":"a","priority":"low","status":"done"},)"
        R"({"id":"T-2","title":"b","priority":"someday","status":"open"},)"
        R"({"id":"T-3","title":"c","priority":"critical","status":"open"},)"
        R"({"id":"T-4","title":"d","priority":"normal","status":"done"},)"
        R"({"id":"T-5","title":"e","priority":"urgent","status":"open"}])");
  // The stored order is T-1 to T-5, so the list is sorted on its way out. T-2 has a priority
  // outside the known ones and still comes right after the urgent T-5 and ahead of the normal T-4,
  // not at the end behind the low T-1.
  const std::vector<std::string> order = {"T-3", "T-5", "T-2", "T-4", "T-1"};
  // A filter on status=done would leave T-4 and T-1; all five are expected both times.
  for (const char* path : {"/api/tasks", "/api/tasks?status=done"}) {
    const Answer got = call("GET", path, as("responder"));
    ASSERT_EQ(got.status, 200) << path;
    std::vector<std::string> ids;
    const json::Value list = json::parse(got.body).value();
    for (const json::Value& task : *list.as_array()) {
      ids.push_back(*task.as_object()->find("id")->as_string());
    }
    EXPECT_EQ(ids, order) << path;
  }
}

// The roles the role permissions admit to each task route, and what a patient session gets.
TEST_F(TaskRoutes, WhoReachesWhichTaskRoute) {
  struct Case {
    const char* method;
    const char* path;
    const char* role;
    int status;
  };
  // No task is stored, so a 404 is the sign of a caller who got past the permissions to the
  // lookup, and a 403 of one who did not.
  const Case cases[] = {
      {"GET", "/api/tasks", "patient", 403},          {"POST", "/api/tasks", "patient", 403},
      {"PUT", "/api/tasks/T-1", "patient", 403},      {"DELETE", "/api/tasks/T-1", "patient", 403},
      {"POST", "/api/tasks/T-1/claim", "patient", 403}, {"DELETE", "/api/tasks/T-1", "responder", 403},
      {"GET", "/api/tasks", "responder", 200},        {"DELETE", "/api/tasks/T-1", "medic", 404},
      {"POST", "/api/tasks/T-1/claim", "responder", 404},
  };
  for (const Case& c : cases) {
    Caller caller = as(c.role);
    if (std::string_view(c.role) == "patient") caller.patient_id = "PAT-1";
    // A body goes with an update and with a new task; claims, removals and reads go without. The
    // string_view conversions make == compare characters instead of pointers.
    const std::optional<std::string_view> body =
        std::string_view(c.method) == "PUT" || (std::string_view(c.method) == "POST" && std::string_view(c.path) == "/api/tasks")
            ? std::optional<std::string_view>(R"({"title":"t"})")
            : std::nullopt;
    const Answer got = call(c.method, c.path, caller, body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " as " << c.role << ": " << got.body;
  }
  EXPECT_EQ(stored("_tasks.json"), "<none>");
}

}  // namespace
}  // namespace kivo::http::api
