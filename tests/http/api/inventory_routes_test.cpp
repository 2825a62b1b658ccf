// The stock routes over HTTPS through the program's route table: items added as sent and
// deleted by id, consumption and restocking recorded under the caller's session name, the
// locations with their default, the stock movements of the activity log, bodies and queries
// the readers refuse, who may use which route, and one item consumed by eight devices at once.
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_test_env.hpp"
#include "commands/logistics/tasks.hpp"
#include "http/api/api_router.hpp"
#include "http/api/inventory_routes.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "mesh/mesh_test_env.hpp"
#include "storage/activity_log.hpp"
#include "storage/record_store.hpp"

namespace kivo::http::api {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using mesh::testing::BroadcastRecorder;

// Content types are compared as whole header values, so a charset added to the JSON answers, or
// dropped from the text ones that the body and query readers send, would fail a test. kJson is
// also the type call() sends with a body by default.
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// A minimal item body, and what the store makes of it.
constexpr std::string_view kGauzeBody =
    R"({"id":"gauze","name":"Gauze","quantity":10,"minThreshold":0,"category":"First Aid","alternatives":["Cloth"]})";
// The body leaves out five members and the store fills them in: bestBefore "", dietaryTags [],
// locationId "loc-1", purpose "medical" and unit "units". Keys come back in alphabetical order,
// and the text is compared byte for byte, so a new item field has to be added here at its sorted
// place.
constexpr std::string_view kGauze =
    R"({"alternatives":["Cloth"],"bestBefore":"","category":"First Aid","dietaryTags":[],"id":"gauze",)"
    R"("locationId":"loc-1","minThreshold":0,"name":"Gauze","purpose":"medical","quantity":10,"unit":"units"})";

// Signs a session credential that runs for one session lifetime from the mesh clock's current
// time, so it stays valid when a test moves the clock before asking for it. Only the role
// "patient" is bound to a patient, PAT-1; for every other role the member stays empty.
std::string credential(std::string_view name, std::string_view role, std::string_view client_id) {
  std::optional<std::string> patient;
  if (role == "patient") patient = "PAT-1";
  return mesh::sign_mesh_credential(records::JoinClaims{std::string(name), std::string(role),
                                                        mesh::credential_now() + mesh::kSessionLifetime,
                                                        records::CredentialKind::session, std::string(client_id),
                                                        std::move(patient)});
}

// Reduces recorded broadcasts to their "type" members in the order they were sent, so a test can
// check which events went out without fixing their texts. Each event must be a JSON object with a
// string "type", because the lookups are dereferenced without a check.
std::vector<std::string> event_types(const std::vector<std::string>& events) {
  std::vector<std::string> types;
  for (const std::string& event : events) {
    const json::Value parsed = json::parse(event).value();
    types.push_back(*parsed.as_object()->find("type")->as_string());
  }
  return types;
}

// The program's table on a TLS port over a data directory of the test's own, a fixed clock
// (2026-12-19T06:30:05Z) in UTC.
class StockRoutes : public mesh::testing::MeshTest {
 protected:
  // The order matters: the certificate has to be in the tls folder before the server that is given
  // that folder starts, and the empty store has to be there before a test sends its first request.
  StockRoutes() {
    make_test_certificate(root() / "tls");
    served_.emplace(build_router(), root() / "tls");
    empty_store();
  }

  // The certificate made in the constructor, handed to the client as the authority to check the
  // server against. A self-made certificate is in no system trust store, so the TLS handshake
  // would otherwise fail.
  std::string ca() const { return (root() / "tls" / "cert.pem").string(); }

  // One request as Ana with the role ("" sends no credential); a body goes as JSON unless a
  // content type is given.
  Answer call(std::string_view method, std::string_view path, std::string_view role = "doctor",
              std::optional<std::string_view> body = std::nullopt, std::string_view content_type = kJson,
              std::string_view name = "Ana") {
    // The method is always given with -X, since curl would otherwise choose GET or POST by whether
    // there is a body.
    std::vector<std::string> args = {"--cacert", ca(), "-X", std::string(method)};
    if (!role.empty()) args.insert(args.end(), {"-H", bearer(credential(name, role, "dev-7"))});
    // An absent body differs from an empty one: with nullopt neither a content type nor data is
    // sent. When content_type is "", the header has nothing after its colon, which curl takes as
    // an order to leave Content-Type out, and that is how a test sends a body of no declared type.
    if (body) {
      args.insert(args.end(), {"-H", fmt::format("Content-Type: {}", content_type), "--data-binary", std::string(*body)});
    }
    args.push_back(served_->tls_url(path));
    return fetch(std::move(args));
  }

  // These names have to match the files the routes use, because the tests read and write them
  // directly, past the routes, to prepare a state or to prove that nothing was written.
  fs::path store() const { return data() / "_inventory.json"; }
  fs::path locations_file() const { return data() / "_inventory_locations.json"; }
  fs::path activity_file() const { return data() / "_activity.json"; }
  // Reads the file back through the storage reader and writes it compactly, so the comparison is
  // about content and not layout. Tests that want to prove a file untouched compare its raw bytes
  // with slurp instead.
  std::string stored_text(const fs::path& file) const {
    return json::write_compact(storage::read_json_secure(file).value());
  }
  // An inventory with no item, so that the first POST does not bring in the starter list.
  void empty_store() { ASSERT_TRUE(storage::write_json_secure(store(), json::Value(json::Array()))); }

  // Unset for as long as the fixture lives, so a frontend folder configured on the machine cannot
  // change the route table. It is declared before served_ and therefore in force when the
  // constructor calls build_router().
  kivo::testing::ScopedEnv frontend_{{{"KIVO_FRONTEND_DIR", std::nullopt}}};
  mesh::ScopedFreshMeshKey key_;
  // Optional so that it can be filled in the constructor's body, after the certificate exists.
  // Members are destroyed in reverse order, so as the last one it goes first, while the mesh key
  // and the environment it was built under are still in place.
  std::optional<ServedHandler> served_;
};

// Uses EXPECT, so all three parts are reported for a wrong answer and the test goes on to its next
// step. The text in what is the only hint at which of many similar calls failed.
void expect_answer(const Answer& got, int status, std::string_view type, std::string_view body, std::string_view what) {
  EXPECT_EQ(got.status, status) << what;
  EXPECT_EQ(got.header("Content-Type"), std::string(type)) << what;
  EXPECT_EQ(got.body, body) << what;
}

// The three adds come from a doctor, a medic and a paramedic, which also shows that each of these
// clinical roles may add items.
TEST_F(StockRoutes, ItemsAreStoredAsSentListedAndDeletedWithEveryCopy) {
  BroadcastRecorder broadcasts;
  // The same id twice is two items.
  expect_answer(call("POST", "/api/inventory", "doctor", kGauzeBody), 200, kJson, kGauze, "first");
  expect_answer(call("POST", "/api/inventory", "medic", kGauzeBody), 200, kJson, kGauze, "second");
  // All members are given here, so no default may replace them. The quantity of -4 and the
  // threshold of -1 are stored as they are: adding an item neither clamps nor refuses negative
  // numbers.
  const std::string splint =
      R"({"alternatives":[],"bestBefore":"2027-01","category":"Ortho","dietaryTags":["x"],"id":"splint 2",)"
      R"("locationId":"loc-9","minThreshold":-1,"name":"Splint","purpose":"food","quantity":-4,"unit":"pcs"})";
  expect_answer(call("POST", "/api/inventory", "paramedic", splint), 200, kJson, splint, "every field given");
  expect_answer(call("GET", "/api/inventory"), 200, kJson, fmt::format("[{},{},{}]", kGauze, kGauze, splint), "list");

  // One delete removes both items with the id "gauze". That is why the same request answers 404
  // the next time, and why the list is [] once the splint has gone too.
  expect_answer(call("DELETE", "/api/inventory/gauze"), 200, kJson, R"({"deleted":"gauze","status":"ok"})", "delete");
  expect_answer(call("DELETE", "/api/inventory/gauze"), 404, kJson, R"({"error":"Inventory item not found"})", "again");
  // The path segment is percent-decoded.
  expect_answer(call("DELETE", "/api/inventory/splint%202"), 200, kJson, R"({"deleted":"splint 2","status":"ok"})",
                "decoded id");
  expect_answer(call("GET", "/api/inventory"), 200, kJson, "[]", "emptied");
  // The recorder was in place before the first request, so an empty list means that neither adding
  // nor deleting an item tells the mesh anything.
  EXPECT_EQ(broadcasts.seen(), std::vector<std::string>{});
}

// One byte of a store damaged: its route answers 503 with the reason, never the starter kit or
// an empty list that a device would take for the truth, and the file is left for repair.
TEST_F(StockRoutes, ADamagedStoreIsUnavailableToItsRouteAndLeftAsItIs) {
  // The route, the store file it reads, and the words its error begins with. The rest of the
  // message is the same for all stores and is put together in the loop.
  struct Case {
    const char* path;
    const char* file;
    const char* text;
  };
  // Two routes read _wards.json, so both have to report it with the same words. A new route over a
  // stored list belongs in this table together with its file.
  const Case cases[] = {
      {"/api/inventory", "_inventory.json", "Inventory store is unavailable: "},
      {"/api/inventory/locations", "_inventory_locations.json", "Inventory location store is unavailable: "},
      {"/api/tasks", "_tasks.json", "Task store is unavailable: "},
      {"/api/roster", "_roster.json", "Roster store is unavailable: "},
      {"/api/wards", "_wards.json", "Ward store is unavailable: "},
      {"/api/ward/config", "_wards.json", "Ward store is unavailable: "},
      {"/api/sitemap", "_sitemap.json", "Site map store is unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path file = data() / c.file;
    const std::string damaged = "[{\"id\":\"inv-nitrile-gloves\",\"quantity\":10}";  // the closing bracket lost
    kivo::testing::put(file, damaged);
    const Answer got = call("GET", c.path);
    EXPECT_EQ(got.status, 503);
    // The answer names the full path of the file, so the expected text is built from the test's
    // own data folder and cannot be a constant.
    EXPECT_EQ(got.body, R"({"error":")" + std::string(c.text) + "Failed to parse JSON from " + file.string() +
                            R"(: EOF while parsing a list at line 1 column 42"})");
    // Comparing raw bytes proves that reading a damaged store does not rewrite it, neither with
    // defaults nor with a shortened list.
    EXPECT_EQ(kivo::testing::slurp(file), damaged);
  }
}

TEST_F(StockRoutes, StockChangesRecordTheSessionNameWhateverTheQuerySays) {
  ASSERT_EQ(call("POST", "/api/inventory", "doctor", kGauzeBody).status, 200);
  // Created only after the item was added, so whatever it holds comes from the consumption and the
  // restocking.
  BroadcastRecorder broadcasts;
  // The credential says Ben and the query says Mallory; the answer has to carry Ben. The stock
  // goes from 10 to 10 - 3 = 7, and the two last_modified members, absent from a new item, appear
  // with this first change.
  expect_answer(call("POST", "/api/inventory/gauze/consume?modified_by=Mallory", "responder", R"({"amount":3})", kJson,
                     "Ben"),
                200, kJson,
                R"({"alternatives":["Cloth"],"bestBefore":"","category":"First Aid","dietaryTags":[],"id":"gauze",)"
                R"("last_modified_at":"2026-12-19T06:30:05+00:00","last_modified_by":"Ben","locationId":"loc-1",)"
                R"("minThreshold":0,"name":"Gauze","purpose":"medical","quantity":7,"unit":"units"})",
                "consume");
  // Moves the fixed clock on by a minute, so the restocking is stamped 06:31:05 and cannot be
  // confused with the consumption at 06:30:05.
  set_now(mesh::testing::at(std::chrono::seconds(60)));
  // Here the foreign name is in the query and in the body, and both are ignored in favour of Cleo
  // from the credential. The stock becomes 7 + 5 = 12. The content type with a charset parameter
  // shows that the body reader accepts such parameters.
  expect_answer(call("POST", "/api/inventory/gauze/restock?modified_by=Mallory", "doctor",
                     R"({"amount":5,"modified_by":"Mallory"})", "application/json; charset=utf-8", "Cleo"),
                200, kJson,
                R"({"alternatives":["Cloth"],"bestBefore":"","category":"First Aid","dietaryTags":[],"id":"gauze",)"
                R"("last_modified_at":"2026-12-19T06:31:05+00:00","last_modified_by":"Cleo","locationId":"loc-1",)"
                R"("minThreshold":0,"name":"Gauze","purpose":"medical","quantity":12,"unit":"units"})",
                "restock");
  // Each change left one entry, oldest first. The target joins the item's name with its location's
  // name, and "Main Supply Room" is found for loc-1 although this test has written no locations
  // file.
  expect_answer(call("GET", "/api/inventory/activity"), 200, kJson,
                R"([{"action":"consumed 3x","action_type":"consumed","qty":3,"target":"Gauze [Main Supply Room]",)"
                R"("timestamp":"2026-12-19T06:30:05+00:00","who":"Ben"},)"
                R"({"action":"restocked 5x","action_type":"restocked","qty":5,"target":"Gauze [Main Supply Room]",)"
                R"("timestamp":"2026-12-19T06:31:05+00:00","who":"Cleo"}])",
                "activity");
  // No threshold, no alert: the routes themselves send nothing.
  EXPECT_EQ(broadcasts.seen(), std::vector<std::string>{});
}

// The stock of 2 is below the threshold of 5 from the start, so this consumption does not cross
// the threshold but empties a stock that was already low.
TEST_F(StockRoutes, ConsumingMoreThanIsLeftStopsAtZeroAndTheOperationRaisesTheEmergency) {
  ASSERT_EQ(call("POST", "/api/inventory", "doctor",
                 R"({"id":"txa","name":"TXA","quantity":2,"minThreshold":5,"category":"Meds","alternatives":[]})")
                .status,
            200);
  BroadcastRecorder broadcasts;
  // Taking 9 from 2 gives 0 and not -7. The request still succeeds with 200, so a client learns of
  // the shortfall only from the quantity in the answer.
  expect_answer(call("POST", "/api/inventory/txa/consume", "responder", R"({"amount":9})"), 200, kJson,
                R"({"alternatives":[],"bestBefore":"","category":"Meds","dietaryTags":[],"id":"txa",)"
                R"("last_modified_at":"2026-12-19T06:30:05+00:00","last_modified_by":"Ana","locationId":"loc-1",)"
                R"("minThreshold":5,"name":"TXA","purpose":"medical","quantity":0,"unit":"units"})",
                "consume");
  // Already below the threshold before: the emergency, but no restock task.
  EXPECT_EQ(event_types(broadcasts.seen()), std::vector<std::string>{"emergency"});
  EXPECT_EQ(commands::load_tasks().size(), 0u);
}

TEST_F(StockRoutes, StockChangesOfAnUnknownItemChangeNothing) {
  ASSERT_EQ(call("POST", "/api/inventory", "doctor", kGauzeBody).status, 200);
  const std::string before = kivo::testing::slurp(store());
  // Ids are matched exactly, in letter case and in white space: "Gauze" is not "gauze", and
  // "gauze%20" decodes to the id with a space at its end. One path tests consume and the other
  // restock.
  for (const char* path : {"/api/inventory/Gauze/consume", "/api/inventory/gauze%20/restock"}) {
    // This message ends with a full stop, while the 404 for deleting an unknown item has none. The
    // texts are compared exactly, so the two must not be merged without changing both
    // expectations.
    expect_answer(call("POST", path, "doctor", R"({"amount":1})"), 404, kJson,
                  R"({"error":"Inventory item not found."})", path);
  }
  EXPECT_EQ(kivo::testing::slurp(store()), before);
  // The log file does not exist at all, which shows that adding the item wrote no entry and that
  // the two failed changes were not logged either.
  EXPECT_FALSE(fs::exists(activity_file()));
}

TEST_F(StockRoutes, BodiesAreReadAsTheirRecordsBeforeAnythingChanges) {
  ASSERT_EQ(call("POST", "/api/inventory", "doctor", kGauzeBody).status, 200);
  // Adding a location creates the locations file, so there are bytes to compare after the refused
  // POST and PUT.
  ASSERT_EQ(call("POST", "/api/inventory/locations", "doctor", R"({"id":"loc-2","name":"Tent"})").status, 200);
  const std::string items_before = kivo::testing::slurp(store());
  const std::string locations_before = kivo::testing::slurp(locations_file());
  // For status 422 the answer holds the reason that follows the common prefix. It is null for 415
  // and 400, whose complete texts are chosen in the loop.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string_view content_type;
    int status;
    const char* answer;
  };
  constexpr std::string_view kFailed = "Failed to deserialize the JSON body into the target type: ";
  // Three kinds of refusal: 415 for a missing or wrong content type, 400 for text that is not
  // complete JSON, 422 for good JSON of the wrong shape. A missing field is noticed at the closing
  // brace, so {"amount":...} left empty as {} gives column 2; a wrong type is reported where the
  // value ends, so {"amount":"1"} gives column 13.
  const Case cases[] = {
      {"POST", "/api/inventory", R"({"id":"x","name":"X"})", kJson, 422,
       "missing field `quantity` at line 1 column 21"},
      {"POST", "/api/inventory", R"({"id":"x","name":"X","quantity":"1","minThreshold":0,"category":"","alternatives":[]})",
       kJson, 422, "quantity: invalid type: string \"1\", expected i64 at line 1 column 35"},
      {"POST", "/api/inventory", kGauzeBody.data(), "text/plain", 415, nullptr},
      {"POST", "/api/inventory/gauze/consume", "{}", kJson, 422, "missing field `amount` at line 1 column 2"},
      {"POST", "/api/inventory/gauze/consume", R"({"amount":"1"})", kJson, 422,
       "amount: invalid type: string \"1\", expected i64 at line 1 column 13"},
      {"POST", "/api/inventory/gauze/consume", R"({"amount":1.5})", kJson, 422,
       "amount: invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
      {"POST", "/api/inventory/gauze/restock", R"({"amount":1})", "", 415, nullptr},
      {"POST", "/api/inventory/gauze/restock", R"({"amount":)", kJson, 400, nullptr},
      {"POST", "/api/inventory/locations", R"({"id":"loc-3"})", kJson, 422, "missing field `name` at line 1 column 14"},
      {"PUT", "/api/inventory/locations/loc-2", R"({"id":"loc-2","name":5})", kJson, 422,
       "name: invalid type: integer `5`, expected a string at line 1 column 22"},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {} {}", c.method, c.path, c.body);
    const Answer got = call(c.method, c.path, "doctor", c.body, c.content_type);
    std::string text;
    // The null answers of the 415 and 400 cases must not reach the concatenation in the last
    // branch, since adding a null pointer to a string is undefined. The 400 text ends in column 10
    // because the cut body {"amount": has ten characters.
    if (c.status == 415) {
      text = "Expected request with `Content-Type: application/json`";
    } else if (c.status == 400) {
      text = "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 10";
    } else {
      text = std::string(kFailed) + c.answer;
    }
    expect_answer(got, c.status, kPlain, text, what);
  }
  // All the refused requests are checked together: the same bytes in both stores and no log file
  // mean that none of them got as far as a write.
  EXPECT_EQ(kivo::testing::slurp(store()), items_before);
  EXPECT_EQ(kivo::testing::slurp(locations_file()), locations_before);
  EXPECT_FALSE(fs::exists(activity_file()));
}

// The steps build on each other: first without a locations file, then with one created by the
// first POST, and at last with an item in the location that is deleted. Moving a step changes the
// answers after it.
TEST_F(StockRoutes, LocationsKeepTheDefaultAndTheStoredIds) {
  // Before any location store exists.
  expect_answer(call("PUT", "/api/inventory/locations/loc-1", "doctor", R"({"id":"loc-1","name":"X"})"), 404, kJson,
                R"({"error":"Locations not found"})", "update without a store");
  expect_answer(call("DELETE", "/api/inventory/locations/loc-2"), 404, kJson, R"({"error":"Locations not found"})",
                "delete without a store");
  expect_answer(call("GET", "/api/inventory/locations"), 200, kJson, R"([{"id":"loc-1","name":"Main Supply Room"}])",
                "default list");

  // This add creates the store. The list checked further down still has loc-1 in front, so the
  // first write must keep the default location beside the new one.
  expect_answer(call("POST", "/api/inventory/locations", "doctor", R"({"id":"loc-2","name":"Tent B"})"), 200, kJson,
                R"({"id":"loc-2","name":"Tent B"})", "add");
  // Posting an id that exists replaces its name and does not add a second entry, unlike items,
  // where the same id twice makes two.
  expect_answer(call("POST", "/api/inventory/locations", "doctor", R"({"id":"loc-2","name":"Tent C"})"), 200, kJson,
                R"({"id":"loc-2","name":"Tent C"})", "add again renames");
  // The answer is the body, the stored location keeps the path's id.
  expect_answer(call("PUT", "/api/inventory/locations/loc-2", "doctor", R"({"id":"other","name":"Tent D"})"), 200,
                kJson, R"({"id":"other","name":"Tent D"})", "update");
  // Once a store exists, an unknown id gives "Location not found". The plural "Locations not
  // found" above stands for a missing store, so the two texts tell the cases apart.
  expect_answer(call("PUT", "/api/inventory/locations/loc-9", "doctor", R"({"id":"loc-9","name":"Z"})"), 404, kJson,
                R"({"error":"Location not found"})", "update unknown");
  expect_answer(call("GET", "/api/inventory/locations"), 200, kJson,
                R"([{"id":"loc-1","name":"Main Supply Room"},{"id":"loc-2","name":"Tent D"}])", "after the changes");

  const std::string before = kivo::testing::slurp(locations_file());
  // loc-1 is where the items of a deleted location go, so deleting it is refused with 400 and the
  // file keeps its bytes.
  expect_answer(call("DELETE", "/api/inventory/locations/loc-1"), 400, kJson,
                R"({"error":"Cannot delete default location loc-1"})", "default");
  EXPECT_EQ(kivo::testing::slurp(locations_file()), before);

  // Deleting a location sends its items home to loc-1.
  ASSERT_EQ(call("POST", "/api/inventory", "doctor",
                 R"({"id":"cot","name":"Cot","quantity":1,"minThreshold":0,"category":"Bed","alternatives":[],)"
                 R"("locationId":"loc-2"})")
                .status,
            200);
  expect_answer(call("DELETE", "/api/inventory/locations/loc-2"), 200, kJson, R"({"deleted":"loc-2","status":"ok"})",
                "delete");
  expect_answer(call("DELETE", "/api/inventory/locations/loc-2"), 404, kJson, R"({"error":"Location not found"})",
                "delete again");
  // The cot was stored in loc-2 and is now in loc-1. It has no last_modified members, so this move
  // is not stamped as a stock change.
  expect_answer(call("GET", "/api/inventory"), 200, kJson,
                R"([{"alternatives":[],"bestBefore":"","category":"Bed","dietaryTags":[],"id":"cot",)"
                R"("locationId":"loc-1","minThreshold":0,"name":"Cot","purpose":"medical","quantity":1,"unit":"units"}])",
                "items moved");
}

TEST_F(StockRoutes, ActivityShowsAndClearsOnlyStockMovements) {
  // The log is written directly through storage, with a task entry before and after the 55
  // movements. The task entries make sure that the route filters, and the last one that it filters
  // before it counts.
  storage::append_activity("Ana", "created task", "Fetch water");
  for (int i = 1; i <= 55; ++i) {
    // These entries carry a qty but no action_type member, unlike those the routes write, so the
    // listing has to recognise a movement without that member.
    storage::append_activity("Ben", fmt::format("consumed {}x", i), "Gauze [Main Supply Room]",
                             json::Object::from_members({{"qty", i}}));
  }
  storage::append_activity("Ana", "claimed task", "Fetch water");
  // Builds the JSON expected for movement i. The doubled braces are fmt's way of writing a literal
  // brace, and the keys are in the sorted order of the answers.
  const auto movement = [](int i) {
    return fmt::format(R"({{"action":"consumed {}x","qty":{},"target":"Gauze [Main Supply Room]",)"
                       R"("timestamp":"2026-12-19T06:30:05+00:00","who":"Ben"}})",
                       i, i);
  };
  // The movements from first to last, both included, as one JSON list. A comma goes before each
  // entry but the first.
  const auto movements = [&](int first, int last) {
    std::string list = "[";
    for (int i = first; i <= last; ++i) list += (i == first ? "" : ",") + movement(i);
    return list + "]";
  };
  struct Case {
    const char* query;
    std::string answer;
  };
  // Without a limit the newest 50 are shown, oldest first: of 55 movements these are 6 to 55. A
  // limit of 2 gives 54 and 55 although a task entry is the newest in the log, 0 gives an empty
  // list, and 100 gives no more than there are.
  const Case cases[] = {
      {"", movements(6, 55)},
      {"?other=1", movements(6, 55)},
      {"?limit=2", movements(54, 55)},
      {"?limit=0", "[]"},
      {"?limit=100", movements(1, 55)},
  };
  for (const Case& c : cases) {
    expect_answer(call("GET", fmt::format("/api/inventory/activity{}", c.query), "responder"), 200, kJson, c.answer,
                  c.query);
  }
  for (const char* query : {"?limit=x", "?limit=-1", "?limit=", "?limit=1.5"}) {
    const Answer refused = call("GET", fmt::format("/api/inventory/activity{}", query));
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_EQ(refused.header("Content-Type"), std::string(kPlain)) << query;
    // The reason after the prefix depends on the value refused, so the loop checks only the common
    // part. The full text is checked once below, for a limit of "x".
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: limit: ")) << query << refused.body;
  }
  EXPECT_EQ(call("GET", "/api/inventory/activity?limit=x").body,
            "Failed to deserialize query string: limit: invalid digit found in string");

  // An item named "activity" is not what DELETE /api/inventory/activity removes.
  ASSERT_EQ(call("POST", "/api/inventory", "doctor",
                 R"({"id":"activity","name":"A","quantity":1,"minThreshold":0,"category":"","alternatives":[]})")
                .status,
            200);
  // The path fits both the fixed route and the route that deletes an item by id, and the fixed one
  // has to win. Had the item route taken it, the answer would name a deleted item and not a count
  // of 55.
  expect_answer(call("DELETE", "/api/inventory/activity"), 200, kJson, R"({"removed":55,"status":"ok"})", "clear");
  // The two task entries survive in their order, so clearing takes out the movements and leaves
  // the rest of the shared log.
  EXPECT_EQ(stored_text(activity_file()),
            R"([{"action":"created task","target":"Fetch water","timestamp":"2026-12-19T06:30:05+00:00","who":"Ana"},)"
            R"({"action":"claimed task","target":"Fetch water","timestamp":"2026-12-19T06:30:05+00:00","who":"Ana"}])");
  // Clearing a log without movements is no error: it answers 200 with a count of 0, unlike
  // deleting an item or location that is not there.
  expect_answer(call("DELETE", "/api/inventory/activity"), 200, kJson, R"({"removed":0,"status":"ok"})", "again");
  EXPECT_EQ(json::parse(call("GET", "/api/inventory").body).value().as_array()->size(), 1u);
}

TEST_F(StockRoutes, AnActivityLogThatIsNoListIsNeitherShownNorOverwritten) {
  // The content is valid JSON but an object, so it passes the parser and fails only the check for
  // a list. It is reported with 500, where a text that does not parse gives 503 on the store
  // routes.
  ASSERT_TRUE(storage::write_json_secure(activity_file(), json::parse(R"({"a":1})").value()));
  const std::string before = kivo::testing::slurp(activity_file());
  expect_answer(call("GET", "/api/inventory/activity"), 500, kJson,
                R"({"error":"Inventory activity store is not a JSON array; refusing to hide corruption"})", "read");
  expect_answer(call("DELETE", "/api/inventory/activity"), 500, kJson,
                R"({"error":"Inventory activity store is not a JSON array; refusing to overwrite it"})", "clear");
  EXPECT_EQ(kivo::testing::slurp(activity_file()), before);
}

// What the field-session check lets each non-clinical role do on every stock route; the
// clinical roles use them all in the tests above.
TEST_F(StockRoutes, RespondersMayReadAndConsumeAndPatientsNothing) {
  // The gauze and the location loc-2 exist so that the refused requests have a target. A delete or
  // an update that slipped through would then alter a file and be caught by the comparison.
  ASSERT_EQ(call("POST", "/api/inventory", "doctor", kGauzeBody).status, 200);
  ASSERT_EQ(call("POST", "/api/inventory/locations", "doctor", R"({"id":"loc-2","name":"Tent"})").status, 200);
  // responder tells whether that role may use the route. A patient and a caller without a
  // credential are refused on every row, so they need no flag.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string_view> body;
    bool responder;
  };
  const Case cases[] = {
      {"GET", "/api/inventory", std::nullopt, true},
      {"POST", "/api/inventory", kGauzeBody, false},
      {"DELETE", "/api/inventory/gauze", std::nullopt, false},
      {"POST", "/api/inventory/gauze/consume", R"({"amount":1})", true},
      {"POST", "/api/inventory/gauze/restock", R"({"amount":1})", false},
      {"GET", "/api/inventory/locations", std::nullopt, true},
      {"POST", "/api/inventory/locations", R"({"id":"loc-3","name":"X"})", false},
      {"PUT", "/api/inventory/locations/loc-2", R"({"id":"loc-2","name":"X"})", false},
      {"DELETE", "/api/inventory/locations/loc-2", std::nullopt, false},
      {"GET", "/api/inventory/activity", std::nullopt, true},
      {"DELETE", "/api/inventory/activity", std::nullopt, false},
  };
  constexpr std::string_view kRefused = R"({"error":"This action requires a clinical field credential"})";
  // Refusals first: they must leave every store as it was.
  const std::string items_before = kivo::testing::slurp(store());
  const std::string locations_before = kivo::testing::slurp(locations_file());
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {}", c.method, c.path);
    // Without a credential the answer is 401, because nobody is known; with a valid one of the
    // wrong role it is 403. Each row is tried as both, and as a responder too where that role is
    // not allowed.
    expect_answer(call(c.method, c.path, "", c.body), 401, kJson, R"({"error":"Missing field session credential"})",
                  what + " without a credential");
    expect_answer(call(c.method, c.path, "patient", c.body), 403, kJson, kRefused, what + " as a patient");
    if (!c.responder) expect_answer(call(c.method, c.path, "responder", c.body), 403, kJson, kRefused, what);
  }
  EXPECT_EQ(kivo::testing::slurp(store()), items_before);
  EXPECT_EQ(kivo::testing::slurp(locations_file()), locations_before);
  EXPECT_FALSE(fs::exists(activity_file()));
  // Only now do the allowed requests run, since the consume among them changes the stock and would
  // spoil the comparison above.
  for (const Case& c : cases) {
    if (c.responder) {
      EXPECT_EQ(call(c.method, c.path, "responder", c.body).status, 200) << c.method << " " << c.path;
    }
  }
  // The stock began at 10 and one allowed consumption took 1. A 9 therefore also shows that no
  // refused consume or restock was counted.
  EXPECT_EQ(json::parse(call("GET", "/api/inventory").body).value().as_array()->at(0).as_object()->find("quantity")
                ->as_i64(),
            9);
}

// Wired by mistake outside the session check, consume and restock have no one to record and
// refuse rather than write an anonymous change.
TEST_F(StockRoutes, StockChangesWithoutASessionAreRefused) {
  ASSERT_EQ(call("POST", "/api/inventory", "doctor", kGauzeBody).status, 200);
  const std::string before = kivo::testing::slurp(store());
  // A route group of its own, without the session check that the full table puts in front of these
  // routes.
  RouteGroup unprotected;
  add_inventory_routes(unprotected);
  std::vector<RouteGroup> groups;
  groups.push_back(std::move(unprotected));
  ServedHandler bare(build_handler(std::move(groups), RouterOptions{}));
  for (const char* path : {"/api/inventory/gauze/consume", "/api/inventory/gauze/restock"}) {
    // The handler is served on a plain port and no credential is sent. The body and content type
    // are valid, so the missing session is the only thing left to refuse.
    const Answer refused = fetch({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                  R"({"amount":1})", bare.url(path)});
    // The answer is a bare 500 without the usual JSON error, since this is a mistake in the wiring
    // and nothing the client could correct.
    EXPECT_EQ(refused.status, 500) << path;
    EXPECT_EQ(refused.body, "") << path;
  }
  EXPECT_EQ(kivo::testing::slurp(store()), before);
  EXPECT_FALSE(fs::exists(activity_file()));
}

// Eight devices, each with a hundred consumptions of one unit in flight at once, half over
// HTTP/2 (one connection, a hundred streams) and half over HTTP/1.1 (a hundred connections).
// Each device speaks from an address of its own, as phones on the field network do: the
// listener holds a bounded number of connections per address.
// Every one must count exactly once: the answers' quantities are 999 down to 200, each once,
// and only the one consumption that reached the threshold raises the alert and its task.
TEST_F(StockRoutes, EightDevicesConsumingOneItemAtOnceAllCount) {
  // 800 consumptions take the stock from 1000 to 200. The threshold of 250 lies between, so it is
  // crossed exactly once and the stock does not run out.
  ASSERT_EQ(call("POST", "/api/inventory", "doctor",
                 R"({"id":"gloves","name":"Gloves","quantity":1000,"minThreshold":250,"category":"PPE",)"
                 R"("alternatives":[]})")
                .status,
            200);
  BroadcastRecorder broadcasts;
  const char* roles[] = {"medic", "responder", "paramedic", "doctor"};
  struct Device {
    std::string name;
    std::string credential;
    kivo::testing::ProgramRun run;
  };
  // All eight entries exist before a thread starts. Each thread writes only the run of its own
  // entry, and the vector does not grow meanwhile, so no lock is needed and no reference goes
  // stale.
  std::vector<Device> devices(8);
  for (int k = 0; k < 8; ++k) {
    devices[k].name = fmt::format("Device {}", k + 1);
    // The four roles take turns, so each is used by two devices. All four may consume, and a
    // device's own name in its credential lets the answers and the log be traced back to it.
    devices[k].credential = credential(devices[k].name, roles[k % 4], fmt::format("dev-{}", k + 1));
  }
  const fs::path out = root() / "answers";
  fs::create_directories(out);
  std::vector<std::thread> clients;
  for (int k = 0; k < 8; ++k) {
    // k is captured by value because the loop changes it while the threads already run; everything
    // else is shared by reference and outlives them, as they are joined below.
    clients.emplace_back([&, k] {
      // One curl process per device. The [1-100] in the address makes it a hundred requests, and
      // #1 in the output name becomes that number, so device 0 writes 0-1.json to 0-100.json.
      // Device k calls from 127.0.0.(k+10), that is .10 to .17. The -w option prints one status
      // per request.
      devices[k].run = kivo::testing::run_program(
          "/usr/bin/curl",
          {"-s", "--max-time", "120", "--interface", fmt::format("127.0.0.{}", k + 10), "--cacert", ca(),
           k % 2 == 0 ? "--http2" : "--http1.1", "-Z", "--parallel-max",
           "100", "-X", "POST", "-H", bearer(devices[k].credential), "-H", "Content-Type: application/json",
           "--data-binary", R"({"amount":1})", "-w", "%{http_code}\n", "-o", (out / fmt::format("{}-#1.json", k)).string(),
           served_->tls_url("/api/inventory/gloves/consume?modified_by=Mallory&n=[1-100]")});
    });
  }
  // The runs and the answer files may be read only after all threads have ended.
  for (std::thread& client : clients) client.join();

  std::set<std::int64_t> quantities;
  for (int k = 0; k < 8; ++k) {
    const Device& device = devices[k];
    EXPECT_EQ(device.run.exit_code, 0) << device.name << ": " << device.run.err;
    std::string all_ok;
    // A hundred times the same line, so the order in which the parallel requests finish does not
    // matter, while a single other status makes the texts differ.
    for (int i = 0; i < 100; ++i) all_ok += "200\n";
    EXPECT_EQ(device.run.out, all_ok) << device.name;
    for (int i = 1; i <= 100; ++i) {
      const auto answer = json::parse(kivo::testing::slurp(out / fmt::format("{}-{}.json", k, i)));
      ASSERT_TRUE(answer) << device.name << " answer " << i;
      const json::Object& item = *answer->as_object();
      EXPECT_EQ(*item.find("last_modified_by")->as_string(), device.name);
      // A set drops duplicates, so two answers showing the same quantity would leave fewer than
      // 800 entries.
      quantities.insert(*item.find("quantity")->as_i64());
    }
  }
  ASSERT_EQ(quantities.size(), 800u) << "two consumptions saw the same stock";
  // From 200 to 999 there are exactly 800 whole numbers. With 800 different values and these two
  // ends, each number in between occurs once, so no update was lost and none counted double.
  EXPECT_EQ(*quantities.begin(), 200);
  EXPECT_EQ(*quantities.rbegin(), 999);

  const json::Value items = json::parse(call("GET", "/api/inventory").body).value();
  // The stored quantity has to equal the lowest one answered, 1000 - 800 = 200. A late write of an
  // older state would show here even if the answers were right.
  EXPECT_EQ(items.as_array()->at(0).as_object()->find("quantity")->as_i64(), 200);

  // One set of three events for 800 consumptions: those that found the stock already below 250
  // raised nothing more. There is no "emergency" among them, unlike in the test that empties a
  // stock.
  EXPECT_EQ(event_types(broadcasts.seen()), (std::vector<std::string>{"announcement", "chat", "new_task_notify"}));
  const auto tasks = commands::load_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].priority, "urgent");

  // The limit has to be above 800, because without one the route shows only the newest 50
  // movements.
  const json::Value activity = json::parse(call("GET", "/api/inventory/activity?limit=1000").body).value();
  std::map<std::string, int> per_device;
  for (const json::Value& entry : *activity.as_array()) {
    EXPECT_EQ(*entry.as_object()->find("action")->as_string(), "consumed 1x");
    ++per_device[*entry.as_object()->find("who")->as_string()];
  }
  std::map<std::string, int> expected;
  for (const Device& device : devices) expected[device.name] = 100;
  // Comparing whole maps checks the counts and the names together: a lost entry changes a count,
  // and an entry under the name from the query would add a key.
  EXPECT_EQ(per_device, expected);
}

}  // namespace
}  // namespace kivo::http::api
