// The patient store: ids and creation (never overwriting another patient, also at the same
// second and from many threads), replacement, timeline events, deletion, listing with its
// filter, summary rows and order, and what a failed write leaves on disk.
#include "commands/patients.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/patient_attachments.hpp"
#include "commands/patient_index.hpp"
#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "patient_test_env.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "json/json_write.hpp"
#include "storage/install_key.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using records::PatientEvent;
using testing::parse;
using testing::put;
using testing::record_of;
using testing::slurp;
using testing::error_of;
using testing::text_of;

// Drives the patient operations on sealed files in the test's own data directory and checks both
// the reply and what is left on disk. A test usually plants documents with store(), which skips
// the operations' checks, calls an operation, and then compares stored(), the raw sealed bytes or
// the whole tree(). Clock, file-system faults, key and log capture are swapped by scoped objects
// that act until their block ends, so where one is declared decides which calls it touches.
// Several tests run operations from many threads and join them before looking at the files.
const std::regex kGeneratedId("^PAT-[0-9]{8}-[0-9]{6}(-[0-9]+)?$");

// This is 2026-03-14 08:00:00 UTC, which gives the id PAT-20260314-080000 expected below.
platform::SystemTime fixed_instant() { return platform::SystemTime(std::chrono::seconds(1'773'475'200)); }

// Events differ in their id alone, so a test can tell which one landed where. The last field is
// left unset and is stored as a null "data".
PatientEvent event(std::string id) {
  return PatientEvent{std::move(id), "2025-03-14T10:00:00+01:00", "note", "Reassessed", std::nullopt};
}

class Patients : public testing::PatientStoreTest {
 protected:
  // Ids and admission times are compared as literal text with the offset +00:00, so the machine's
  // own time zone must not show through.
  storage::testing::ScopedUtc utc_;
};

// The messages of the warnings a capture saw.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn) found.push_back(line.message);
  }
  return found;
}

TEST_F(Patients, CreateGeneratesAnIdAndTheAdmissionTimeAndSealsTheFile) {
  platform::ScopedClock clock(fixed_instant);
  auto created = create_patient(record_of(R"({"id":"","name":"Ana"})"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id, "PAT-20260314-080000");
  EXPECT_EQ(created->admittedAt, "2026-03-14T08:00:00+00:00");
  const std::string disk = slurp(file(created->id));
  // An empty read would not contain the name either, so without this the next check could pass for
  // a file that was not written.
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk.find("Ana"), std::string::npos);
  const json::Value stored_record = stored(created->id);
  EXPECT_EQ(text_of(stored_record, "id"), created->id);
  EXPECT_EQ(text_of(stored_record, "admittedAt"), created->admittedAt);
  // The whole document is compared, so the reply can stand for the stored record without another
  // read.
  EXPECT_EQ(*stored_record.as_object(), *records::patient_record_to_value(*created)->as_object());
}

TEST_F(Patients, CreateKeepsAValidIdAndAGivenAdmissionTime) {
  auto created = create_patient(record_of(R"({"id":"PAT-given_1","name":"Ana","admittedAt":"  "})"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id, "PAT-given_1");
  // Two blanks count as a given time and are kept as they came. The time is filled in when the
  // record brings none, as in the test above.
  EXPECT_EQ(created->admittedAt, "  ");
  // An id the rule refuses is replaced, never used as a file name.
  auto replaced = create_patient(record_of(R"({"id":"../PAT-x","name":"Bo"})"));
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE(std::regex_match(replaced->id, kGeneratedId)) << replaced->id;
  // Joined to the data directory, the refused id would have ended up one folder higher, so that is
  // where the test looks.
  EXPECT_FALSE(fs::exists(root() / "PAT-x.json"));
}

TEST_F(Patients, SameSecondCreationsGetSuffixesButAGivenIdIsNeverOverwritten) {
  platform::ScopedClock clock(fixed_instant);
  const std::string base = "PAT-20260314-080000";
  // With the clock stopped all three creations want the same id. The first takes it, the second
  // finds it in use and gets "-2", the third "-3"; there is no "-1".
  for (const std::string& expected : {base, base + "-2", base + "-3"}) {
    auto created = create_patient(record_of(R"({"id":"","name":"Ana"})"));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->id, expected);
  }
  const std::string before = slurp(file(base + "-2"));
  // This id is valid and was chosen by the caller, so it is not moved on to a free suffix as a
  // generated one is. The creation is refused and the existing file keeps its bytes.
  auto again = create_patient(record_of(R"({"id":")" + base + R"(-2","name":"Intruder"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(error_of(again), "Patient ID already exists. Use update to modify.");
  EXPECT_EQ(slurp(file(base + "-2")), before);
  // Validation comes before the existence test.
  auto invalid = create_patient(record_of(R"({"id":")" + base + R"(","name":""})"));
  EXPECT_EQ(error_of(invalid), "Name is required.");
}

TEST_F(Patients, TenConcurrentCreationsWithEmptyIdsGiveTenFiles) {
  // In the first round the stopped clock makes all ten threads compete for one base id. In the
  // second the real clock runs, and the second may change between creations.
  for (bool same_second : {true, false}) {
    // The optional lives in the loop body and is destroyed after the joins, so no thread sees the
    // clock change while it works.
    std::optional<platform::ScopedClock> clock;
    if (same_second) clock.emplace(fixed_instant);
    // Sized before the threads start: each thread then writes its own element, and nothing moves
    // the vector's storage, so no lock is needed.
    std::vector<std::string> ids(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        auto created = create_patient(record_of(R"({"id":"","name":"Casualty )" + std::to_string(i) + "\"}"));
        // A failure puts its text where the id belongs, and the pattern check below then prints
        // it.
        ids[i] = created ? created->id : created.error();
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 10u);
    std::set<std::string> names;
    for (const auto& id : ids) {
      ASSERT_TRUE(std::regex_match(id, kGeneratedId)) << id;
      names.insert(text_of(stored(id), "name"));
    }
    // Distinct ids alone would not show that one creation had written over another's file; ten
    // different names inside the files do.
    EXPECT_EQ(names.size(), 10u) << "each file holds its own patient";
  }
  EXPECT_EQ(list_patient_files().size(), 20u);
}

TEST_F(Patients, UpdateReplacesTheRecordOfTheGivenIdOnly) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","extra":1})");
  store("PAT-b", R"({"id":"PAT-b","name":"Bo"})");
  const std::string other = slurp(file("PAT-b"));
  // The record claims to be PAT-b and brings lists of its own. The id in the first argument
  // decides which file is written, and the three lists are taken from the stored record, which has
  // none, so they come out empty.
  auto updated = update_patient("PAT-a", record_of(R"({"id":"PAT-b","name":"Ana Ruiz","events":[
      {"id":"forged","timestamp":"t","type":"note","summary":"s"}],"attachmentNames":["x.png"],"noteEntries":[1]})"));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->id, "PAT-a");
  const json::Value now = stored("PAT-a");
  EXPECT_EQ(text_of(now, "name"), "Ana Ruiz");
  for (const char* list : {"events", "attachmentNames", "noteEntries"}) {
    EXPECT_EQ(*testing::member(now, list), json::Value(json::Array())) << list << " changes only by its own operation";
  }
  // An update writes the typed record, so a key that record does not know is dropped. The status
  // change, by contrast, edits the stored document and keeps such keys.
  EXPECT_EQ(testing::member(now, "extra"), nullptr);
  EXPECT_EQ(text_of(now, "admittedAt"), "") << "update does not fill in the admission time";
  EXPECT_EQ(slurp(file("PAT-b")), other);
}

// The panel's copy was loaded before a phone logged a dose and attached a photo; the edit sent
// back with that copy changes the consent and keeps both.
TEST_F(Patients, AnEditFromAStaleCopyKeepsWhatOtherDevicesAdded) {
  store("PAT-s", R"({"id":"PAT-s","name":"Ana","noteEntries":[{"author":"Dr B","text":"seen"}]})");
  // Has to be read before the event and the upload below, or the copy would not be stale.
  auto panel_copy = records::read_patient_record(stored("PAT-s"));
  ASSERT_TRUE(panel_copy) << panel_copy.error();
  ASSERT_TRUE(add_patient_event("PAT-s", PatientEvent{"ev-1", "2025-03-14T10:00:00+01:00", "medication",
                                                      "Morphine 10 mg IV given", std::nullopt}));
  ASSERT_TRUE(upload_attachment("PAT-s", "wound.jpg", {1, 2, 3}));
  json::Value later = stored("PAT-s");  // a note that reached the file another way (a restore)
  later.as_object()->find("noteEntries")->as_array()->push_back(parse(R"({"text":"later"})"));
  ASSERT_TRUE(storage::write_json_secure(file("PAT-s"), later));

  panel_copy->publicOptIn = true;
  // The copy carries no events, no attachments and one note. Writing it as it stands would erase
  // the dose, the photo and the later note, so the update merges it with the lists in the file
  // while it holds the file's current state.
  auto updated = update_patient("PAT-s", *panel_copy);
  ASSERT_TRUE(updated) << updated.error();
  const json::Value now = stored("PAT-s");
  EXPECT_EQ(*testing::member(now, "publicOptIn"), json::Value(true));
  EXPECT_EQ(*testing::member(now, "events"), parse(R"([{"data":null,"id":"ev-1","summary":"Morphine 10 mg IV given",
      "timestamp":"2025-03-14T10:00:00+01:00","type":"medication"}])"));
  EXPECT_EQ(*testing::member(now, "attachmentNames"), parse(R"(["wound.jpg"])"));
  EXPECT_EQ(*testing::member(now, "noteEntries"), parse(R"([{"author":"Dr B","text":"seen"},{"text":"later"}])"));
  ASSERT_EQ(updated->events.size(), 1u) << "the reply is the record as stored";
  EXPECT_EQ(updated->events[0].summary, "Morphine 10 mg IV given");
  EXPECT_EQ(updated->attachmentNames, std::vector<std::string>{"wound.jpg"});
}

TEST_F(Patients, AStoredListThatIsNoListRefusesTheUpdateAndKeepsTheFile) {
  // Taking the text for an empty list would lose it with the next write, so the update refuses and
  // names the key at fault.
  store("PAT-odd", R"({"id":"PAT-odd","name":"Ana","events":"lost?"})");
  const std::string before = slurp(file("PAT-odd"));
  auto updated = update_patient("PAT-odd", record_of(R"({"id":"PAT-odd","name":"Ana Ruiz"})"));
  EXPECT_EQ(error_of(updated),
            "Stored patient record " + file("PAT-odd").string() + " cannot be updated: `events` is not a list");
  EXPECT_EQ(slurp(file("PAT-odd")), before);
}

TEST_F(Patients, ChecksRunInOrderAndTheFirstFailureAnswers) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  // The id is fine and the name is not, so what this record gets back shows whether the name was
  // checked before or after the patient was looked up.
  const auto bad = record_of(R"({"id":"PAT-a","name":""})");
  const auto good = record_of(R"({"id":"PAT-a","name":"Ana"})");
  struct Case {
    std::string what;
    std::string error;
  };
  // The calls run in this order while the array is built, before any comparison. PAT-none with the
  // bad record answers "Patient not found": an update looks for the patient before it validates,
  // the reverse of a creation, which validates first.
  const Case cases[] = {
      {error_of(get_patient("PAT-a b")), "Invalid patient ID"},
      {error_of(get_patient("PAT-1.json")), "Invalid patient ID"},
      {error_of(get_patient("PAT-none")), "Patient not found"},
      {error_of(update_patient("PAT-a.b", good)), "Invalid patient ID"},
      {error_of(update_patient("PAT-none", bad)), "Patient not found"},
      {error_of(update_patient("PAT-a", bad)), "Name is required."},
      {error_of(add_patient_event("pat-a", event("e"))), "Invalid patient ID"},
      {error_of(add_patient_event("PAT-none", event("e"))), "Patient not found"},
      {error_of(delete_patient("PAT-a/..")), "Invalid patient ID"},
      {error_of(delete_patient("PAT-none")), "Patient not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.what, c.error);
  // None of the refused calls may have touched the one patient that exists.
  EXPECT_EQ(text_of(stored("PAT-a"), "name"), "Ana");
}

TEST_F(Patients, EventsGoToTheFrontOrStartAList) {
  // These documents have no name and would fail validation. Adding an event edits the document as
  // stored and does not run the record check, so they are accepted.
  store("PAT-two", R"({"id":"PAT-two","events":[{"id":"e1"},{"id":"e2"}]})");
  store("PAT-null", R"({"id":"PAT-null","events":null})");
  store("PAT-none", R"({"id":"PAT-none","keep":{"x":[1]}})");
  auto two = add_patient_event("PAT-two", event("e3"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, stored("PAT-two"));
  const json::Array& events = *testing::member(*two, "events")->as_array();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(text_of(events[0], "id"), "e3");
  // The stored event has all five keys, with "data" written as null when the event brings none.
  EXPECT_EQ(events[0], parse(R"({"data":null,"id":"e3","summary":"Reassessed","timestamp":"2025-03-14T10:00:00+01:00","type":"note"})"));
  // A null list and a missing one are both started afresh. A null is thus not refused the way the
  // text in place of a list is by an update.
  for (const char* id : {"PAT-null", "PAT-none"}) {
    auto one = add_patient_event(id, event("only"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(testing::member(stored(id), "events")->as_array()->size(), 1u);
  }
  EXPECT_EQ(*testing::member(stored("PAT-none"), "keep"), parse(R"({"x":[1]})"));
}

TEST_F(Patients, ConcurrentChangesOfOnePatientAllLand) {
  store("PAT-busy", R"({"id":"PAT-busy","name":"Ana","attachmentNames":[]})");
  // Six threads with eight events each make 48. Two changes that read the same version of the file
  // would lose one of them, and the count would come out lower.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(add_patient_event("PAT-busy", event(std::to_string(t) + "-" + std::to_string(i))));
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(upload_attachment("PAT-busy", "file-" + std::to_string(i), {1, 2, 3}));
      // One thread makes all the status changes, so the last one is known: i is 7, which is odd,
      // and leaves "stable". Running beside the event threads, it also shows that different
      // operations on one patient do not undo each other.
      EXPECT_TRUE(update_patient_status("PAT-busy", i % 2 ? "stable" : "critical"));
    }
  });
  for (auto& t : threads) t.join();
  const json::Value result = stored("PAT-busy");
  EXPECT_EQ(testing::member(result, "events")->as_array()->size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(testing::member(result, "attachmentNames")->as_array()->size(), std::size_t{kEach});
  EXPECT_EQ(text_of(result, "status"), "stable");
}

TEST_F(Patients, DeleteRemovesTheFileAndTheAttachments) {
  store("PAT-gone", R"({"id":"PAT-gone"})");
  // Makes the patient's attachments folder, so that the deletion has more than the record to
  // remove.
  ASSERT_TRUE(upload_attachment("PAT-gone", "scan.png", {1, 2}));
  ASSERT_TRUE(delete_patient("PAT-gone"));
  EXPECT_FALSE(fs::exists(file("PAT-gone")));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-gone"));
  EXPECT_EQ(error_of(get_patient("PAT-gone")), "Patient not found");
  // With the patient gone, asking for an attachment still answers about the file, not about the
  // patient.
  EXPECT_EQ(error_of(get_attachment("PAT-gone", "scan.png")), "File not found");
}

// An upload that has seen its patient and is about to make the attachments folder must not
// let the patient's deletion in between, or the folder would outlive its patient. The fault
// seam holds the upload at that point (for a while, so the test ends either way).
TEST_F(Patients, DeletionWaitsForAnUploadInProgress) {
  store("PAT-race", R"({"id":"PAT-race"})");
  std::atomic<bool> paused{false}, deleted{false};
  platform::ScopedFault pause([&](platform::Op op, const fs::path& path) {
    // The exchange lets the first matching mkdir wait and the later ones pass. The wait ends once
    // the deletion is done or after 300 rounds of a millisecond. The callback returns 0 in either
    // case, so the mkdir then goes ahead as usual.
    if (op == platform::Op::mkdir && path.filename() == "PAT-race" && !paused.exchange(true)) {
      for (int i = 0; i < 300 && !deleted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  });
  std::thread uploader([] { EXPECT_TRUE(upload_attachment("PAT-race", "photo.jpg", {1})); });
  while (!paused) std::this_thread::yield();
  // Starts while the upload is held. A deletion that waits lets the hold run out, then removes the
  // folder the upload made. One that did not wait would finish first, and the upload would make
  // the folder again after it, which the last check would find.
  EXPECT_TRUE(delete_patient("PAT-race"));
  deleted = true;
  // The folder may still be made until the uploader ends, so the disk is looked at after the join.
  uploader.join();
  EXPECT_FALSE(fs::exists(file("PAT-race")));
  EXPECT_FALSE(fs::exists(data() / "attachments" / "PAT-race"));
}

TEST_F(Patients, ListFiltersByExactStatusAndSortsNewestFirst) {
  // The times are out of id order, so neither the names nor the order of writing can produce the
  // expected sequence. PAT-4 has no time at all and comes last.
  store("PAT-1", R"({"id":"PAT-1","status":"discharged","admittedAt":"2025-03-14T09:00:00+01:00"})");
  store("PAT-2", R"({"id":"PAT-2","status":"Discharged","admittedAt":"2025-03-14T11:00:00+01:00"})");
  store("PAT-3", R"({"id":"PAT-3","admittedAt":"2025-03-14T10:00:00+01:00"})");
  store("PAT-4", R"({"id":"PAT-4","status":""})");
  store("PAT-5", R"({"id":"PAT-5","status":"discharged","admittedAt":"2025-03-14T12:00:00+01:00"})");
  // Three files that must not become rows: one with a patient's name that does not open, one
  // without the PAT- prefix, and a temporary file whose name starts with a dot.
  put(data() / "PAT-junk.json", "not sealed");
  put(data() / "notes.json", "{}");
  put(data() / ".PAT-6.json.0f6e1f9c-3c35-4d5e-9a51-2d8f1b7e0a11.tmp", "left by a crash");
  auto ids = [](const json::Value& rows) {
    std::vector<std::string> out;
    for (const auto& row : *rows.as_array()) out.push_back(text_of(row, "id"));
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(*list_patients(std::nullopt, std::nullopt)), (Ids{"PAT-5", "PAT-2", "PAT-3", "PAT-1", "PAT-4"}));
  // "Discharged" with a capital does not match, which leaves PAT-5 and PAT-1, still newest first.
  EXPECT_EQ(ids(*list_patients("discharged", false)), (Ids{"PAT-5", "PAT-1"}));
  // An empty filter is a filter, unlike nullopt. It matches the stored empty status of PAT-4 but
  // not PAT-3, which has no status.
  EXPECT_EQ(ids(*list_patients("", true)), (Ids{"PAT-4"}));
  const PatientList full = list_patients(std::nullopt, true);
  // Rows are ordered PAT-5, PAT-2, PAT-3, so index 2 is PAT-3. Comparing with the stored document
  // shows that a full row is not cut down to the summary's keys.
  EXPECT_EQ(full->as_array()->at(2), stored("PAT-3")) << "full rows are the stored records";
}

TEST_F(Patients, SummaryRowsTakeTheirValuesFromTheStoredDocument) {
  // The age is text, not a number, so it is not converted and the row shows 0.0. The other keys
  // are missing and show their defaults, such as "--" for the priority and "active" for the
  // status.
  const json::Value bare = patient_summary(parse(R"({"id":"PAT-1","age":"42"})"));
  EXPECT_EQ(bare, parse(R"({"admittedAt":"","age":0.0,"allergies":[],
      "dietaryProfile":{"diet":"Regular","feedingAssistance":false,"foodAllergies":[],"notes":"","restrictions":[],"texture":"Regular"},
      "hr":0.0,"id":"PAT-1","mechanism":"","name":"","priority":"--","roomNumber":"","sbp":0.0,"sex":"U","spo2":0.0,
      "status":"active","topMeds":"","wardId":""})"));

  // Mixes good values with values of the wrong type. Numbers and texts of the wrong type fall back
  // to their defaults: sex 7 becomes "U" and sbp "x" becomes 0.0. Allergies and dietaryProfile are
  // passed on as stored, so a null stays null and "soft" stays a text; their defaults are for keys
  // that are missing.
  const json::Value full = patient_summary(parse(R"({"id":"PAT-2","name":"Ana","age":42,"sex":7,"allergies":null,
      "dietaryProfile":"soft","triage":{"priority":"T2"},"initialVitals":{"hr":88,"sbp":"x","spo2":97.5},
      "plan":{"drugs":[{"name":"A"},{"dose":"1 g"},{"name":"C"},{"name":"D"},{"name":"E"}]},"unknown":true})"));
  EXPECT_EQ(*testing::member(full, "age"), json::Value(42.0));
  EXPECT_EQ(text_of(full, "sex"), "U");
  EXPECT_EQ(*testing::member(full, "allergies"), json::Value());
  EXPECT_EQ(text_of(full, "dietaryProfile"), "soft");
  EXPECT_EQ(text_of(full, "priority"), "T2");
  EXPECT_EQ(*testing::member(full, "hr"), json::Value(88.0));
  EXPECT_EQ(*testing::member(full, "sbp"), json::Value(0.0));
  // The first three entries are A, one without a name, and C. D is not moved up to fill the gap.
  EXPECT_EQ(text_of(full, "topMeds"), "A, C") << "the three first drugs only, unnamed ones passed over";
  // Sixteen is the number of keys in the bare row above too: an unknown key of the document adds
  // nothing.
  EXPECT_EQ(full.as_object()->size(), 16u);
}

TEST_F(Patients, UnreadableFilesAreSkippedByListButReportedByGet) {
  ASSERT_NE(storage::installation_key(), nullptr) << "this installation's key, made before any record";
  {
    storage::ScopedKeyCell other_key(storage::testing::key_of('o'));
    store("PAT-other", R"({"id":"PAT-other","name":"Sealed elsewhere"})");
  }
  store("PAT-mine", R"({"id":"PAT-mine"})");
  // A folder with the name of a patient file: the list has to pass it over and still return the
  // other patient.
  fs::create_directories(data() / "PAT-folder.json");
  // Takes a copy of the rows, because the list returned by the call is gone at the end of this
  // statement.
  const json::Value rows = *list_patients(std::nullopt, std::nullopt);
  ASSERT_EQ(rows.as_array()->size(), 1u);
  EXPECT_EQ(text_of(rows.as_array()->at(0), "id"), "PAT-mine");
  auto got = get_patient("PAT-other");
  ASSERT_FALSE(got);
  EXPECT_EQ(error_of(got), "Failed to decrypt " + file("PAT-other").string() +
                             ": file is not valid AES-256-GCM ciphertext (corrupted, tampered, or encrypted with a "
                             "different key)");
  // A record that cannot be read may be the only copy of that patient: it is neither changed
  // one key at a time nor replaced whole, and its sealed bytes stay as they are.
  const std::string sealed = storage::testing::slurp(file("PAT-other"));
  EXPECT_FALSE(add_patient_event("PAT-other", event("e")));
  auto replaced = update_patient("PAT-other", record_of(R"({"id":"x","name":"Recovered"})"));
  ASSERT_FALSE(replaced);
  // The update fails with the very text the read gave, so the caller learns that the stored record
  // does not open, not that the new one is bad.
  EXPECT_EQ(error_of(replaced), error_of(got));
  EXPECT_EQ(storage::testing::slurp(file("PAT-other")), sealed);
}

TEST_F(Patients, MissingDataDirectoryListsNothing) {
  // Points the data directory at a path that does not exist until the test ends. The answer is an
  // empty list, not an error.
  storage::testing::ScopedEnv env({{"KIVO_DATA_DIR", (root() / "absent").string()}});
  EXPECT_EQ(*list_patients(std::nullopt, true), json::Value(json::Array()));
  EXPECT_TRUE(list_patient_files().empty());
}

TEST_F(Patients, LinksInTheDataDirectoryAreNotPatients) {
  store("PAT-real", R"({"id":"PAT-real","name":"Real"})");
  fs::create_symlink(file("PAT-real"), file("PAT-link"));
  EXPECT_EQ(list_patient_files(), std::vector<fs::path>{file("PAT-real")});
  // The target is a good patient that opens, so "not found" is due to the link itself. Following
  // it would list the same patient twice under two ids.
  EXPECT_EQ(error_of(get_patient("PAT-link")), "Patient not found");
  EXPECT_EQ(error_of(delete_patient("PAT-link")), "Patient not found");
  EXPECT_TRUE(fs::exists(file("PAT-real")));
}

// A write that fails at any step leaves the patient file exactly as it was and no temporary file.
TEST_F(Patients, FailedWritesLeaveTheOldFile) {
  // Seeding first also gets the key made outside the faults, so the faults below strike the
  // patient file's own write and the picture taken next is complete.
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","events":[]})");
  const auto before = tree();
  for (platform::Op op : {platform::Op::create, platform::Op::write, platform::Op::fsync, platform::Op::rename}) {
    // Each round arms a new fault for the first call of one step: making the temporary file,
    // writing it, flushing it, and renaming it over the old one.
    platform::ScopedFault fault(platform::fail_nth(op, 1, EIO));
    EXPECT_FALSE(update_patient("PAT-a", record_of(R"({"id":"PAT-a","name":"Changed"})")));
  }
  for (platform::Op op : {platform::Op::create, platform::Op::rename}) {
    platform::ScopedFault fault(platform::fail_nth(op, 1, EIO));
    EXPECT_FALSE(add_patient_event("PAT-a", event("e")));
  }
  {
    // A new patient has no old file to fall back on, so the failed rename must leave nothing under
    // its name. The comparison of trees below covers that as well.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, ENOSPC));
    auto created = create_patient(record_of(R"({"id":"PAT-new","name":"Bo"})"));
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().find("Failed to atomically replace " + file("PAT-new").string()), std::string::npos)
        << created.error();
  }
  {
    // The deletion fails with the system's own text, and the record is still there to be deleted
    // later.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::remove, 1, EBUSY));
    auto removed = delete_patient("PAT-a");
    ASSERT_FALSE(removed);
    EXPECT_EQ(error_of(removed), platform::OsError{EBUSY}.text());
  }
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(storage::testing::temp_files_in(data()).empty());
}

// The patient is stored once the rename has happened; a folder flush failing after it must
// not answer with an error, or a retry would store the same patient again as "-2".
TEST_F(Patients, CreationWhoseFolderFlushFailsAnswersWithTheStoredPatient) {
  platform::ScopedClock clock(fixed_instant);
  ASSERT_NE(storage::installation_key(), nullptr);  // made now, not under the fault
  log::Capture capture;
  {
    platform::ScopedFault fault(platform::fail_nth(platform::Op::fsync_dir, 1, EIO));
    auto created = create_patient(record_of(R"({"id":"","name":"Ana"})"));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->id, "PAT-20260314-080000");
  }
  // One file and no "-2": the creation did not take the failed flush for a failed write and try
  // the next id.
  EXPECT_EQ(list_patient_files(), std::vector<fs::path>{file("PAT-20260314-080000")});
  EXPECT_EQ(text_of(stored("PAT-20260314-080000"), "name"), "Ana");
  EXPECT_EQ(warnings(capture), std::vector<std::string>{"Folder flush after creating " +
                                                        file("PAT-20260314-080000").string() +
                                                        " failed: Input/output error (os error 5); durability not "
                                                        "confirmed"});
  EXPECT_TRUE(storage::testing::temp_files_in(data()).empty());
}

// A key file that cannot be read leaves the key unavailable; reading a patient must say so,
// not that the record is corrupted.
TEST_F(Patients, AnUnreadableKeyFileIsReportedAsSuchNotAsACorruptRecord) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  // A fresh cell stands for a new start of the program: the key has to be read from its file
  // again. With the key still in memory, the fault below would not be reached.
  storage::ScopedKeyCell next_start;
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    // Refuses the opening of the key file alone; the record itself can still be read, so the error
    // has to come from the key.
    return op == platform::Op::open_read && path == data() / ".encryption_key" ? EACCES : 0;
  });
  EXPECT_EQ(error_of(get_patient("PAT-a")),
            "Failed to decrypt " + file("PAT-a").string() +
                ": AES-256-GCM key is unavailable. Check that <KIVO_DATA_DIR>/.encryption_key is readable.");
}

// Files that do not open are still passed over, but each leaves a warning with its name and
// the reason: the snapshot at every call; the summary list and the lookup, which answer from
// the patient index, once per version of the file (a poll every few seconds must not bury the
// log), and the index counts them.
TEST_F(Patients, ListingSnapshotAndLookupNameEveryFileTheyPassOver) {
  ASSERT_NE(storage::installation_key(), nullptr) << "this installation's key, made before any record";
  {
    storage::ScopedKeyCell other_key(storage::testing::key_of('o'));
    store("PAT-other", R"({"id":"PAT-other","name":"Ana Elsewhere","publicOptIn":true})");
  }
  store("PAT-mine", R"({"id":"PAT-mine","name":"Ana Here","publicOptIn":true})");
  fs::create_directories(data() / "PAT-folder.json");
  // A set, because the two files may be met in any folder order. The folder fails while being read
  // and the other file while being decrypted, so the reasons differ.
  const std::set<std::string> expected = {
      "Skipping patient file " + file("PAT-other").string() + ": Failed to decrypt " + file("PAT-other").string() +
          ": file is not valid AES-256-GCM ciphertext (corrupted, tampered, or encrypted with a different key)",
      "Skipping patient file " + file("PAT-folder").string() + ": Failed to read " + file("PAT-folder").string() +
          ": Is a directory (os error 21)",
  };
  struct Call {
    const char* what;
    std::function<std::size_t()> call;
    bool warns;
  };
  // The order matters. The first list call meets both files and warns; the lookup and the second
  // list find the same versions already known and stay silent. The snapshot warns in both of its
  // turns, even after the index has reported the files.
  const Call calls[] = {
      {"list_patients", [] { return list_patients(std::nullopt, std::nullopt)->as_array()->size(); }, true},
      {"patient_snapshot", [] { return patient_snapshot().as_array()->size(); }, true},
      {"public_patient_lookup", [] { return public_patient_lookup("ana").as_array()->size(); }, false},
      {"list_patients again", [] { return list_patients(std::nullopt, std::nullopt)->as_array()->size(); }, false},
      {"patient_snapshot again", [] { return patient_snapshot().as_array()->size(); }, true},
  };
  for (const auto& [what, call, warns] : calls) {
    // A new capture for each call, so warnings of an earlier call are not counted again.
    log::Capture capture;
    EXPECT_EQ(call(), 1u) << what;
    const std::vector<std::string> seen = warnings(capture);
    // The count is checked beside the set because the set would hide a warning given twice.
    EXPECT_EQ(seen.size(), warns ? 2u : 0u) << what << ": once per file";
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), warns ? expected : std::set<std::string>{}) << what;
    // Silence does not mean forgotten: the count stays at two for the calls that log nothing.
    EXPECT_EQ(unreadable_patient_files(), 2u) << what;
    for (const auto& line : capture.lines()) {
      if (line.level == log::Level::warn) {
        EXPECT_EQ(line.target, "app_lib::patients") << what;
      }
    }
  }
}

TEST_F(Patients, WithoutTheKeyNothingIsWrittenInPlainText) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  const auto before = tree();
  // Empties the key cell after the record and the picture of the tree were made, so the operations
  // below have nothing to seal with.
  storage::ScopedKeyCell no_key(std::nullopt);
  // The expected text is taken from the store's own refusal, so the test shows that the creation
  // passes it on unchanged.
  const std::string refusal = storage::write_json_secure(file("PAT-new"), json::Value()).error();
  auto created = create_patient(record_of(R"({"id":"PAT-new","name":"Bo"})"));
  ASSERT_FALSE(created);
  EXPECT_EQ(error_of(created), refusal);
  EXPECT_FALSE(update_patient("PAT-a", record_of(R"({"id":"PAT-a","name":"Bo"})")));
  // The same tree means there is no PAT-new in any form, plain or temporary, and PAT-a still has
  // its old sealed bytes.
  EXPECT_EQ(tree(), before);
}

}  // namespace
}  // namespace kivo::commands
