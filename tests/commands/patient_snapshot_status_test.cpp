// Snapshot and restore of all patients, the status change, and the public lookup.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "patient_test_env.hpp"
#include "platform/fault.hpp"
#include "storage/install_key.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::parse;
using testing::slurp;
using testing::text_of;

// Runs snapshot, restore, status change and public lookup against records sealed in the test's own
// data directory. The three fixtures add little to PatientStoreTest: store() seals a document
// without the commands' own checks, so a test can plant records with odd types or missing keys,
// and stored() opens the file again to see what a command left. What a command can open depends on
// the key in force when a file was sealed, so some tests swap the key cell for the length of a
// block. Expected replies are compared as whole JSON values, so an extra key in a reply fails a
// test as much as a missing one.
class Snapshot : public testing::PatientStoreTest {};

// The records in id order: the listing order of a folder may change when files are rewritten.
std::vector<json::Value> by_id(const json::Value& snapshot) {
  // The array belongs to the caller's snapshot, so the sort works on a copy. The pointer is used
  // unchecked: the argument has to be an array.
  std::vector<json::Value> records = *snapshot.as_array();
  std::sort(records.begin(), records.end(),
            [](const json::Value& a, const json::Value& b) { return text_of(a, "id") < text_of(b, "id"); });
  return records;
}

TEST_F(Snapshot, EmptyStoreRoundTrips) {
  const json::Value empty = patient_snapshot();
  // An empty store gives an empty array, not null, so the result can go straight back into a
  // restore.
  EXPECT_EQ(empty, json::Value(json::Array()));
  EXPECT_EQ(patient_restore({}), parse(R"({"restored":0,"total":0})"));
}

TEST_F(Snapshot, RestoreWritesElementsWithValidIdsAsReceived) {
  // The second record would fail validation (name too long) and is stored all the same.
  const std::string long_name(300, 'n');
  // Elements 1, 2 and 6 have an id that passes the rule and are written. The malformed id, the
  // numeric id and the bare number are passed over without stopping the rest. That gives restored
  // 3 of total 6, yet two files, because restored counts writes and PAT-r1 is written twice.
  const std::vector<json::Value> records = {
      parse(R"({"id":"PAT-r1","name":"Ana","unknownKey":[1,{"b":2}]})"),
      parse(R"({"id":"PAT-r2","name":")" + long_name + "\"}"),
      parse(R"({"id":"not-a-patient","name":"x"})"),
      parse(R"({"id":7})"),
      parse("42"),
      parse(R"({"id":"PAT-r1","name":"Ana, later"})"),
  };
  EXPECT_EQ(patient_restore(records), parse(R"({"restored":3,"total":6})"));
  // Equality with the whole element also shows that a restore replaces the file: unknownKey from
  // the first PAT-r1 is gone, not merged in.
  EXPECT_EQ(stored("PAT-r1"), records[5]) << "the later element of one id stays";
  EXPECT_EQ(text_of(stored("PAT-r2"), "name"), long_name);
  EXPECT_EQ(list_patient_files().size(), 2u);
  EXPECT_FALSE(fs::exists(data() / "not-a-patient.json"));
}

TEST_F(Snapshot, SnapshotThenRestoreGivesTheSameRecords) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","attachmentNames":["x.png"]})");
  store("PAT-b", R"({"id":"PAT-b","extra":{"kept":true}})");
  {
    // The block ends the other key before the snapshot is taken, so PAT-other is on disk but does
    // not open with the key then in force.
    storage::ScopedKeyCell other_key(storage::testing::key_of('o'));
    store("PAT-other", R"({"id":"PAT-other"})");
  }
  const json::Value snapshot = patient_snapshot();
  ASSERT_EQ(snapshot.as_array()->size(), 2u) << "a file sealed with another key is left out";
  EXPECT_EQ(patient_restore(*snapshot.as_array()), parse(R"({"restored":2,"total":2})"));
  EXPECT_EQ(by_id(patient_snapshot()), by_id(snapshot));
  EXPECT_EQ(stored("PAT-b"), parse(R"({"id":"PAT-b","extra":{"kept":true}})"));

  // The file that cannot be opened is kept as it is, not restored over.
  const std::string sealed = storage::testing::slurp(data() / "PAT-other.json");
  // The refused element still counts in total. The check after it compares sealed bytes, since
  // this key cannot open the file to compare its content.
  EXPECT_EQ(patient_restore({parse(R"({"id":"PAT-other","name":"stub"})")}), parse(R"({"restored":0,"total":1})"));
  EXPECT_EQ(storage::testing::slurp(data() / "PAT-other.json"), sealed);
}

TEST_F(Snapshot, FailedWritesAreOnlyMissingFromTheCount) {
  const std::vector<json::Value> records = {parse(R"({"id":"PAT-1"})"), parse(R"({"id":"PAT-2"})")};
  ASSERT_NE(storage::installation_key(), nullptr);  // made now, not under the fault
  {
    // The first rename belongs to PAT-1, so that write is lost while PAT-2 still lands: one
    // failure does not end the restore.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
    EXPECT_EQ(patient_restore(records), parse(R"({"restored":1,"total":2})"));
  }
  // An empty cell means there is no key to seal with, so both writes fail and the reply is still a
  // count, not an error.
  storage::ScopedKeyCell no_key(std::nullopt);
  EXPECT_EQ(patient_restore(records), parse(R"({"restored":0,"total":2})"));
}

class Status : public testing::PatientStoreTest {};

TEST_F(Status, ChangesOnlyTheStatus) {
  // The unknown object and the null member are there to show that the change edits the stored
  // document and does not rebuild it from known fields.
  store("PAT-1", R"({"id":"PAT-1","name":"Ana","status":"active","custom":{"x":[1,2]},"zeta":null})");
  auto changed = update_patient_status("PAT-1", "stable");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, parse(R"({"id":"PAT-1","status":"stable"})"));
  EXPECT_EQ(stored("PAT-1"), parse(R"({"id":"PAT-1","name":"Ana","status":"stable","custom":{"x":[1,2]},"zeta":null})"));
  store("PAT-2", R"({"id":"PAT-2"})");
  ASSERT_TRUE(update_patient_status("PAT-2", "discharged"));
  EXPECT_EQ(text_of(stored("PAT-2"), "status"), "discharged") << "the key is added";
}

TEST_F(Status, ChecksInOrder) {
  store("PAT-1", R"({"id":"PAT-1"})");
  const std::string refusal =
      R"(Status must be one of: ["active", "stable", "critical", "transferred", "discharged"])";
  struct Case {
    std::string id, status, error;
  };
  // The rows with two faults fix the order: "bad id" with "nonsense" answers for the id, and
  // PAT-none with "nonsense" answers for the status. So the id is checked first, then the status,
  // then whether the patient exists.
  const Case cases[] = {
      {"PAT-1", "Active", refusal},
      {"PAT-1", "inactive", refusal},
      {"PAT-1", " stable", refusal},
      {"bad id", "nonsense", "Invalid patient ID"},
      {"PAT-none", "nonsense", refusal},
      {"PAT-none", "stable", "Patient not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(update_patient_status(c.id, c.status)), c.error) << c.id << c.status;
}

TEST_F(Status, DocumentsThatAreNotObjects) {
  // A stored null is treated as an empty object, so the result holds the status alone and gains no
  // id. A list has no place for the key and is refused with its bytes unchanged.
  store("PAT-null", "null");
  ASSERT_TRUE(update_patient_status("PAT-null", "critical"));
  EXPECT_EQ(stored("PAT-null"), parse(R"({"status":"critical"})"));
  store("PAT-list", "[1,2]");
  const std::string before = slurp(file("PAT-list"));
  EXPECT_EQ(error_of(update_patient_status("PAT-list", "critical")),
            "Stored patient record " + file("PAT-list").string() + " is not a JSON object");
  EXPECT_EQ(slurp(file("PAT-list")), before);
}

class Lookup : public testing::PatientStoreTest {
 protected:
  std::vector<std::string> found(std::optional<std::string> query) {
    std::vector<std::string> names;
    const json::Value entries = public_patient_lookup(query);
    // A row without a name would show up here as "<absent>" and fail the comparison instead of
    // vanishing.
    for (const auto& entry : *entries.as_array()) names.push_back(text_of(entry, "name"));
    return names;
  }
};

TEST_F(Lookup, FindsOptedInPatientsByPartOfTheName) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana Ruiz","publicOptIn":true,"wardId":"ward-2","roomNumber":"12",
                     "status":"critical","triage":{"priority":"T1"}})");
  // The snake_case key alone opts this patient in, even beside a false publicOptIn. In the next
  // two records the text "true" and the number 1 do not count as consent.
  store("PAT-2", R"({"id":"PAT-2","name":"ANABEL","publicOptIn":false,"public_opt_in":true})");
  store("PAT-3", R"({"id":"PAT-3","name":"Ana Hidden","publicOptIn":"true"})");
  store("PAT-4", R"({"id":"PAT-4","name":"Ana Number","publicOptIn":1})");
  store("PAT-5", R"({"id":"PAT-5","publicOptIn":true})");
  store("PAT-6", R"({"id":"PAT-6","name":"Åsa Öberg","publicOptIn":true})");
  store("PAT-7", R"({"id":"PAT-7","name":"Ana Nobody"})");

  using Names = std::vector<std::string>;
  auto sorted = [](Names names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Sorting is by byte, so "ANABEL" comes before "Ana Ruiz": 'N' is less than 'n'.
  EXPECT_EQ(sorted(found("an")), (Names{"ANABEL", "Ana Ruiz"}));
  EXPECT_EQ(found(" ru"), (Names{"Ana Ruiz"})) << "blanks around the query take part in the match";
  EXPECT_EQ(found("ÅSA"), (Names{"Åsa Öberg"}));
  // A query needs two characters once blanks are trimmed, Unicode blanks included. The bare "a"
  // would otherwise match "Ana Ruiz". The list type is spelled out because nullopt and text
  // literals share no type to deduce.
  for (std::optional<std::string> query : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "", "a", " a ", "   ", "\u00A0a\u3000"}) {
    EXPECT_TRUE(found(query).empty()) << query.value_or("<none>");
  }
  // A public row carries three values, with wardId renamed to ward. The id, status and triage of
  // the stored record stay out of it.
  const json::Value entries = public_patient_lookup("ruiz");
  EXPECT_EQ(entries, parse(R"([{"name":"Ana Ruiz","roomNumber":"12","ward":"ward-2"}])"));
}

TEST_F(Lookup, StopsAtTwentyInListingOrder) {
  for (int i = 0; i < 25; ++i) {
    store("PAT-" + std::to_string(i), R"({"name":"Match )" + std::to_string(i) + R"(","publicOptIn":true})");
  }
  std::vector<std::string> expected;
  // Folder order cannot be predicted, so the expected names come from the same listing. Every
  // stored record matches, which makes the first 20 files the first 20 matches.
  for (const auto& path : list_patient_files()) {
    if (expected.size() == 20) break;
    expected.push_back(text_of(stored(path.stem().string()), "name"));
  }
  EXPECT_EQ(found("match"), expected);
}

}  // namespace
}  // namespace kivo::commands
