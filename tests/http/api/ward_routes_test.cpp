// The ward and site-map routes over HTTPS through the program's route table: the layout of a
// ward that does not exist (answered, never stored), saving under the query's id, deleting a
// ward and the patients it lets go, the site map stored unread, the readers' refusals, and
// who may use which route.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "http/api/api_router.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/mesh_test_env.hpp"
#include "storage/record_store.hpp"

namespace kivo::http::api {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mesh::testing::BroadcastRecorder;

// Content types are compared as whole strings. In these tests JSON answers, including error
// objects, carry no charset, while a refused request body is answered as plain text with one.
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// ward() pastes this in unquoted, so it has to be valid compact JSON by itself. The two literals
// join with nothing between them, which is why the first ends in a comma.
constexpr std::string_view kRooms =
    R"(["R01","R02","R03","R04","R05","R06","R07","R08","R09","R10",)"
    R"("R11","R12","R13","R14","R15","R16","R17","R18","R19","R20"])";

// The keys stand in alphabetical order because answers are compared byte for byte. The id and name
// are pasted without JSON escaping, so callers must pass text that needs none. Columns and rooms
// are fixed, so this fits only the default ward and the made-up layouts of unknown wards.
std::string ward(std::string_view id, std::string_view name) {
  return fmt::format(R"({{"columns":4,"id":"{}","name":"{}","rooms":{}}})", id, name, kRooms);
}

// The program's table on a TLS port over a data directory of the test's own.
class WardRoutes : public mesh::testing::MeshTest {
 protected:
  // The members are built before this body runs, so the environment and the mesh key are in place
  // when build_router() is called. The certificate has to exist before the server is started on
  // the same folder.
  WardRoutes() {
    make_test_certificate(root() / "tls");
    served_.emplace(build_router(), root() / "tls");
  }

  // One request as Ana with the role ("" sends no credential); a body goes as JSON unless a
  // content type is given.
  Answer call(std::string_view method, std::string_view path, std::string_view role = "doctor",
              std::optional<std::string_view> body = std::nullopt, std::string_view content_type = kJson) {
    // The test's own certificate is handed to curl as its authority; without it the TLS handshake
    // with a self-made certificate would fail.
    std::vector<std::string> args = {"--cacert", (root() / "tls" / "cert.pem").string(), "-X", std::string(method)};
    if (!role.empty()) {
      // Only a patient's session names a patient record; for the other roles the optional stays
      // empty.
      std::optional<std::string> patient;
      if (role == "patient") patient = "PAT-1";
      args.insert(args.end(), {"-H", bearer(session_for(role, "dev-7", patient))});
    }
    // No body and an empty body are different things here: without a body no Content-Type is sent
    // either. Curl would take a body starting with "@" as a file name, so no case may begin with
    // one.
    if (body) {
      args.insert(args.end(), {"-H", fmt::format("Content-Type: {}", content_type), "--data-binary", std::string(*body)});
    }
    args.push_back(served_->tls_url(path));
    return fetch(std::move(args));
  }

  fs::path wards_file() const { return data() / "_wards.json"; }
  fs::path sitemap_file() const { return data() / "_sitemap.json"; }
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
  void store_patient(std::string_view id, std::string_view document) {
    ASSERT_TRUE(storage::write_json_secure(data() / (std::string(id) + ".json"), json::parse(document).value()));
  }
  // The file is parsed and written again in compact form, so the expected text depends on neither
  // its spacing nor the key order used in store_patient().
  std::string patient(std::string_view id) const {
    return json::write_compact(storage::read_json_secure(data() / (std::string(id) + ".json")).value());
  }

  // Members are destroyed from the bottom up: served_ goes first, while the key and the
  // environment it was built under still stand.
  kivo::testing::ScopedEnv frontend_{{{"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey key_;
  std::optional<ServedHandler> served_;
};

// These are EXPECT checks, so one wrong status still shows the type and body, and a loop over
// cases carries on; the last argument tells which case failed.
void expect_answer(const Answer& got, int status, std::string_view type, std::string_view body, std::string_view what) {
  EXPECT_EQ(got.status, status) << what;
  EXPECT_EQ(got.header("Content-Type"), std::string(type)) << what;
  EXPECT_EQ(got.body, body) << what;
}

TEST_F(WardRoutes, AWardThatDoesNotExistIsAnsweredButNeverStored) {
  expect_answer(call("GET", "/api/wards", "responder"), 200, kJson, "[" + ward("ward-1", "Ward Alpha") + "]",
                "first list");
  // Taken after the first list, so anything that read may write to the file is already part of the
  // snapshot.
  const std::string before = kivo::testing::slurp(wards_file());
  struct Case {
    const char* query;
    std::string answer;
  };
  // An unknown id gets the name "New Ward " plus the decoded id: Ward%20%C3%A9 becomes "Ward é"
  // and so "New Ward Ward é". A query without an id, such as ?ward=w9, falls back to ward-1.
  const Case cases[] = {
      {"?id=w9", ward("w9", "New Ward w9")},
      {"", ward("ward-1", "Ward Alpha")},
      {"?ward=w9", ward("ward-1", "Ward Alpha")},
      // Present but empty is the id "", not the default ward.
      {"?id=", ward("", "New Ward ")},
      {"?id=Ward%20%C3%A9", ward("Ward é", "New Ward Ward é")},
  };
  for (const Case& c : cases) {
    expect_answer(call("GET", fmt::format("/api/ward/config{}", c.query), "responder"), 200, kJson, c.answer, c.query);
  }
  // Equal bytes show that none of the made-up wards was added and the stored one was not rewritten
  // differently.
  EXPECT_EQ(kivo::testing::slurp(wards_file()), before);
}

TEST_F(WardRoutes, ASavedWardTakesTheQueryIdInPlaceOrAtTheEnd) {
  // The recorder must exist before the first save, or the check at the end would prove nothing.
  BroadcastRecorder broadcasts;
  // The expected text has sorted keys and the id from the query, although the body sends its keys
  // in another order and calls itself "ignored".
  const std::string east = R"({"columns":2,"id":"east","name":"East","rooms":["A","B"]})";
  expect_answer(call("POST", "/api/ward/config?id=east", "doctor",
                     R"({"id":"ignored","name":"East","columns":2,"rooms":["A","B"]})"),
                200, kJson, east, "append");
  // Without a query the body is ward-1, whatever id it names; ward-1 keeps its place.
  const std::string first = R"({"columns":-1,"id":"ward-1","name":"Main","rooms":[]})";
  // The body names "east", which also exists, so following the body's id would overwrite the wrong
  // ward. A column count of -1 and an empty room list are accepted as they are.
  expect_answer(call("POST", "/api/ward/config", "medic", R"({"id":"east","name":"Main","columns":-1,"rooms":[]})"), 200,
                kJson, first, "replace");
  // Replacing keeps the position and saving a new id appends, so ward-1 is still ahead of east
  // although it was saved later.
  expect_answer(call("GET", "/api/wards"), 200, kJson, fmt::format("[{},{}]", first, east), "list");
  expect_answer(call("GET", "/api/ward/config?id=east"), 200, kJson, east, "read back");
  EXPECT_EQ(broadcasts.seen(), std::vector<std::string>{});
}

TEST_F(WardRoutes, WardBodiesAreReadAsTheRecord) {
  expect_answer(call("GET", "/api/wards"), 200, kJson, "[" + ward("ward-1", "Ward Alpha") + "]", "first list");
  const std::string before = kivo::testing::slurp(wards_file());
  struct Case {
    const char* body;
    std::string_view content_type;
    int status;
    const char* answer;
  };
  // Valid JSON of the wrong shape gives 422, broken JSON 400 and an undeclared type 415. The
  // column is where reading stopped: a missing id is known only at the closing brace, character
  // 35, while the string "1" ends at character 34.
  const Case cases[] = {
      {R"({"name":"X","columns":1,"rooms":[]})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 35"},
      {R"({"id":"x","name":"X","columns":"1","rooms":[]})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: columns: invalid type: string \"1\", expected i32 at "
       "line 1 column 34"},
      {R"({"id":"x","name":"X","columns":1,"rooms":[1]})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: rooms[0]: invalid type: integer `1`, expected a "
       "string at line 1 column 43"},
      {R"({"id":"x","name":"X","columns":1,"rooms":[]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"[", kJson, 400, "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 1"},
  };
  // The query names an id every time, yet the first case still fails: the query does not stand in
  // for the id the body must carry.
  for (const Case& c : cases) {
    expect_answer(call("POST", "/api/ward/config?id=x", "doctor", c.body, c.content_type), c.status, kPlain, c.answer,
                  c.body);
  }
  EXPECT_EQ(kivo::testing::slurp(wards_file()), before);
}

TEST_F(WardRoutes, DeletingAWardLetsItsActivePatientsGo) {
  // The ward has to be there first, or the later deletion would answer 404 like the unknown one.
  ASSERT_EQ(call("POST", "/api/ward/config?id=w2", "doctor", R"({"id":"w2","name":"W2","columns":1,"rooms":["R1"]})")
                .status,
            200);
  // The three records differ in status: active, none at all, and discharged. A record without a
  // status counts as active, so the deletion reports 2.
  store_patient("PAT-a", R"({"id":"PAT-a","wardId":"w2","roomNumber":"R1","status":"critical"})");
  store_patient("PAT-b", R"({"id":"PAT-b","wardId":"w2","roomNumber":"R1"})");
  store_patient("PAT-c", R"({"id":"PAT-c","wardId":"w2","roomNumber":"R1","status":"discharged"})");

  const std::string before = kivo::testing::slurp(wards_file());
  expect_answer(call("DELETE", "/api/ward/w3"), 404, kJson, R"({"error":"Ward not found"})", "unknown");
  EXPECT_EQ(kivo::testing::slurp(wards_file()), before);

  expect_answer(call("DELETE", "/api/ward/w2"), 200, kJson, R"({"deleted":"w2","patientsRelocated":2,"status":"ok"})",
                "delete");
  // The ward and room are emptied, not removed, and PAT-b is not given a status. The discharged
  // PAT-c keeps both values, though its ward is gone.
  EXPECT_EQ(patient("PAT-a"), R"({"id":"PAT-a","roomNumber":"","status":"critical","wardId":""})");
  EXPECT_EQ(patient("PAT-b"), R"({"id":"PAT-b","roomNumber":"","wardId":""})");
  EXPECT_EQ(patient("PAT-c"), R"({"id":"PAT-c","roomNumber":"R1","status":"discharged","wardId":"w2"})");
  expect_answer(call("GET", "/api/wards"), 200, kJson, "[" + ward("ward-1", "Ward Alpha") + "]", "left");
}

// /api/ward/config is the layout route: DELETE there is not the deletion of a ward "config".
TEST_F(WardRoutes, DeleteOnTheLayoutPathIsNotAllowed) {
  // A ward really called "config" is stored, so a DELETE taken for a ward deletion would find
  // something to remove and change the file.
  ASSERT_EQ(call("POST", "/api/ward/config?id=config", "doctor", R"({"id":"c","name":"C","columns":1,"rooms":[]})")
                .status,
            200);
  const std::string before = kivo::testing::slurp(wards_file());
  const Answer refused = call("DELETE", "/api/ward/config");
  EXPECT_EQ(refused.status, 405);
  // HEAD is listed beside the two methods the tests use on this path.
  EXPECT_EQ(refused.header("Allow"), "GET,HEAD,POST");
  EXPECT_EQ(refused.body, "");
  EXPECT_EQ(kivo::testing::slurp(wards_file()), before);
  // The session is checked before the method is.
  EXPECT_EQ(call("DELETE", "/api/ward/config", "").status, 401);
}

TEST_F(WardRoutes, TheSiteMapIsStoredAndReturnedUnread) {
  expect_answer(call("GET", "/api/sitemap", "responder"), 200, kJson, R"({"pivots":{},"positions":{}})", "default");
  // Any JSON value is accepted, even a bare number. It has nowhere to hold a revision, so 0 is
  // answered and 42 comes back alone.
  expect_answer(call("POST", "/api/sitemap", "doctor", "42"), 200, kJson, R"({"revision":0,"status":"ok"})",
                "a number");
  expect_answer(call("GET", "/api/sitemap"), 200, kJson, "42", "the number back");
  // The body names no revision and passes over the stored number, which counted as 0. The save
  // answers 1 and the stored object gains that revision; the next body without one is refused
  // because the stored revision is now 1.
  expect_answer(call("POST", "/api/sitemap", "doctor", R"({"positions":{"w2":{"y":2,"x":1}},"extra":[null]})"), 200,
                kJson, R"({"revision":1,"status":"ok"})", "an object");
  expect_answer(call("GET", "/api/sitemap"), 200, kJson,
                R"({"extra":[null],"positions":{"w2":{"x":1,"y":2}},"revision":1})", "the object back, keys sorted");
  // A second device still holding the layout of before that save.
  expect_answer(call("POST", "/api/sitemap", "medic", R"({"positions":{}})"), 409, kJson,
                R"({"error":"Site map conflict: the layout was changed on another device (now revision 1); reload it )"
                R"(before saving"})",
                "a stale copy");
  expect_answer(call("GET", "/api/sitemap"), 200, kJson,
                R"({"extra":[null],"positions":{"w2":{"x":1,"y":2}},"revision":1})", "kept");

  const std::string before = kivo::testing::slurp(sitemap_file());
  // Both bodies are refused before any comparison of revisions: "{" does not parse, and "1" would
  // parse but is not declared as JSON.
  expect_answer(call("POST", "/api/sitemap", "doctor", "{", kJson), 400, kPlain,
                "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1", "not JSON");
  expect_answer(call("POST", "/api/sitemap", "doctor", "1", "text/plain"), 415, kPlain,
                "Expected request with `Content-Type: application/json`", "not declared JSON");
  EXPECT_EQ(kivo::testing::slurp(sitemap_file()), before);
}

// What the field-session check lets each non-clinical role do on the six routes; the
// clinical roles use them all in the tests above.
TEST_F(WardRoutes, RespondersMayReadAndPatientsNothing) {
  ASSERT_EQ(call("POST", "/api/ward/config?id=w2", "doctor", R"({"id":"w2","name":"W2","columns":1,"rooms":[]})")
                .status,
            200);
  ASSERT_EQ(call("POST", "/api/sitemap", "doctor", "[]").status, 200);
  // Both files are written by the setup first, so the snapshots hold real content that a wrongly
  // admitted write would change.
  const std::string wards_before = kivo::testing::slurp(wards_file());
  const std::string sitemap_before = kivo::testing::slurp(sitemap_file());
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string_view> body;
    bool responder;
  };
  // The ward w2 exists, so a refusal cannot be mistaken for a missing ward. The flag is true just
  // for the three reads.
  const Case cases[] = {
      {"GET", "/api/wards", std::nullopt, true},
      {"GET", "/api/ward/config?id=w2", std::nullopt, true},
      {"POST", "/api/ward/config?id=w2", R"({"id":"w2","name":"X","columns":1,"rooms":[]})", false},
      {"DELETE", "/api/ward/w2", std::nullopt, false},
      {"GET", "/api/sitemap", std::nullopt, true},
      {"POST", "/api/sitemap", "{}", false},
  };
  constexpr std::string_view kRefused = R"({"error":"This action requires a clinical field credential"})";
  // Each request is made three times: without a credential it is 401, as a patient 403, and as a
  // responder it depends on the flag.
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {}", c.method, c.path);
    expect_answer(call(c.method, c.path, "", c.body), 401, kJson, R"({"error":"Missing field session credential"})",
                  what + " without a credential");
    expect_answer(call(c.method, c.path, "patient", c.body), 403, kJson, kRefused, what + " as a patient");
    const Answer responder = call(c.method, c.path, "responder", c.body);
    if (c.responder) {
      EXPECT_EQ(responder.status, 200) << what;
    } else {
      expect_answer(responder, 403, kJson, kRefused, what + " as a responder");
    }
  }
  // Three writing requests by three callers make nine refused writes, and neither file may show a
  // trace of them.
  EXPECT_EQ(kivo::testing::slurp(wards_file()), wards_before);
  EXPECT_EQ(kivo::testing::slurp(sitemap_file()), sitemap_before);
}

}  // namespace
}  // namespace kivo::http::api
