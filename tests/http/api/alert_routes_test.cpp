// The notice and mesh status routes through the program's route table over real HTTP: bodies
// read field by field under both paths, the sender always the session's, the emergency on the
// blocking pool with its task failure, the conductor's summary, the device list, the join QR
// code, and who may do what.
#include <stdexcept>

#include <gtest/gtest.h>

#include "http/api/blocking_work.hpp"
#include "json/json_write.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/client_registry.hpp"
#include "mesh_routes_env.hpp"
#include "platform/clock.hpp"
#include "text/base64.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;

// The refusal that announcement and QR requests share for roles without clinical rights; patients
// get the same body on the alert and status routes.
constexpr std::string_view kClinical = R"({"error":"This action requires a clinical field credential"})";

class AlertRoutes : public MeshRoutesTest {
 protected:
  // Returns the whole chat store as compact JSON, so that one comparison covers the number of
  // messages and all their fields.
  std::string stored_text() { return json::write_compact(json::Value(mesh::read_chat_store().value())); }
};

// The number among the categories is dropped and the rest keep their order. The sender named in
// the body is ignored in favour of the session's name, so a caller cannot raise an alert as
// somebody else.
TEST_F(AlertRoutes, AnAlertKeepsTheTextCategoriesAndTheSessionsName) {
  const std::string event =
      R"({"bed":"","categories":["all_hands","expediters"],"categories_text":"","notes":"","sender_name":"Ana",)"
      R"("time_str":"06:30:05","timestamp":1797661805,"type":"alert","ward":""})";
  for (const char* path : {"/api/mesh/alert", "/mesh/alert"}) {
    const Answer raised =
        call("POST", path, "responder", R"({"categories":["all_hands",7,"expediters"],"sender_name":"X"})");
    EXPECT_EQ(raised.status, 200) << path;
    EXPECT_EQ(raised.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(raised.body, event) << path;
  }
  // One broadcast per request, with the same text as the answer, so the sender and the listeners
  // see the same event.
  EXPECT_EQ(broadcasts_.seen(), (std::vector<std::string>{event, event}));
}

// An alert must go out even when its body is poorly formed JSON data: a list or null counts as an
// empty object, and a field of the wrong type counts as absent. The bed 3 as a number becomes "",
// while "3" as a string is kept.
TEST_F(AlertRoutes, AlertBodiesNeverRefusedForTheirShape) {
  struct Case {
    const char* body;
    const char* event;  // from "bed" up to "sender_name"
  };
  const Case cases[] = {
      {"{}", R"("bed":"","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
      {"[1,2]", R"("bed":"","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
      {"null", R"("bed":"","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
      {R"({"categories":"all_hands"})", R"("bed":"","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
      {R"({"categories":{"a":"all_hands"}})",
       R"("bed":"","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
      {R"({"categories":[null,["x"],"fall",true,"fall"]})",
       R"("bed":"","categories":["fall","fall"],"categories_text":"","notes":"","sender_name":"Ana")"},
      {R"({"ward":"W1","bed":3,"categories_text":"Fall","notes":"left side","sender_name":7})",
       R"("bed":"","categories":[],"categories_text":"Fall","notes":"left side","sender_name":"Ana")"},
      {R"({"ward":"W1","bed":"3","notes":["x"]})",
       R"("bed":"3","categories":[],"categories_text":"","notes":"","sender_name":"Ana")"},
  };
  for (const Case& c : cases) {
    const Answer raised = call("POST", "/mesh/alert", "medic", c.body);
    EXPECT_EQ(raised.status, 200) << c.body;
    // The keys are sorted, so the ward comes last, behind the time and type that all cases share.
    // It is worked out from the body here to keep that common tail out of the table.
    const std::string ward = std::string_view(c.body).find(R"("ward":"W1")") != std::string_view::npos ? "W1" : "";
    // In the format string doubled braces stand for single ones, so the first three braces open
    // the object and then insert the case's own part.
    EXPECT_EQ(raised.body, fmt::format(R"({{{},"time_str":"06:30:05","timestamp":1797661805,"type":"alert","ward":"{}"}})",
                                       c.event, ward))
        << c.body;
  }
}

TEST_F(AlertRoutes, AnAlertLeavesItsChatCopyUnderTheSessionsName) {
  // Five nanoseconds past the second make the fraction visible: it ends both the message id and
  // the timestamp as 000000005.
  set_now(mesh::testing::at(std::chrono::nanoseconds(5)));
  ASSERT_EQ(call("POST", "/api/mesh/alert", "paramedic",
                 R"({"ward":"W1","bed":"3","categories_text":"Pain","sender_name":"X"})")
                .status,
            200);
  // The copy carries the session's name but the role "system", not the sender's own paramedic
  // role. Its message is put together from the category text, the ward and the bed.
  EXPECT_EQ(stored_text(), R"([{"id":"ALRT-20261219-063005-000000005","message":"⚠️ ALERT: Pain — W1 bed 3",)"
                           R"("sender_name":"Ana","sender_role":"system","target_name":"",)"
                           R"("timestamp":"2026-12-19T06:30:05.000000005+00:00"}])");
}

// Without notes the event gets a sentence built from ward, bed and category text, and notes that
// are given stay as they are. An empty or non-text sound becomes "emergency".
TEST_F(AlertRoutes, AnEmergencyReadsItsTextsSoundAndTranslations) {
  struct Case {
    const char* body;
    const char* event;
  };
  // Translations pass through unchanged, nested values included, as long as they form an object; a
  // list or a string becomes {}. The last case has no ward, bed or category, so the built sentence
  // keeps its bare gaps: "EMERGENCY in  bed : ".
  const Case cases[] = {
      {R"({"ward":"W2","bed":"1","categories":["cardiac"],"categories_text":"Cardiac","translations":[1],"sound":""})",
       R"({"audio_base64":"","bed":"1","categories":["cardiac"],"categories_text":"Cardiac","message":"",)"
       R"("notes":"EMERGENCY in W2 bed 1: Cardiac","sender_name":"Ana","sound":"emergency","time_str":"06:30:05",)"
       R"("timestamp":1797661805,"translations":{},"type":"emergency","ward":"W2"})"},
      {R"({"notes":"Fire","sound":"siren","audio_base64":"QUJD","message":"Leave now","sender_name":"X",)"
       R"("translations":{"fr":"Partez","n":[3,{"x":null}]}})",
       R"({"audio_base64":"QUJD","bed":"","categories":[],"categories_text":"","message":"Leave now",)"
       R"("notes":"Fire","sender_name":"Ana","sound":"siren","time_str":"06:30:05","timestamp":1797661805,)"
       R"("translations":{"fr":"Partez","n":[3,{"x":null}]},"type":"emergency","ward":""})"},
      {R"({"sound":5,"audio_base64":{"a":1},"translations":"fr"})",
       R"({"audio_base64":"","bed":"","categories":[],"categories_text":"","message":"",)"
       R"("notes":"EMERGENCY in  bed : ","sender_name":"Ana","sound":"emergency","time_str":"06:30:05",)"
       R"("timestamp":1797661805,"translations":{},"type":"emergency","ward":""})"},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/mesh/emergency", "/mesh/emergency"}) {
      const Answer raised = call("POST", path, "responder", c.body);
      EXPECT_EQ(raised.status, 200) << path << " " << c.body;
      EXPECT_EQ(raised.body, c.event) << path << " " << c.body;
      // The broadcasts pile up over the loops, so the latest one is compared. The total of 3 cases
      // on 2 paths is checked at the end.
      EXPECT_EQ(broadcasts_.seen().back(), c.event) << path << " " << c.body;
    }
  }
  EXPECT_EQ(broadcasts_.seen().size(), 6u);
}

// A clock that stops on the blocking pool makes the emergency's task fail there: the request
// still gets its answer, and nothing half-made goes out.
TEST_F(AlertRoutes, AFailedEmergencyTaskAnswers500WithItsReason) {
  // Read before the clock is replaced, so that callers outside the pool go on getting the
  // fixture's ordinary time.
  const platform::SystemTime now = mesh::testing::at();
  platform::ScopedClock stopping([now] {
    // Throws on the threads of the blocking pool alone. The rest of the request handling needs a
    // working clock, or the request could fail before it reaches the emergency's task.
    if (blocking_pool().get_executor().running_in_this_thread()) throw std::runtime_error("clock stopped");
    return now;
  });
  const Answer failed = call("POST", "/api/mesh/emergency", "medic", R"({"ward":"W1"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("Content-Type"), "application/json");
  // The text of the exception reaches the client behind "Task: ", in the same JSON error form as
  // other failures.
  EXPECT_EQ(failed.body, R"({"error":"Task: clock stopped"})");
  EXPECT_TRUE(broadcasts_.seen().empty());
  // The chat copy is not written either: the failed task leaves no file behind, not even an empty
  // one.
  EXPECT_FALSE(std::filesystem::exists(chat_file()));
  // Alerts run on the request's own task and never meet that clock.
  EXPECT_EQ(call("POST", "/api/mesh/alert", "medic", R"({"ward":"W1"})").status, 200);
}

// Unlike an alert, an announcement needs a clinical role, and both paths must enforce it. A
// refused request must not reach the listeners.
TEST_F(AlertRoutes, AnAnnouncementIsForCliniciansAndDefaultsItsSound) {
  for (const char* path : {"/api/mesh/announcement", "/mesh/announcement"}) {
    for (const char* role : {"responder", "patient"}) {
      const Answer refused = call("POST", path, role, R"({"message":"Water at noon"})");
      EXPECT_EQ(refused.status, 403) << path << " " << role;
      EXPECT_EQ(refused.body, kClinical) << path << " " << role;
    }
  }
  EXPECT_TRUE(broadcasts_.seen().empty());
  // The empty sound becomes "announcement" and the sender is again the session's. The ward in the
  // body has no place in this event and is left out.
  const Answer made = call("POST", "/mesh/announcement", "doctor",
                           R"({"message":"Water at noon","sound":"","sender_name":"X","translations":{"es":"Agua"},)"
                           R"("ward":"W1"})");
  EXPECT_EQ(made.status, 200);
  const std::string event =
      R"({"audio_base64":"","message":"Water at noon","sender_name":"Ana","sound":"announcement","time_str":"06:30:05",)"
      R"("timestamp":1797661805,"translations":{"es":"Agua"},"type":"announcement"})";
  EXPECT_EQ(made.body, event);
  EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{event});
}

// Although the alert reads odd values leniently, the body must still be JSON by its type and its
// syntax: a wrong content type gives 415 and a syntax error 400, both as plain text. The medic
// role rules out a refusal for lack of rights.
TEST_F(AlertRoutes, NoticeBodiesTheJsonReaderRefusesBroadcastNothing) {
  for (const char* path : {"/api/mesh/alert", "/mesh/emergency", "/api/mesh/announcement"}) {
    const Answer wrong_type = call("POST", path, "medic", "{}", "text/plain");
    EXPECT_EQ(wrong_type.status, 415) << path;
    EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`") << path;
    const Answer malformed = call("POST", path, "medic", "{,}");
    EXPECT_EQ(malformed.status, 400) << path;
    EXPECT_EQ(malformed.body, "Failed to parse the request body as JSON: key must be a string at line 1 column 2")
        << path;
  }
  EXPECT_TRUE(broadcasts_.seen().empty());
}

TEST_F(AlertRoutes, StatusAndClientsReadTheRegistry) {
  // The answer before any device is registered. The same text with "connected":1 is expected
  // further down, so the count is the one thing that registration changes here.
  const std::string empty = R"({"conductor":"local","connected":0,"local_ip":"127.0.0.1","port":7777})";
  EXPECT_EQ(call("GET", "/api/mesh/status", "responder").body, empty);
  EXPECT_EQ(call("GET", "/api/mesh/clients", "responder").body, "[]");
  // Put straight into the registry, without a connection, because these routes answer from the
  // registry alone.
  mesh::register_mesh_client("dev-1", "Bo", "doctor");
  const Answer status = call("GET", "/api/mesh/status", "medic");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"conductor":"local","connected":1,"local_ip":"127.0.0.1","port":7777})");
  const Answer clients = call("GET", "/api/mesh/clients", "medic");
  EXPECT_EQ(clients.status, 200);
  // Both times are the fixture's fixed clock at the moment of registration, as the device has not
  // been heard from since.
  EXPECT_EQ(clients.body, R"([{"client_id":"dev-1","connected_at":"2026-12-19T06:30:05+00:00","is_leader":false,)"
                          R"("last_seen":"2026-12-19T06:30:05+00:00","name":"Bo","role":"doctor"}])");
}

// The join credential inside a QR link, and the role it admits once spent.
std::string join_of(const std::string& app_url) {
  // The credential is the last part of the link, so everything behind the 6 characters of "&join="
  // belongs to it. When it is missing the empty result makes the later comparison of the link
  // fail.
  const auto at = app_url.find("&join=");
  return at == std::string::npos ? "" : app_url.substr(at + 6);
}

// Follows the credential to its use: the link is read from the QR answer, its credential is spent
// on a session, and the session's name and role are compared. The link alone would not show what
// the credential grants.
TEST_F(AlertRoutes, TheQrCodeAdmitsTheNameAndRoleAsked) {
  struct Case {
    const char* path;
    const char* link_query;  // the link up to the credential
    const char* admitted;    // name and role of the session the credential buys
  };
  // An empty name and a role of one blank take the defaults Volunteer and responder, as absent
  // ones do. The blank in "Dr Li" is decoded for the session and encoded again in the link, and
  // the unknown parameter x is ignored.
  const Case cases[] = {
      {"/mesh/qr", "name=Volunteer&role=responder", R"("name":"Volunteer","patient_id":null,"role":"responder")"},
      {"/api/mesh/qr?name=&role=%20", "name=Volunteer&role=responder",
       R"("name":"Volunteer","patient_id":null,"role":"responder")"},
      {"/api/mesh/qr?role=doctor&name=Dr%20Li&x=1", "name=Dr%20Li&role=doctor",
       R"("name":"Dr Li","patient_id":null,"role":"doctor")"},
      // A role that no credential carries stays in the link but admits a responder.
      {"/mesh/qr?role=chief", "name=Volunteer&role=chief", R"("name":"Volunteer","patient_id":null,"role":"responder")"},
  };
  int device = 0;
  for (const Case& c : cases) {
    // A second apart: two join credentials with the same claims in one second are one.
    set_now(mesh::testing::at(std::chrono::seconds(device)));
    const Answer qr = call("GET", c.path, "medic");
    ASSERT_EQ(qr.status, 200) << c.path;
    auto value = json::parse(qr.body).value();
    const json::Object& answer = *value.as_object();
    ASSERT_EQ(answer.size(), 2u) << qr.body;
    const std::string link = *answer.find("app_url")->as_string();
    const std::string join = join_of(link);
    // The link is rebuilt around the credential just read from it, so all the rest is compared
    // exactly although the credential itself cannot be foreseen.
    EXPECT_EQ(link, fmt::format("http://127.0.0.1:7778?{}&join={}", c.link_query, join)) << c.path;
    const std::string image = *answer.find("qr_image")->as_string();
    ASSERT_TRUE(image.starts_with("data:image/svg+xml;base64,")) << c.path;
    // 26 is the length of the prefix checked just before, so what is left is the base64 text of
    // the image.
    const auto svg = text::base64_decode(image.substr(26));
    ASSERT_TRUE(svg) << c.path;
    EXPECT_TRUE(std::string(svg->begin(), svg->end()).starts_with("<?xml")) << c.path;

    // The counter gives each case its own client id and also moves the clock of the next round on
    // by one second.
    const std::string client = fmt::format("dev-{}", ++device);
    // The join credential goes in as the bearer and the client id in the body; the answer
    // describes the session it was exchanged for.
    const Answer spent = fetch({"-X", "POST", "-H", "Content-Type: application/json", "-H", bearer(join), "--data",
                                fmt::format(R"({{"client_id":"{}"}})", client), served_->url("/api/session")});
    ASSERT_EQ(spent.status, 200) << c.path << ": " << spent.body;
    EXPECT_NE(spent.body.find(c.admitted), std::string::npos) << c.path << ": " << spent.body;
  }
  // Making a code and joining with it are not announced to the other devices.
  EXPECT_TRUE(broadcasts_.seen().empty());
}

// Tries each route with a patient, a responder and a paramedic, the last standing for the
// clinicians, and checks for every pair both the answer and whether something was broadcast.
TEST_F(AlertRoutes, WhoMayUseWhichRoute) {
  struct Case {
    const char* method;
    const char* path;
    bool responder;  // allowed for a responder; clinicians may use all, patients none
  };
  const Case cases[] = {
      {"POST", "/api/mesh/alert", true},         {"POST", "/mesh/alert", true},
      {"POST", "/api/mesh/emergency", true},     {"POST", "/mesh/emergency", true},
      {"POST", "/api/mesh/announcement", false}, {"POST", "/mesh/announcement", false},
      {"GET", "/api/mesh/status", true},         {"GET", "/api/mesh/clients", true},
      {"GET", "/api/mesh/qr", false},            {"GET", "/mesh/qr", false},
  };
  std::size_t broadcasts = 0;
  for (const char* role : {"patient", "responder", "paramedic"}) {
    for (const Case& c : cases) {
      const bool post = c.method == std::string_view("POST");
      // The POST routes refuse a body that is not JSON, so they get an empty object; otherwise an
      // allowed role could fail for another reason than its rights.
      const Answer answer = call(c.method, c.path, role, post ? std::optional<std::string>("{}") : std::nullopt);
      const bool allowed = role == std::string_view("paramedic") || (role == std::string_view("responder") && c.responder);
      EXPECT_EQ(answer.status, allowed ? 200 : 403) << role << " " << c.path << ": " << answer.body;
      if (!allowed) {
        EXPECT_EQ(answer.body, kClinical) << role << " " << c.path;
      }
      if (allowed && post) ++broadcasts;
      // A running total catches both a broadcast from a refused request and one missing from an
      // allowed one. GET routes add none, so it ends at 4 for the responder and 6 for the
      // paramedic, 10 in all.
      EXPECT_EQ(broadcasts_.seen().size(), broadcasts) << role << " " << c.path;
    }
  }
}

}  // namespace
}  // namespace kivo::http::api
