// The patient routes and the clinicians' export routes over HTTPS through the program's route
// table: bodies read as records with the routes' own 400 prefixes, ids from the path, events
// bare or wrapped, the status from the query alone, the attachment download with its types
// and its one failure answer, the desktop window's upload of a file's own bytes under its
// larger limit (a path without a route to every other caller), deletion, the operations' error texts as statuses, and which roles each route admits (the
// export routes' answers are export_routes_test.cpp's).
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/patient_attachments.hpp"
#include "http/api/patient_routes.hpp"
#include "patient_routes_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;

// Sent without `data`, which is optional for a client: the stored form below shows it filled in as
// null. The same text serves bare, and wrapped under an `event` key.
constexpr std::string_view kEvent = R"({"id":"e1","timestamp":"2026-12-19T06:00:00Z","type":"note","summary":"Seen"})";
// The reader adds the absent `data` as null and the writer puts the keys in alphabetical order, so
// this text differs from the one sent although it is the same event. Tests compare stored bytes
// with it, so a change to the event's fields changes this line too.
constexpr std::string_view kStoredEvent =
    R"({"data":null,"id":"e1","summary":"Seen","timestamp":"2026-12-19T06:00:00Z","type":"note"})";

// A record as the store writes it, every field but the given ones at its default.
std::string full_record(std::string_view id, std::string_view name, std::string_view admitted,
                        std::string_view events = "[]", std::string_view status = "active",
                        std::string_view attachments = "[]") {
  // The text goes through fmt, so a literal brace is doubled and a bare {} takes an argument. The
  // arguments follow the alphabetical order of the keys (admittedAt, attachmentNames, events, id,
  // name, status), not the order of the parameters. `events` and `attachments` go in as raw JSON
  // arrays; the others land between quotes without escaping, so a name holding a quote would break
  // the expected text.
  return fmt::format(
      R"({{"admittedAt":"{}","age":0.0,"ageUnit":"years","allergies":[],"attachmentNames":{},)"
      R"("dietaryProfile":{{"diet":"Regular","feedingAssistance":false,"foodAllergies":[],"notes":"","restrictions":[],"texture":"Regular"}},)"
      R"("events":{},"id":"{}","initialVitals":{{"gcs":0.0,"hr":0.0,"pain":0.0,"rr":0.0,"sbp":0.0,"spo2":0.0,"temp":0.0}},)"
      R"("injuryTime":"","mechanism":"","name":"{}","nextOfKin":"","noteEntries":[],"notes":"",)"
      R"("plan":{{"drugs":[],"escalate":[],"march":[],"recovery":[],"rx":[]}},"pregnant":false,"publicOptIn":false,)"
      R"("regions":[],"roomNumber":"","sex":"U","spokenLanguage":"English","status":"{}",)"
      R"("triage":{{"gcsCat":"--","hemoClass":"--","priority":"--","priorityLabel":""}},"wardId":"","weight":70.0}})",
      admitted, attachments, events, id, name, status);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server, an
// empty data directory and a fresh broadcast recorder. The inherited TearDown also fails a test of
// this suite if a route broadcast something to the mesh.
class PatientRoutes : public PatientRouteTest {};

// Three checks answer in turn: the content type (415, plain text), the record reader (400 with the
// "Invalid patient data:" prefix) and the operation itself (400 without the prefix). The cases pin
// which of them speaks, because clients see the text as it stands.
TEST_F(PatientRoutes, CreateRefusesABodyThatIsNoRecordWithItsOwnPrefix) {
  struct Case {
    std::string_view body;
    std::string_view content_type;
    int status;
    std::string_view type;
    std::string_view answer;
  };
  // `id` must be present but may be empty, whereas a missing `name` passes the reader and is
  // refused later by the operation. The last body would create a patient if it were sent as JSON,
  // so its 415 comes from the content type alone.
  const Case cases[] = {
      {R"({"name":"A"})", kJson, 400, kJson, R"({"error":"Invalid patient data: missing field `id`"})"},
      {"5", kJson, 400, kJson, R"({"error":"Invalid patient data: invalid type: integer `5`, expected struct PatientRecord"})"},
      {R"({"id":"","name":"A","age":"old"})", kJson, 400, kJson,
       R"({"error":"Invalid patient data: invalid type: string \"old\", expected f64"})"},
      // The operation's own refusal comes after the reader's: no name, no patient.
      {R"({"id":""})", kJson, 400, kJson, R"({"error":"Name is required."})"},
      {R"({"id":"","name":"A"})", "text/plain", 415, kPlain, "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    expect_answer(call("POST", "/api/patients", "doctor", c.body, c.content_type), c.status, c.type, c.answer, c.body);
  }
  // The id a successful create would have been given under the fixture's fixed clock, 2026-12-19
  // 06:30:05. No file under it means that none of the refused bodies was stored.
  EXPECT_FALSE(fs::exists(patient_file("PAT-20261219-063005")));
}

// Three creates run within the same fixed second, and their order matters: the first takes the id
// made from the clock, the second has to step past it, and the third names it outright.
TEST_F(PatientRoutes, CreateGivesAnEmptyOrInvalidIdAFreshOneAndRefusesATakenOne) {
  const Answer first = call("POST", "/api/patients", "responder", R"({"id":"","name":"Ana"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The body held just an id and a name. The answer is the whole record with its defaults, and
  // admittedAt comes from the clock as well, written with a +00:00 offset.
  const std::string ana = full_record("PAT-20261219-063005", "Ana", "2026-12-19T06:30:05+00:00");
  EXPECT_EQ(first.body, ana);
  const std::string id = *json::parse(first.body).value().as_object()->find("id")->as_string();
  // The pattern allows an optional numeric suffix, so it covers both this id and the "-2" form the
  // next create receives.
  EXPECT_TRUE(std::regex_match(id, std::regex("^PAT-[0-9]{8}-[0-9]{6}(-[0-9]+)?$"))) << id;
  EXPECT_EQ(stored("PAT-20261219-063005"), ana);

  // The same second again, and an id the store would not take: the next free suffix.
  const Answer second = call("POST", "/api/patients", "doctor", R"({"id":"../x","name":"Bo"})");
  EXPECT_EQ(second.body, full_record("PAT-20261219-063005-2", "Bo", "2026-12-19T06:30:05+00:00"));

  // A well-formed id that is already in use is a conflict and gets no suffix: the caller meant
  // that patient, so the answer is 409 and Ana's stored file keeps its bytes.
  expect_answer(call("POST", "/api/patients", "doctor", R"({"id":"PAT-20261219-063005","name":"Cy"})"), 409, kJson,
                R"({"error":"Patient ID already exists. Use update to modify."})", "taken");
  EXPECT_EQ(stored("PAT-20261219-063005"), ana);
  expect_answer(call("GET", "/api/patients/PAT-20261219-063005"), 200, kJson, ana, "read back");
}

TEST_F(PatientRoutes, ListIsEverySummaryNewestFirstWhateverTheQuery) {
  store("PAT-old", R"({"id":"PAT-old","name":"Old","admittedAt":"2026-12-01T08:00:00+00:00","status":"critical"})");
  store("PAT-new", R"({"id":"PAT-new","name":"New","admittedAt":"2026-12-18T08:00:00+00:00","roomNumber":"4",)"
                   R"("triage":{"priority":"T1"},"initialVitals":{"hr":120,"sbp":90,"spo2":94}})");
  // PAT-new comes first because its admission is later, not because of its name or the order of
  // storing. Fields missing from the stored documents appear with defaults (status "active",
  // priority "--", sex "U"), and whole numbers come out as floats: a stored hr of 120 is answered
  // as 120.0.
  const std::string expected =
      R"([{"admittedAt":"2026-12-18T08:00:00+00:00","age":0.0,"allergies":[],)"
      R"("dietaryProfile":{"diet":"Regular","feedingAssistance":false,"foodAllergies":[],"notes":"","restrictions":[],"texture":"Regular"},)"
      R"("hr":120.0,"id":"PAT-new","mechanism":"","name":"New","priority":"T1","roomNumber":"4","sbp":90.0,"sex":"U",)"
      R"("spo2":94.0,"status":"active","topMeds":"","wardId":""},)"
      R"({"admittedAt":"2026-12-01T08:00:00+00:00","age":0.0,"allergies":[],)"
      R"("dietaryProfile":{"diet":"Regular","feedingAssistance":false,"foodAllergies":[],"notes":"","restrictions":[],"texture":"Regular"},)"
      R"("hr":0.0,"id":"PAT-old","mechanism":"","name":"Old","priority":"--","roomNumber":"","sbp":0.0,"sex":"U",)"
      R"("spo2":0.0,"status":"critical","topMeds":"","wardId":""}])";
  // Each query would change the answer if it were read: status=critical would drop PAT-new,
  // full=true would return whole records, and %FF is not valid UTF-8 once decoded. All three paths
  // must give the same bytes.
  for (std::string_view path : {"/api/patients", "/api/patients?status=critical&full=true", "/api/patients?status=%FF"}) {
    expect_answer(call("GET", path, "responder"), 200, kJson, expected, path);
  }
}

// A device's poll with the tag of its last list: 304 with the tag and no body while nothing
// changed, the new list and a new tag once anything did (through a route, or a file written
// behind the program's back); a patient session is refused before any tag is compared.
TEST_F(PatientRoutes, ListAnswersAConditionalPollWith304UntilSomethingChanges) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","admittedAt":"2026-12-01T08:00:00+00:00"})");
  // Builds its own curl arguments because the fixture's call() has no parameter for a further
  // header. Without a tag it is a plain request, which gives the first list and the tag to compare
  // with later.
  auto poll = [&](std::optional<std::string> tag, std::string_view role = "responder") {
    std::vector<std::string> args = {"--cacert", ca(), "-H", bearer(session_for(std::string(role), "dev-7",
                                                                                  role == "patient" ? std::optional<std::string>("PAT-1") : std::nullopt))};
    if (tag) args.insert(args.end(), {"-H", "If-None-Match: " + *tag});
    args.push_back(served_->tls_url("/api/patients"));
    return fetch(std::move(args));
  };
  const Answer first = poll(std::nullopt);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag").value_or("");
  // The tag must be a strong one, in quotes and not empty: it starts with a quote, not with W/.
  // The later comparisons rely on this, since they build the weak form by putting W/ in front.
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_NE(first.body.find(R"("name":"Ana")"), std::string::npos);

  // If-None-Match compares weakly, so the W/ form of the current tag matches, as do a list that
  // contains it and the star. In each case the answer carries the strong tag again and no body.
  for (const std::string& asked : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    const Answer same = poll(asked);
    EXPECT_EQ(same.status, 304) << asked;
    EXPECT_EQ(same.header("ETag"), tag) << asked;
    EXPECT_EQ(same.body, "") << asked;
  }
  EXPECT_EQ(poll(std::string("\"other\"")).status, 200);
  // The tag is the current one, so a comparison made before the role check would answer 304 and
  // tell a patient's session that the list is unchanged. The 403 shows that the role is checked
  // first.
  EXPECT_EQ(poll(tag, "patient").status, 403);

  // The first kind of change goes through a route. The old tag must then bring a full 200 with the
  // new status, and the new tag must in turn give 304, so a device can go on polling with whatever
  // tag it received last.
  expect_answer(call("PUT", "/api/patients/PAT-a/status?status=critical", "responder"), 200, kJson,
                R"({"id":"PAT-a","status":"critical"})", "status");
  const Answer changed = poll(tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.body.find(R"("status":"critical")"), std::string::npos);
  const std::string second = changed.header("ETag").value_or("");
  EXPECT_NE(second, tag);
  EXPECT_EQ(poll(second).status, 304);

  // The second kind of change bypasses the routes: the file is written directly through the record
  // store. The list has to notice it on the next poll, so a tag or cached list refreshed by the
  // routes alone would fail here.
  store("PAT-b", R"({"id":"PAT-b","name":"Bo","admittedAt":"2026-12-02T08:00:00+00:00"})");
  const Answer behind = poll(second);
  EXPECT_EQ(behind.status, 200);
  EXPECT_NE(behind.body.find(R"("name":"Bo")"), std::string::npos);
}

// The path decides which patient is written. The body names PAT-b on purpose, and PAT-b's bytes
// are captured beforehand to show that they do not change.
TEST_F(PatientRoutes, ReplacingStoresUnderThePathIdOnly) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  store("PAT-b", R"({"id":"PAT-b","name":"Bo"})");
  const std::string bo = stored("PAT-b");
  // The expected record has PAT-a's id with the other values from the body. Replacing stores a
  // full record, so the two-field document from before comes back with every default filled in.
  const std::string expected = full_record("PAT-a", "Ana Lima", "2026-12-01T08:00:00+00:00", "[]", "stable");
  expect_answer(call("PUT", "/api/patients/PAT-a", "responder",
                     R"({"id":"PAT-b","name":"Ana Lima","admittedAt":"2026-12-01T08:00:00+00:00","status":"stable"})"),
                200, kJson, expected, "put");
  EXPECT_EQ(stored("PAT-a"), expected);
  EXPECT_EQ(stored("PAT-b"), bo);

  // A record may also arrive as an array, read by position. The first position is a text field, so
  // the integer 1 fails on its type there, not on being an array.
  expect_answer(call("PUT", "/api/patients/PAT-a", "doctor", "[1]"), 400, kJson,
                R"({"error":"Invalid patient data: invalid type: integer `1`, expected a string"})", "array form");
  // A name of one space counts as no name. The empty id in the body is harmless, since the path
  // supplies the id.
  expect_answer(call("PUT", "/api/patients/PAT-a", "doctor", R"({"id":"","name":" "})"), 400, kJson,
                R"({"error":"Name is required."})", "validation");
  // Replacing does not create: a valid id without a file is 404, and the check after it confirms
  // that no file was left behind.
  expect_answer(call("PUT", "/api/patients/PAT-zz", "doctor", R"({"id":"PAT-zz","name":"Zed"})"), 404, kJson,
                R"({"error":"Patient not found"})", "absent");
  EXPECT_FALSE(fs::exists(patient_file("PAT-zz")));
  EXPECT_EQ(stored("PAT-a"), expected);
}

TEST_F(PatientRoutes, EventsBareOrWrappedGoFirst) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","events":[]})");
  const Answer wrapped = call("POST", "/api/patients/PAT-a/events", "responder", fmt::format(R"({{"event":{}}})", kEvent));
  EXPECT_EQ(wrapped.status, 200);
  // Adding an event edits the stored document in place. The patient keeps its few keys and gets no
  // defaults, unlike a replacement, which writes the full record.
  EXPECT_EQ(wrapped.body, fmt::format(R"({{"events":[{}],"id":"PAT-a","name":"Ana"}})", kStoredEvent));

  const std::string_view second = R"({"id":"e2","timestamp":"t","type":"vitals","summary":"HR 90","data":{"hr":90}})";
  // The second event is sent without the wrapper and its data is an object. It is expected ahead
  // of e1, so new events go to the front whatever their timestamps: this one is merely "t", and
  // the route accepts it as text.
  const Answer bare = call("POST", "/api/patients/PAT-a/events", "doctor", second);
  const std::string expected = fmt::format(
      R"({{"events":[{{"data":{{"hr":90}},"id":"e2","summary":"HR 90","timestamp":"t","type":"vitals"}},{}],"id":"PAT-a","name":"Ana"}})",
      kStoredEvent);
  expect_answer(bare, 200, kJson, expected, "bare");
  EXPECT_EQ(stored("PAT-a"), expected);

  struct Case {
    std::string_view body;
    std::string_view answer;
  };
  // The presence of the `event` key decides which form is read. With {"event":null} the null
  // itself is taken as the event, and in the third case the timestamp, type and summary beside the
  // wrapper are ignored, so the inner object is reported as missing its timestamp.
  const Case refused[] = {
      {R"({"event":null})", R"({"error":"Invalid patient event: invalid type: null, expected struct PatientEvent"})"},
      {R"({"id":"e3","type":"note","summary":"s"})", R"({"error":"Invalid patient event: missing field `timestamp`"})"},
      {R"({"event":{"id":"e3"},"timestamp":"t","type":"note","summary":"s"})",
       R"({"error":"Invalid patient event: missing field `timestamp`"})"},
      {R"("note")", R"({"error":"Invalid patient event: invalid type: string \"note\", expected struct PatientEvent"})"},
  };
  for (const Case& c : refused) {
    expect_answer(call("POST", "/api/patients/PAT-a/events", "doctor", c.body), 400, kJson, c.answer, c.body);
  }
  // None of the four refused bodies may touch the file, so it still holds e2 followed by e1.
  EXPECT_EQ(stored("PAT-a"), expected);
}

TEST_F(PatientRoutes, StatusComesFromTheQueryAlone) {
  // `extra` is not a field of the patient record. It has to survive the change of status, which
  // shows that the operation edits the stored document and does not rewrite it through the record
  // type.
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","extra":{"kept":true}})");
  expect_answer(call("PUT", "/api/patients/PAT-a/status?status=stable", "responder"), 200, kJson,
                R"({"id":"PAT-a","status":"stable"})", "stable");
  EXPECT_EQ(stored("PAT-a"), R"({"extra":{"kept":true},"id":"PAT-a","name":"Ana","status":"stable"})");

  // A raw string, so the backslashes are real characters: this is the message as it looks inside a
  // JSON string. It is passed to fmt as an argument, not as the format.
  constexpr std::string_view kStatuses = R"(Status must be one of: [\"active\", \"stable\", \"critical\", \"transferred\", \"discharged\"])";
  struct Case {
    std::string_view path;
    std::optional<std::string_view> body;
    int status;
    std::string_view type;
    std::string answer;
  };
  // Status names are compared exactly, so "Stable" is refused like an unknown word. A status in
  // the body does not count: without the query parameter the answer is the query reader's plain
  // text, not the operation's JSON. The last case differs from the stored id in letter case alone
  // and is an invalid id, not an unknown patient.
  const Case cases[] = {
      {"/api/patients/PAT-a/status?status=Stable", std::nullopt, 400, kJson, fmt::format(R"({{"error":"{}"}})", kStatuses)},
      {"/api/patients/PAT-a/status?status=inactive", std::nullopt, 400, kJson, fmt::format(R"({{"error":"{}"}})", kStatuses)},
      {"/api/patients/PAT-a/status", R"({"status":"critical"})", 400, kPlain,
       "Failed to deserialize query string: missing field `status`"},
      {"/api/patients/PAT-zz/status?status=critical", std::nullopt, 404, kJson, R"({"error":"Patient not found"})"},
      {"/api/patients/pat-a/status?status=critical", std::nullopt, 400, kJson, R"({"error":"Invalid patient ID"})"},
  };
  for (const Case& c : cases) {
    expect_answer(call("PUT", c.path, "doctor", c.body), c.status, c.type, c.answer, c.path);
  }
  EXPECT_EQ(stored("PAT-a"), R"({"extra":{"kept":true},"id":"PAT-a","name":"Ana","status":"stable"})");
}

TEST_F(PatientRoutes, InvalidAndUnknownIdsTakeTheirStatuses) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> body;
  };
  const std::string event = std::string(kEvent);
  // The bodies are acceptable to the readers, so each refusal comes from the id in the path.
  // `event` is a named string because the case keeps just a view of it.
  const Case cases[] = {
      {"GET", "", std::nullopt},
      {"PUT", "", R"({"id":"","name":"A"})"},
      {"DELETE", "", std::nullopt},
      {"POST", "/events", event},
  };
  // Each route is asked twice. PAT-zz has the right form but no file, which gives 404. PAT-a%2Fb
  // is still one segment when the route is matched and becomes "PAT-a/b" once decoded, which is
  // not a valid id and gives 400 before a patient is looked for.
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {}", c.method, c.path);
    expect_answer(call(c.method, fmt::format("/api/patients/PAT-zz{}", c.path), "doctor", c.body), 404, kJson,
                  R"({"error":"Patient not found"})", what);
    expect_answer(call(c.method, fmt::format("/api/patients/PAT-a%2Fb{}", c.path), "doctor", c.body), 400, kJson,
                  R"({"error":"Invalid patient ID"})", what);
  }
  // A path segment that is no text once decoded never reaches the operation.
  expect_answer(call("GET", "/api/patients/PAT-%FF"), 400, kPlain,
                "Invalid URL: path parameter `id` is not valid UTF-8 once decoded", "utf-8");
}

TEST_F(PatientRoutes, AttachmentsAreServedWithTheTypeOfTheirExactExtension) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // The extension is what follows the last dot, compared with its case: scan.v2.png is a PNG,
  // x.JPG is not a JPEG, and archive.tar.gz is judged by "gz". A name without a dot counts as its
  // own extension, so a file named "json" is served as JSON.
  const Case cases[] = {
      {"x.jpg", "image/jpeg"},
      {"x.JPG", "application/octet-stream"},
      {"scan.v2.png", "image/png"},
      {"json", "application/json"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"notes.md", "text/plain"},
      {"ecg.hl7", "application/xml"},
      {"x.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  // A zero byte and 0xff would show up a path that treats the content as C text or as UTF-8.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xff, 'A'};
  for (const Case& c : cases) {
    ASSERT_TRUE(commands::upload_attachment("PAT-a", c.name, bytes)) << c.name;
    const Answer got = call("GET", fmt::format("/api/patients/PAT-a/attachments/{}", c.name), "responder");
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.header("Content-Type"), std::string(c.type)) << c.name;
    EXPECT_EQ(got.header("Cache-Control"), "private, no-store") << c.name;
    EXPECT_EQ(got.header("Content-Disposition"), std::nullopt) << c.name;
    // The length 5 is given because the first byte is zero and would otherwise end the string at
    // once. The literal is split before A because A is a hex digit and would be read as part of
    // \xff.
    EXPECT_EQ(got.body, std::string("\0\1\2\xff" "A", 5)) << c.name;
  }
}

TEST_F(PatientRoutes, EveryFailedDownloadIsABareNotFound) {
  // gone.png is listed in the record but no file was ever stored for it, so a name in the record
  // is not enough to answer 200.
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","attachmentNames":["gone.png"]})");
  // With a real x.png in place under PAT-a, the paths below that ask for x.png under PAT-zz or
  // pat-a fail because of the patient id, not because such a file exists nowhere.
  ASSERT_TRUE(commands::upload_attachment("PAT-a", "x.png", {1}));
  // A sealed file that no longer opens: its last byte changed behind the store's back.
  ASSERT_TRUE(commands::upload_attachment("PAT-a", "bad.png", {1, 2, 3}));
  const fs::path bad = data() / "attachments" / "PAT-a" / "bad.png";
  std::string sealed = kivo::testing::slurp(bad);
  sealed.back() = static_cast<char>(sealed.back() ^ 1);
  kivo::testing::put(bad, sealed);
  // The dot-dot segment reaches the server as written, because the fixture passes --path-as-is to
  // curl. The last path decodes to the name "../PAT-a.json", which must not be followed out of the
  // attachment folder.
  for (std::string_view path : {"/api/patients/PAT-a/attachments/gone.png", "/api/patients/PAT-a/attachments/bad.png",
                                "/api/patients/PAT-zz/attachments/x.png",
                                "/api/patients/PAT-a/attachments/..", "/api/patients/pat-a/attachments/x.png",
                                "/api/patients/PAT-a/attachments/%2E%2E%2FPAT-a.json"}) {
    // Absent file, damaged file, unknown patient and invalid name all give the same status and
    // text, without a Content-Type, so the caller cannot tell them apart.
    expect_answer(call("GET", path), 404, std::nullopt, "Not found", path);
  }
}

TEST_F(PatientRoutes, DeletingAPatientTakesItsFilesAndAnAttachmentItsName) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  // Two attachments, so that removing one shows that the other's name stays, and one file is still
  // in the folder when the patient is deleted.
  ASSERT_TRUE(commands::upload_attachment("PAT-a", "x.png", {1}));
  ASSERT_TRUE(commands::upload_attachment("PAT-a", "y.png", {2}));
  expect_answer(call("DELETE", "/api/patients/PAT-a/attachments/x.png"), 200, kJson,
                R"({"deleted":"x.png","patientId":"PAT-a"})", "attachment");
  EXPECT_EQ(stored("PAT-a"), R"({"attachmentNames":["y.png"],"id":"PAT-a","name":"Ana"})");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-a" / "x.png"));
  // Deleting a name that has no file succeeds, so repeating a delete does no harm. The patient
  // itself must exist, though, and the name must be valid, as the next two requests show.
  expect_answer(call("DELETE", "/api/patients/PAT-a/attachments/never.png"), 200, kJson,
                R"({"deleted":"never.png","patientId":"PAT-a"})", "no such file");
  expect_answer(call("DELETE", "/api/patients/PAT-a/attachments/.."), 400, kJson,
                R"({"error":"Invalid patient ID or attachment filename"})", "dot-dot");
  expect_answer(call("DELETE", "/api/patients/PAT-zz/attachments/x.png"), 404, kJson, R"({"error":"Patient not found"})",
                "absent patient");

  // Deleting the patient removes the record and the whole attachment folder, with y.png still in
  // it. Unlike an attachment, a patient deleted a second time is a 404.
  expect_answer(call("DELETE", "/api/patients/PAT-a"), 200, kJson, R"({"status":"deleted"})", "patient");
  EXPECT_FALSE(fs::exists(patient_file("PAT-a")));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-a"));
  expect_answer(call("DELETE", "/api/patients/PAT-a"), 404, kJson, R"({"error":"Patient not found"})", "again");
}

// Which role each route admits: a refused role gets the field-session layer's 403; an admitted
// one reaches the handler, which answers for a patient that does not exist (or a body it
// refuses) without changing anything.
TEST_F(PatientRoutes, RolesAreAdmittedAsTheRightsTableSays) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> body;
    int admitted;        // the handler's answer
    bool responder;      // admitted for a responder
  };
  // Each request is picked so that an admitted caller changes nothing: the id has no file, or the
  // body 5 is no record. The handler's own status then tells admission apart from the 403 of a
  // refused role. The two DELETE routes are the ones a responder may not use.
  const Case cases[] = {
      {"GET", "/api/patients", std::nullopt, 200, true},
      {"POST", "/api/patients", "5", 400, true},
      {"GET", "/api/patients/PAT-zz", std::nullopt, 404, true},
      {"PUT", "/api/patients/PAT-zz", R"({"id":"","name":"A"})", 404, true},
      {"DELETE", "/api/patients/PAT-zz", std::nullopt, 404, false},
      {"POST", "/api/patients/PAT-zz/events", kEvent, 404, true},
      {"PUT", "/api/patients/PAT-zz/status?status=stable", std::nullopt, 404, true},
      {"GET", "/api/patients/PAT-zz/attachments/a.png", std::nullopt, 404, true},
      {"DELETE", "/api/patients/PAT-zz/attachments/a.png", std::nullopt, 404, false},
      {"GET", "/api/patients/PAT-zz/pdf", std::nullopt, 404, true},
      {"GET", "/api/patients/PAT-zz/export", std::nullopt, 404, true},
      {"GET", "/api/patients/PAT-zz/ccda", std::nullopt, 404, true},
      {"GET", "/api/reports/shift", std::nullopt, 200, true},
  };
  for (const Case& c : cases) {
    for (std::string_view role : {"medic", "doctor", "paramedic", "responder", "patient"}) {
      // A patient's session is refused on every route listed here, a responder's follows the
      // table, and the three other roles are admitted throughout. A new route needs one row, and
      // gets six requests: five roles and one without a credential.
      const bool admitted = role == "patient" ? false : role == "responder" ? c.responder : true;
      const Answer got = call(c.method, c.path, role, c.body);
      const std::string what = fmt::format("{} {} as {}", c.method, c.path, role);
      if (admitted) {
        EXPECT_EQ(got.status, c.admitted) << what;
      } else {
        expect_answer(got, 403, kJson, kClinicalOnly, what);
      }
    }
    // Without a credential the answer is 401, not the 403 of a known session with the wrong role.
    const Answer anonymous = call(c.method, c.path, "", c.body);
    EXPECT_EQ(anonymous.status, 401) << c.method << " " << c.path;
  }
  // The list is still empty after all the admitted writes, so none of them created a patient.
  expect_answer(call("GET", "/api/patients"), 200, kJson, "[]", "nothing stored");
}

// ---- the desktop window's upload of an attachment's own bytes

class AttachmentUploads : public PatientRouteTest {
 protected:
  // The window's own session, minted as its command mints it (a responder by default).
  static std::string window_session(std::string_view role = "responder", std::string_view client_id = "desk-1") {
    // Two steps: a join credential is issued for a name and role, then exchanged for a session
    // bound to the client id. A later exchange for the same client id replaces the earlier
    // session, so a test that mints again for "desk-1" can no longer count on window_.
    return mesh::exchange_desktop_join_credential(mesh::issue_join_credential("Ana", role), client_id).value().credential;
  }
  // A field device's session of `role`; a patient's is bound to PAT-1, as the fixture's call()
  // binds it.
  static std::string device_session(std::string_view role) {
    return session_for(role, "dev-7", role == "patient" ? std::optional<std::string>("PAT-1") : std::nullopt);
  }
  // POST of the file at `body` over the plain loopback listener, as the window sends it; ""
  // sends no credential.
  Answer upload(std::string_view path, const fs::path& body, const std::string& credential) {
    // --data-binary with @ makes curl send the file's bytes unaltered as a POST. The ten-minute
    // limit leaves room for the 64 MiB body on a slow machine.
    std::vector<std::string> args = {"--max-time", "600", "-H", "Content-Type: application/octet-stream",
                                     "--data-binary", "@" + body.string()};
    if (!credential.empty()) args.insert(args.end(), {"-H", bearer(credential)});
    args.push_back(served_->url(path));
    return fetch(std::move(args));
  }
  Answer upload(std::string_view path, const fs::path& body) { return upload(path, body, window_); }
  // The bodies lie under the test's root but outside the data directory's attachments, so checks
  // that no attachment folder was made are not disturbed by them.
  fs::path body_file(std::string_view name, std::string_view bytes) {
    const fs::path path = root() / "bodies" / std::string(name);
    fs::create_directories(path.parent_path());
    kivo::testing::put(path, bytes);
    return path;
  }
  // Reads the attachment back through the operation, which opens the sealed file. A failure
  // returns the error text in angle brackets, so that a comparison fails with the reason shown.
  std::string plain(std::string_view id, std::string_view name) {
    auto bytes = commands::get_attachment(id, name);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error() + ">";
  }
  // Only the header block of a POST, the body never sent; "" sends no credential.
  static std::string head(std::string_view path, std::size_t length, const std::string& credential) {
    // The blank line at the end completes the header block, so the server has all it needs to
    // decide while the announced Content-Length is still outstanding. bearer() gives a whole
    // header line, so just the line end is added.
    std::string text = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: {}\r\n",
                                   path, length);
    if (!credential.empty()) text += bearer(credential) + "\r\n";
    return text + "\r\n";
  }

  // Set after the base fixture is constructed, since members are initialized after base classes;
  // the server and the mesh key are then already in place.
  std::string window_ = window_session();
};

TEST_F(AttachmentUploads, StoreTheSameFileAndRecordAsTheWindowsCommand) {
  std::string every_byte;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  struct Case {
    std::string_view name;     // as sent, percent-encoded in the query
    std::string_view stored;   // the name the file is listed under
    std::string bytes;
  };
  // The names test the decoding of the query: %20 is a space, %C3%A9 the two bytes of é, and %2B a
  // real plus sign. The contents cover every byte value, zeros at the end (hence the explicit
  // length 10) and an empty file.
  const Case cases[] = {
      {"wound%201.mp4", "wound 1.mp4", every_byte + every_byte},
      {"Jos%C3%A9%2Bscan.png", "Jos\xC3\xA9+scan.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {"empty.txt", "empty.txt", ""},
  };
  for (const Case& c : cases) {
    store("PAT-a", R"({"id":"PAT-a","name":"Ana","attachmentNames":["old.png"]})");
    store("PAT-b", R"({"id":"PAT-b","name":"Ana","attachmentNames":["old.png"]})");
    const std::vector<std::uint8_t> sent(c.bytes.begin(), c.bytes.end());
    // PAT-b receives the same content through the operation directly and serves as the reference
    // for what PAT-a must look like after the upload by HTTP. Both records are stored anew in each
    // round, so their lists start again with old.png alone.
    ASSERT_TRUE(commands::upload_attachment("PAT-b", c.stored, sent)) << c.stored;

    const Answer got = upload(fmt::format("/api/patients/PAT-a/attachments?filename={}", c.name), body_file("b", c.bytes));
    expect_answer(got, 200, kJson, fmt::format(R"({{"filename":"{}","patientId":"PAT-a"}})", c.stored), c.stored);
    EXPECT_EQ(plain("PAT-a", c.stored), c.bytes) << c.stored;
    EXPECT_EQ(plain("PAT-a", c.stored), plain("PAT-b", c.stored)) << c.stored;
    // Sealed at rest, like every attachment.
    EXPECT_TRUE(kivo::testing::slurp(data() / "attachments" / "PAT-a" / std::string(c.stored)).starts_with("KIVOENC1"));
    for (std::string_view id : {"PAT-a", "PAT-b"}) {
      // The new name is appended after old.png in both records, and in its decoded form. Just the
      // id differs between the two.
      EXPECT_EQ(stored(id), fmt::format(R"({{"attachmentNames":["old.png","{}"],"id":"{}","name":"Ana"}})", c.stored, id))
          << c.stored;
    }
  }
  // The same name again replaces the content and keeps one entry.
  expect_answer(upload("/api/patients/PAT-a/attachments?filename=empty.txt", body_file("c", "second")), 200, kJson,
                R"({"filename":"empty.txt","patientId":"PAT-a"})", "again");
  // The last round left PAT-a with an empty empty.txt, so this upload replaces an existing file:
  // the content is new and the name is still listed once.
  EXPECT_EQ(plain("PAT-a", "empty.txt"), "second");
  EXPECT_EQ(stored("PAT-a"), R"({"attachmentNames":["old.png","empty.txt"],"id":"PAT-a","name":"Ana"})");
}

TEST_F(AttachmentUploads, TheWindowUploadsWhateverRoleItsSessionWasMintedWith) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  const fs::path body = body_file("b", "bytes");
  // Each role's session is minted for the same client id and used at once, before the next one
  // replaces it. The attachment names end up in the order of the uploads.
  for (std::string_view role : {"medic", "doctor", "paramedic", "responder"}) {
    const std::string name = fmt::format("{}.png", role);
    expect_answer(upload("/api/patients/PAT-a/attachments?filename=" + name, body, window_session(role, "desk-1")), 200,
                  kJson, fmt::format(R"({{"filename":"{}","patientId":"PAT-a"}})", name), role);
  }
  EXPECT_EQ(stored("PAT-a"),
            R"({"attachmentNames":["medic.png","doctor.png","paramedic.png","responder.png"],"id":"PAT-a","name":"Ana"})");
}

TEST_F(AttachmentUploads, RefusalsOfTheOperationAndTheQueryChangeNothing) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  const fs::path body = body_file("b", "bytes");
  struct Case {
    std::string_view path;
    int status;
    std::string_view type;
    std::string_view body;
  };
  // An empty filename and a missing one are refused at different places: the first by the
  // operation, in JSON, the second by the query reader, in plain text. ..%2FPAT-a.json decodes to
  // a name with a slash, and a%0Ab.png to one with a line break; both are invalid names.
  const Case cases[] = {
      {"/api/patients/PAT-zz/attachments?filename=a.png", 404, kJson, R"({"error":"Patient not found"})"},
      {"/api/patients/PAT-a/attachments?filename=..", 400, kJson,
       R"({"error":"Invalid patient ID or attachment filename"})"},
      {"/api/patients/PAT-a/attachments?filename=..%2FPAT-a.json", 400, kJson,
       R"({"error":"Invalid patient ID or attachment filename"})"},
      {"/api/patients/PAT-a/attachments?filename=", 400, kJson, R"({"error":"Invalid patient ID or attachment filename"})"},
      {"/api/patients/PAT-a/attachments?filename=a%0Ab.png", 400, kJson,
       R"({"error":"Invalid patient ID or attachment filename"})"},
      {"/api/patients/pat%2Fa/attachments?filename=a.png", 400, kJson,
       R"({"error":"Invalid patient ID or attachment filename"})"},
      {"/api/patients/PAT-a/attachments", 400, kPlain,
       "Failed to deserialize query string: missing field `filename`"},
  };
  for (const Case& c : cases) expect_answer(upload(c.path, body), c.status, c.type, c.body, c.path);
  EXPECT_EQ(stored("PAT-a"), R"({"id":"PAT-a","name":"Ana"})");
  // The refusals must come before the folder is made, or a rejected upload would leave an empty
  // directory behind.
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-a"));
  // For the window only POST is served on the path.
  const Answer get = fetch({"-H", bearer(window_), served_->url("/api/patients/PAT-a/attachments")});
  // The window is told that the path exists and takes POST. Other callers get a 404 for the same
  // GET, as a later test checks.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
}

TEST_F(AttachmentUploads, ABodyUpToTheUploadLimitIsStoredWhole) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  // 64 MiB, every byte value, in a pattern no short repeat hides.
  std::string bytes(67'108'864, '\0');
  // Takes bits 13 to 20 of the product as the byte: i = 0 gives 0, and i = 1 gives 2654435761 >>
  // 13 = 324027, whose low byte is 187. Neighbouring blocks therefore differ, and a block stored
  // in the wrong place nearby would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const Answer got = upload("/api/patients/PAT-a/attachments?filename=wound.mp4", body_file("video", bytes));
  expect_answer(got, 200, kJson, R"({"filename":"wound.mp4","patientId":"PAT-a"})", "at the limit");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 64 MiB strings on a failure.
  EXPECT_TRUE(plain("PAT-a", "wound.mp4") == bytes);
  EXPECT_EQ(stored("PAT-a"), R"({"attachmentNames":["wound.mp4"],"id":"PAT-a","name":"Ana"})");
}

// Devices add no files: to anyone but the window the path is one without a route, answered
// as it always was (an empty 404 without a front-end folder, the folder's 405 with one), from
// the header block, under the 64 KiB a path without a route reads.
TEST_F(AttachmentUploads, EveryoneButTheWindowGetsTheAnswerOfAPathWithoutARoute) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  const std::string path = "/api/patients/PAT-a/attachments?filename=wound.mp4";
  // A device session bound to the window's client id is still a device's; so is a window
  // session the window has since replaced.
  const std::string replaced = window_session("doctor", "desk-2");
  // Another name, or the new session would be the same text as the old one.
  ASSERT_TRUE(mesh::exchange_desktop_join_credential(mesh::issue_join_credential("Ben", "doctor"), "desk-2"));
  struct Caller {
    const char* what;
    std::string credential;
  };
  // All of these must get exactly the same answer, including the callers with a good clinical
  // session. What counts is whether the session is the window's current one, not its role or its
  // client id.
  const Caller callers[] = {
      {"no session", ""},
      {"a medic's device", device_session("medic")},
      {"a doctor's device", device_session("doctor")},
      {"a paramedic's device", device_session("paramedic")},
      {"a responder's device", device_session("responder")},
      {"a patient's device", device_session("patient")},
      {"a device under the window's client id", session_for("doctor", "desk-1")},
      {"a replaced window session", replaced},
      {"a malformed credential", "not-a-credential"},
  };
  // The program's table twice: with no front-end folder anywhere it looks (the working
  // directory moved to an empty folder for the search), and with one named.
  kivo::testing::TempFolder front;
  kivo::testing::put(front.path() / "index.html", "<!doctype html>");
  // Optionals, so that both servers can be built inside the block below, under its temporary
  // settings, and still be used after it. `front` is declared before them and so outlives the
  // server that reads from it.
  std::optional<ServedHandler> bare;
  std::optional<ServedHandler> with_front;
  {
    const fs::path was = fs::current_path();
    kivo::testing::TempFolder empty;
    fs::current_path(empty.path());
    // Built while the working directory is an empty folder and the fixture keeps KIVO_FRONTEND_DIR
    // unset, so the search finds no front end. The directory is restored before `empty` goes out
    // of scope and its folder is removed.
    bare.emplace(build_router(), root() / "tls", router_server_options());
    fs::current_path(was);
    kivo::testing::ScopedEnv named{{{"KIVO_FRONTEND_DIR", front.path().string()}}};
    with_front.emplace(build_router(), std::nullopt, router_server_options());
  }
  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.what);
    // 60 MB announced and never sent: only an answer from the header block comes back.
    const Answer unread = raw_exchange(bare->port(), head(path, 60'000'000, caller.credential), std::chrono::seconds(30));
    // A 404 and not a 401 or 413, with no WWW-Authenticate and no Allow: nothing in the answer
    // tells the caller that the path has a route for the window. The connection closes because the
    // announced body was not read.
    EXPECT_EQ(unread.status, 404);
    EXPECT_EQ(unread.body, "");
    EXPECT_EQ(unread.header("Content-Length"), "0");
    EXPECT_EQ(unread.header("Connection"), "close");
    EXPECT_EQ(unread.header("Vary"), "Origin");
    EXPECT_EQ(unread.header("WWW-Authenticate"), std::nullopt);
    EXPECT_EQ(unread.header("Allow"), std::nullopt);
    // 64 KiB and one byte is already more than such a path reads.
    EXPECT_EQ(raw_exchange(bare->port(), head(path, 65'537, caller.credential), std::chrono::seconds(30)).header(
                  "Connection"),
              "close");
    // With a front-end folder, paths without a route fall to the folder's handler, which serves
    // GET and HEAD and so answers a POST with 405. This too has to come from the header block
    // alone.
    const Answer folder = raw_exchange(with_front->port(), head(path, 60'000'000, caller.credential), std::chrono::seconds(30));
    EXPECT_EQ(folder.status, 405);
    EXPECT_EQ(folder.header("Allow"), "GET,HEAD");
    EXPECT_EQ(folder.body, "");
    EXPECT_EQ(folder.header("Connection"), "close");
    // A whole small body, over curl, and over HTTP/2 on the field devices' listener.
    std::vector<std::string> small = {"--data-binary", "bytes"};
    if (!caller.credential.empty()) small.insert(small.end(), {"-H", bearer(caller.credential)});
    small.push_back(bare->url(path));
    EXPECT_EQ(fetch(std::move(small)).status, 404);
    // The request must also be refused this way over HTTP/2, where the body travels in frames and
    // no Connection header exists to check.
    std::vector<std::string> h2 = {"--http2", "--cacert", ca(), "--data-binary", "bytes"};
    if (!caller.credential.empty()) h2.insert(h2.end(), {"-H", bearer(caller.credential)});
    h2.push_back(bare->tls_url(path));
    const Answer over_h2 = fetch(std::move(h2));
    EXPECT_EQ(over_h2.status, 404);
    EXPECT_EQ(over_h2.body, "");
    // Every other method on the path too, as before.
    std::vector<std::string> get = {bare->url("/api/patients/PAT-a/attachments")};
    // The header goes in at the front of the list, which so far holds just the address.
    if (!caller.credential.empty()) get.insert(get.begin(), {"-H", bearer(caller.credential)});
    EXPECT_EQ(fetch(std::move(get)).status, 404);
  }
  EXPECT_EQ(stored("PAT-a"), R"({"id":"PAT-a","name":"Ana"})");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-a"));
}

TEST_F(AttachmentUploads, TheWindowsOversizedBodyIsRefusedFromTheHeaderBlock) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  const std::string path = "/api/patients/PAT-a/attachments?filename=wound.mp4";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;
  };
  // The announced bodies never come: an answer that waited for them would be no answer.
  const Case cases[] = {
      {"one byte over the upload limit", head(path, 67'108'865, window_), 413,
       "Attachment is larger than the 64 MiB an upload may carry"},
      {"a chunk over the upload limit",
       fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n{}\r\n\r\n4000001\r\n{}", path,
                   bearer(window_), std::string(4096, 'x')),
       413, "Attachment is larger than the 64 MiB an upload may carry"},
      // Every other protected route keeps its 25 MiB, for the window too.
      {"a patient record over 25 MiB",
       fmt::format("POST /api/patients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 26214401\r\n{}\r\n\r\n",
                   bearer(window_)),
       413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : cases) {
    const Answer answer = raw_exchange(served_->port(), c.request, std::chrono::seconds(30));
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.body) << c.what;
    // The unread rest of the body would otherwise be taken for the next request on the connection,
    // so each refusal ends it.
    EXPECT_EQ(answer.header("Connection"), "close") << c.what;
  }
  EXPECT_EQ(stored("PAT-a"), R"({"id":"PAT-a","name":"Ana"})");
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-a"));
}

TEST_F(AttachmentUploads, FourUploadsAtTheLimitFillTheBodyBudgetAndAFifthIsTurnedAway) {
  // One budget is shared by the whole process, not held per server, which is why the test first
  // waits for it to be empty and gives everything back at the end.
  std::shared_ptr<BodyBudget> budget = process_body_budget();
  const std::string path = "/api/patients/PAT-a/attachments?filename=wound.mp4";
  asio::io_context io;
  // The sockets are kept open because a connection holds its share of the budget while its body is
  // still awaited; closing them is what returns it.
  std::vector<tcp::socket> held;
  // Returns the last value seen, even after the two minutes are up, so that a failing assertion
  // shows how much was really in use.
  const auto wait_for_budget = [&](std::size_t bytes) {
    // Waits for the listener's sessions, however loaded the machine; no timing is asserted.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (budget->in_use() != bytes && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return budget->in_use();
  };
  // Whatever an earlier case of this process still held is given back first.
  ASSERT_EQ(wait_for_budget(0), 0u);
  // Each connection sends its header block and nothing more. The announced length is charged in
  // full as soon as the headers are read, so 256 MiB are taken without one byte of body. No
  // patient is stored, since no upload gets as far as the operation.
  for (int i = 0; i < 4; ++i) {
    tcp::socket& socket = held.emplace_back(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), served_->port()));
    const std::string request = head(path, 67'108'864, window_);
    asio::write(socket, asio::buffer(request));
  }
  // 256 << 20 is 268,435,456, exactly four times 67,108,864. Waiting for it before the next
  // request matters: a fifth that arrived earlier could still find room.
  ASSERT_EQ(wait_for_budget(std::size_t{256} << 20), std::size_t{256} << 20);
  // The fifth announces just 1024 bytes, far below the upload limit, so its 503 is due to the
  // spent budget and not to its own size.
  const Answer fifth = raw_exchange(served_->port(), head(path, 1024, window_), std::chrono::seconds(30));
  EXPECT_EQ(fifth.status, 503);
  EXPECT_EQ(fifth.body, kBodyBudgetSpent);
  for (tcp::socket& socket : held) socket.close();
  // Dropping the connections must release their shares, or abandoned uploads would block later
  // ones for as long as the process runs.
  EXPECT_EQ(wait_for_budget(0), 0u);
}

// Uses no fixture, because the function works from the name alone: no server, file or session is
// needed.
TEST(AttachmentContentType, ExtensionsAfterTheLastDotComparedExactly) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // The name is taken as it is, with no trimming or lower-casing, so "a.jpg " with a trailing
  // space misses the table. a.jpg.exe is judged by "exe", and "pdf" without a dot counts as the
  // extension itself. HTML and JavaScript names get the generic binary type, so they are not
  // served as pages or scripts.
  const Case cases[] = {
      {"a.jpg", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.png", "image/png"}, {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"}, {"a.webp", "image/webp"}, {"a.tif", "image/tiff"}, {"a.tiff", "image/tiff"},
      {"a.svg", "image/svg+xml"}, {"a.pdf", "application/pdf"}, {"a.doc", "application/msword"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"a.csv", "text/csv"},
      {"a.tsv", "text/tab-separated-values"}, {"a.txt", "text/plain"}, {"a.log", "text/plain"},
      {"a.md", "text/plain"}, {"a.json", "application/json"}, {"a.xml", "application/xml"},
      {"a.hl7", "application/xml"}, {"a.yml", "text/yaml"}, {"a.yaml", "text/yaml"}, {"a.rtf", "application/rtf"},
      {"a.dcm", "application/dicom"}, {"a.dicom", "application/dicom"}, {"a.mp4", "video/mp4"},
      {"a.m4v", "video/mp4"}, {"a.mov", "video/quicktime"}, {"a.avi", "video/x-msvideo"},
      {"a.mkv", "video/x-matroska"}, {"a.webm", "video/webm"},
      // Not in the table: capitals, near misses, no extension after the dot, other names.
      {"a.Png", "application/octet-stream"}, {"a.jpg ", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"", "application/octet-stream"}, {"a.jpg.exe", "application/octet-stream"}, {"pdf", "application/pdf"},
      {"a.htm", "application/octet-stream"}, {"a.html", "application/octet-stream"},
      {"a.js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_content_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace kivo::http::api
