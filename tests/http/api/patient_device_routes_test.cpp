// The bedside device routes over HTTPS through the program's route table: the patient's
// identity and location, asking for help and what the request stores, repeated requests,
// cancelling and who may cancel what, the list of requests, and every session that is not a
// bound patient session refused before anything runs.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/logistics/tasks.hpp"
#include "people_routes_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using mesh::testing::at;

// Runs each test against the served route table with one stored patient, PAT-1, in place. Tests
// send a request as a caller, check the status and body of the answer, then look at what the
// request left behind: the text of _tasks.json and the recorded broadcasts. Most bedside requests
// go through ask(), and id_of() pulls the new task's id out of the answer for later steps. Tests
// that need a second patient store that record themselves.
class PatientDeviceRoutes : public PeopleRoutes {
 protected:
  void SetUp() override {
    store("PAT-1.json",
          R"({"id":"PAT-1","name":"Rosa","status":"stable","language":"Spanish","wardId":"W1","roomNumber":"12"})");
  }
  // Falls back to "<no id>" when the body is not JSON, is not an object, or has no text id. A
  // refused request therefore gives a readable value in the failure message instead of a null
  // dereference.
  std::string id_of(const Answer& answer) {
    const auto value = json::parse(answer.body);
    const json::Value* id = value && value->as_object() ? value->as_object()->find("id") : nullptr;
    return id && id->as_string() ? *id->as_string() : "<no id>";
  }
  // The default caller is device bed-1 of PAT-1. Pass another caller to act as a second device or
  // another patient.
  Answer ask(std::string_view body, const Caller& caller = patient_device("PAT-1")) {
    return call("POST", "/api/patient/tasks", caller, body);
  }
};

TEST_F(PatientDeviceRoutes, TheIdentityShowsTheRecordAndWhereThePatientIs) {
  expect_answer(call("GET", "/api/patient/me", patient_device("PAT-1")), 200, kJson,
                R"({"language":"Spanish","location":"W1 · 12","name":"Rosa","patient_id":"PAT-1","status":"stable"})",
                "ward and room");
  struct Case {
    const char* record;
    const char* answer;
  };
  // Location joins ward and room with " · " and keeps only parts that are non-empty text: room "4"
  // alone gives "4", an empty room leaves "W2", and ward 7 with a null room gives "". Name,
  // language and status are different: they come back in whatever JSON type the record holds, and
  // as null when absent.
  const Case cases[] = {
      {R"({"id":"PAT-2","name":"Ivo","roomNumber":"4"})",
       R"({"language":null,"location":"4","name":"Ivo","patient_id":"PAT-2","status":null})"},
      {R"({"id":"PAT-2","wardId":"W2","roomNumber":""})",
       R"({"language":null,"location":"W2","name":null,"patient_id":"PAT-2","status":null})"},
      {R"({"id":"PAT-2","wardId":7,"roomNumber":null,"name":["I","vo"],"language":3,"status":{"s":1}})",
       R"({"language":3,"location":"","name":["I","vo"],"patient_id":"PAT-2","status":{"s":1}})"},
      {R"({"id":"PAT-2"})", R"({"language":null,"location":"","name":null,"patient_id":"PAT-2","status":null})"},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same record, so an answer that matches its row also shows that the
    // route reads the record as it stands now.
    store("PAT-2.json", c.record);
    expect_answer(call("GET", "/api/patient/me", patient_device("PAT-2")), 200, kJson, c.answer, c.record);
  }
  // PAT-3 is never stored. The session itself is valid, so the answer is 404 and not 403.
  expect_answer(call("GET", "/api/patient/me", patient_device("PAT-3")), 404, kJson,
                R"({"error":"Patient not found"})", "record gone");
}

// Every session that is not a patient session bound to a patient, on every route of the
// family: the role permissions refuse some, the handlers the rest, and nothing is stored.
TEST_F(PatientDeviceRoutes, OnlyABoundPatientSessionGetsThrough) {
  // One real task is stored first, so the comparison at the end is made against actual content and
  // would also notice a changed or removed task.
  ASSERT_EQ(ask(R"({"request_id":"r-1"})").status, 200);
  const std::string before = stored("_tasks.json");
  constexpr const char* kRequired = R"({"error":"Patient session required"})";
  constexpr const char* kRole = R"({"error":"This action requires a clinical field credential"})";
  struct Case {
    Caller caller;
    const char* method;
    const char* path;
    const char* answer;
  };
  // The same responder gets two different refusals: the reads reach the handler and fail on the
  // session, while POST and PUT are stopped earlier by the role's permissions. The PUT rows are
  // answered about the session or the role, not about whether T-1 exists.
  const Case cases[] = {
      {as("doctor"), "GET", "/api/patient/me", kRequired},
      {as("medic"), "GET", "/api/patient/tasks", kRequired},
      {as("paramedic"), "POST", "/api/patient/tasks", kRequired},
      {as("doctor"), "PUT", "/api/patient/tasks/T-1", kRequired},
      {as("responder"), "GET", "/api/patient/me", kRequired},
      {as("responder"), "GET", "/api/patient/tasks", kRequired},
      {as("responder"), "POST", "/api/patient/tasks", kRole},
      {as("responder"), "PUT", "/api/patient/tasks/T-1", kRole},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {} as {}", c.method, c.path, c.caller.role);
    // The POST rows carry a valid body because the route reads the body before the session;
    // without one, the answer could be about the body instead of the expected 403.
    const std::optional<std::string_view> body =
        std::string_view(c.method) == "POST" ? std::optional<std::string_view>(R"({"request_id":"r-9"})") : std::nullopt;
    expect_answer(call(c.method, c.path, c.caller, body), 403, kJson, c.answer, what);
  }
  EXPECT_EQ(stored("_tasks.json"), before);
}

TEST_F(PatientDeviceRoutes, AHelpRequestIsABedsideTaskOfTheBoundPatient) {
  // The request id is trimmed and the type is trimmed and lowercased, so " r-1 " becomes "r-1" and
  // "Water" becomes "water". The patient_id and title sent here must be ignored: the task belongs
  // to the session's PAT-1 and gets a title built from the patient's name.
  const Answer asked = ask(R"({"request_id":" r-1 ","assistance_type":"Water","patient_id":"PAT-9","title":"x"})");
  const std::string id = id_of(asked);
  expect_answer(asked, 200, kJson,
                fmt::format(R"({{"assignee_id":"","assignee_name":"","assistance_type":"water","category":"bed_assist",)"
                            R"("created_at":"2026-12-19T06:30:05+00:00","created_by":"Rosa","created_by_id":"bed-1",)"
                            R"("description":"Rosa requested water assistance from W1 · 12.","due_hint":"Now",)"
                            R"("escalate_at":"","id":"{}","location_snapshot":"W1 · 12","patient_id":"PAT-1",)"
                            R"("priority":"normal","request_id":"r-1","request_kind":"assistance",)"
                            R"("requester_client_id":"bed-1","status":"open","title":"Assistance requested: Rosa",)"
                            R"("updated_at":"2026-12-19T06:30:05+00:00"}})",
                            id),
                "request");
  std::vector<std::string> events;
  // Chat events are left out of the comparison, so the check is that exactly one task event goes
  // out, whatever chat accompanies it.
  for (const std::string& type : types_of(broadcasts_.seen())) {
    if (type != "chat") events.push_back(type);
  }
  EXPECT_EQ(events, std::vector<std::string>{"new_task_notify"});

  struct Case {
    const char* body;
    const char* type;
    const char* priority;
  };
  // Each row needs a new request id, since a repeated one would return the earlier task. Only
  // "urgent" raises the priority here; a missing, non-text or blank type becomes "general" at
  // normal priority.
  const Case cases[] = {
      {R"({"request_id":"r-2","assistance_type":"URGENT "})", "urgent", "urgent"},
      {R"({"request_id":"r-3"})", "general", "normal"},
      {R"({"request_id":"r-4","assistance_type":5})", "general", "normal"},
      {R"({"request_id":"r-5","assistance_type":"  "})", "general", "normal"},
  };
  for (const Case& c : cases) {
    const auto task = json::parse(ask(c.body).body).value();
    EXPECT_EQ(*task.as_object()->find("assistance_type")->as_string(), c.type) << c.body;
    EXPECT_EQ(*task.as_object()->find("priority")->as_string(), c.priority) << c.body;
  }
}

TEST_F(PatientDeviceRoutes, ANameThatIsNoTextIsPatientAndNoLocationEndsTheDescription) {
  // A null name falls back to "Patient" in both texts. With an empty ward and no room, the
  // description ends after "assistance", without the "from ..." part that PAT-1's has.
  store("PAT-2.json", R"({"id":"PAT-2","name":null,"wardId":""})");
  const auto task = json::parse(ask(R"({"request_id":"r-1"})", patient_device("PAT-2")).body).value();
  EXPECT_EQ(*task.as_object()->find("title")->as_string(), "Assistance requested: Patient");
  EXPECT_EQ(*task.as_object()->find("description")->as_string(), "Patient requested general assistance.");
  EXPECT_EQ(*task.as_object()->find("location_snapshot")->as_string(), "");
}

TEST_F(PatientDeviceRoutes, ARequestWithoutAnIdOrWithoutItsPatientMakesNothing) {
  struct Case {
    const char* what;
    Caller caller;
    const char* body;
    const char* content_type;
    int status;
    std::string_view type;
    const char* answer;
  };
  // A null answer means that only the status and content type are checked. Valid JSON of the wrong
  // shape, such as the array, gets the JSON error about the id, whereas unparsable text and a
  // wrong content type are refused in plain text. The Unicode row uses a no-break space and an
  // ideographic space, so trimming has to cover more than ASCII blanks.
  const Case cases[] = {
      {"an empty object", patient_device("PAT-1"), "{}", "application/json", 400, kJson,
       R"({"error":"Request ID is required"})"},
      {"spaces only", patient_device("PAT-1"), R"({"request_id":"  "})", "application/json", 400, kJson,
       R"({"error":"Request ID is required"})"},
      {"Unicode blanks only", patient_device("PAT-1"), R"({"request_id":"\u00a0\u3000"})", "application/json", 400,
       kJson, R"({"error":"Request ID is required"})"},
      {"a number", patient_device("PAT-1"), R"({"request_id":7})", "application/json", 400, kJson,
       R"({"error":"Request ID is required"})"},
      {"an array body", patient_device("PAT-1"), R"(["r-1"])", "application/json", 400, kJson,
       R"({"error":"Request ID is required"})"},
      {"the record is gone", patient_device("PAT-4"), R"({"request_id":"r-1"})", "application/json", 404, kJson,
       R"({"error":"Patient not found"})"},
      {"not JSON", patient_device("PAT-1"), R"({"request_id":)", "application/json", 400, kPlain, nullptr},
      {"not declared as JSON", patient_device("PAT-1"), R"({"request_id":"r-1"})", "text/plain", 415, kPlain, nullptr},
      // The body is read before the session: a clinician's broken body is refused as such.
      {"a doctor's broken body", as("doctor"), "{", "application/json", 400, kPlain, nullptr},
  };
  for (const Case& c : cases) {
    const Answer got = call("POST", "/api/patient/tasks", c.caller, c.body, c.content_type);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.header("Content-Type"), std::string(c.type)) << c.what;
    if (c.answer) {
      EXPECT_EQ(got.body, c.answer) << c.what;
    }
  }
  EXPECT_EQ(stored("_tasks.json"), "<none>");
  // Here chat is not filtered out: a refused request may broadcast nothing at all.
  EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{});
}

TEST_F(PatientDeviceRoutes, TheSameRequestIdIsOneRequestPerDevice) {
  const Answer first = ask(R"({"request_id":"r-1"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // The clock moves and the type changes, so a task that was rebuilt or updated would differ from
  // the first answer. The repeat must return the first body unchanged, still "general" and with
  // the old times.
  set_now(at(std::chrono::seconds(10)));
  expect_answer(ask(R"({"request_id":"r-1","assistance_type":"urgent"})"), 200, kJson, first.body, "same device");
  // The same id from bed-2 makes a second task for the same patient, because the repeat check also
  // depends on the device. That is why two tasks are stored after three requests.
  const Answer other = ask(R"({"request_id":"r-1"})", patient_device("PAT-1", "bed-2", "Bed 2"));
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(id_of(other), id_of(first));
  EXPECT_EQ(commands::load_tasks().size(), 2u);
}

TEST_F(PatientDeviceRoutes, ADeviceCancelsOnlyAPendingRequestOfItsPatient) {
  store("PAT-2.json", R"({"id":"PAT-2","name":"Ivo"})");
  const std::string mine = id_of(ask(R"({"request_id":"r-1"})"));
  const std::string assigned = id_of(ask(R"({"request_id":"r-2"})"));
  const std::string theirs = id_of(ask(R"({"request_id":"r-1"})", patient_device("PAT-2", "bed-9")));
  ASSERT_EQ(call("POST", fmt::format("/api/tasks/{}/claim", assigned), as("doctor")).status, 200);
  // This task names PAT-1 but comes from the staff route, so it tests that a matching patient is
  // not enough to allow the cancel.
  const Answer plain = call("POST", "/api/tasks", as("doctor"), R"({"title":"Not a help request","patient_id":"PAT-1"})");
  ASSERT_EQ(plain.status, 200) << plain.body;

  // Created after the set-up requests and the claim, so that the list checked below holds only the
  // event of the cancel.
  mesh::testing::BroadcastRecorder heard;
  // Another device of the same patient, sending a body that the route never reads.
  const Caller sibling = patient_device("PAT-1", "bed-2", "Bed 2");
  const Answer cancelled = call("PUT", fmt::format("/api/patient/tasks/{}", mine), sibling, R"({"status":"open"})");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  const auto task = json::parse(cancelled.body).value();
  EXPECT_EQ(*task.as_object()->find("status")->as_string(), "cancelled");
  // Cancelling from bed-2 leaves bed-1 as the creator; the right to cancel goes by patient, not by
  // device.
  EXPECT_EQ(*task.as_object()->find("created_by_id")->as_string(), "bed-1");
  EXPECT_EQ(types_of(heard.seen()), std::vector<std::string>{"task_complete"});
  // A request that a clinician has already claimed can still be cancelled, and the PUT needs no
  // body.
  EXPECT_EQ(call("PUT", fmt::format("/api/patient/tasks/{}", assigned), sibling).status, 200);

  struct Case {
    const char* what;
    std::string id;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"already cancelled", mine, 500, R"({"error":"Only an open or assigned request can be cancelled"})"},
      {"another patient's", theirs, 403, R"({"error":"This patient session does not own the request"})"},
      {"not a help request", id_of(plain), 403, R"({"error":"This patient session does not own the request"})"},
      {"unknown", "T-nope", 404, R"({"error":"Task T-nope not found"})"},
  };
  // Taken after the two successful cancels, so the refused ones below must leave the file exactly
  // as it is here.
  const std::string before = stored("_tasks.json");
  for (const Case& c : cases) {
    expect_answer(call("PUT", "/api/patient/tasks/" + c.id, patient_device("PAT-1")), c.status, kJson, c.answer,
                  c.what);
  }
  EXPECT_EQ(stored("_tasks.json"), before);
}

TEST_F(PatientDeviceRoutes, TheListIsEveryRequestOfThePatientNewestFirst) {
  expect_answer(call("GET", "/api/patient/tasks", patient_device("PAT-1")), 200, kJson, "[]", "none yet");
  store("PAT-2.json", R"({"id":"PAT-2","name":"Ivo"})");
  const std::string first = id_of(ask(R"({"request_id":"r-1"})"));
  // The three requests of PAT-1 are made at 0, 60 and 120 seconds, giving each its own creation
  // time. The cancel, claim and finish all come later, at 120, and must not change the order.
  set_now(at(std::chrono::seconds(60)));
  const std::string second = id_of(ask(R"({"request_id":"r-2"})", patient_device("PAT-1", "bed-2")));
  (void)ask(R"({"request_id":"r-1"})", patient_device("PAT-2", "bed-9"));
  set_now(at(std::chrono::seconds(120)));
  const std::string third = id_of(ask(R"({"request_id":"r-3"})"));
  ASSERT_EQ(call("PUT", "/api/patient/tasks/" + first, patient_device("PAT-1")).status, 200);
  // A PUT replaces the whole task: the finished request is sent back whole.
  const Answer claimed = call("POST", fmt::format("/api/tasks/{}/claim", second), as("doctor"));
  ASSERT_EQ(claimed.status, 200);
  std::string finished = claimed.body;
  // 19 is the length of "status":"assigned" with its quotes. If the claim's answer lacked that
  // text, find would return npos and replace would throw, failing the test here.
  finished.replace(finished.find(R"("status":"assigned")"), 19, R"("status":"done")");
  ASSERT_EQ(call("PUT", fmt::format("/api/tasks/{}", second), as("doctor"), finished).status, 200);

  // bed-3 has made no request itself, so a full list shows that selection is by patient. PAT-2's
  // request must not appear.
  const Answer got = call("GET", "/api/patient/tasks", patient_device("PAT-1", "bed-3"));
  ASSERT_EQ(got.status, 200);
  std::vector<std::string> listed;
  // The parsed value is kept in a variable because the loop walks an array inside it; a temporary
  // could be destroyed before the first round.
  const json::Value list = json::parse(got.body).value();
  for (const json::Value& task : *list.as_array()) {
    listed.push_back(*task.as_object()->find("id")->as_string() + " " +
                     *task.as_object()->find("status")->as_string());
  }
  // Finished and cancelled requests stay in the list, and the order is that of creation: 120, 60,
  // then 0 seconds.
  EXPECT_EQ(listed, (std::vector<std::string>{third + " open", second + " done", first + " cancelled"}));
}

}  // namespace
}  // namespace kivo::http::api
