// The ward store: the migration from the older single-ward file, saving and deleting wards,
// the patients a deleted ward lets go, stores that must never be overwritten, and the site
// map document.
#include "commands/logistics/wards.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../patient_test_env.hpp"
#include "commands/logistics/site_map.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using records::WardConfig;
using testing::error_of;
using testing::parse;
using testing::text_of;

// The twenty default rooms as the compact reply writes them.
constexpr const char* kDefaultRooms =
    R"(["R01","R02","R03","R04","R05","R06","R07","R08","R09","R10",)"
    R"("R11","R12","R13","R14","R15","R16","R17","R18","R19","R20"])";

// Joins the wards in list order into one array text. The comma test works because the text starts
// as "[", so its size stays 1 until the first ward is added; an empty list gives "[]".
std::string compact(const std::vector<WardConfig>& wards) {
  std::string out = "[";
  for (const WardConfig& ward : wards) {
    if (out.size() > 1) out += ",";
    out += records::ward_config_to_json(ward);
  }
  return out + "]";
}

// The ward expected after migration with no usable older file, and from a lookup without an id. It
// uses the key order of ward_config_to_json (id, name, columns, rooms), not the alphabetical order
// found in the stored file.
std::string default_ward_text() {
  return std::string(R"({"id":"ward-1","name":"Ward Alpha","columns":4,"rooms":)") + kDefaultRooms + "}";
}

// Each test works on the files in the fixture's data() directory, so the path helpers here must
// name the same files the store uses.
class Wards : public testing::PatientStoreTest {
 protected:
  fs::path wards_file() const { return data() / "_wards.json"; }
  fs::path legacy_file() const { return data() / "_ward_config.json"; }
  fs::path sitemap_file() const { return data() / "_sitemap.json"; }
  void put_file(const fs::path& path, std::string_view bytes) { kivo::testing::put(path, bytes); }
  std::string slurp_file(const fs::path& path) const { return kivo::testing::slurp(path); }
  // Stores a ward under the id argument; the id inside the JSON only has to be present for
  // parsing. The ASSERT macros return from this helper alone, so after a failure the calling test
  // still runs on.
  void save(std::string_view config_json, std::optional<std::string> id) {
    auto ward = records::ward_config_from_value(parse(config_json));
    ASSERT_TRUE(ward) << config_json;
    auto saved = save_ward_config(*ward, id);
    ASSERT_TRUE(saved) << error_of(saved);
  }
};

// Keeps only messages of exactly this level, in the order logged, so a test can compare the whole
// list and notice an extra line as well as a missing one.
std::vector<std::string> lines_at(const log::Capture& capture, log::Level level) {
  std::vector<std::string> found;
  for (const auto& line : capture.lines()) {
    if (line.level == level) found.push_back(line.message);
  }
  return found;
}

TEST_F(Wards, AFreshDirectoryIsMigratedToTheDefaultWardOnce) {
  // This first read does the migration. The file it leaves is checked below byte by byte:
  // two-space indentation, keys in alphabetical order and no newline at the end.
  EXPECT_EQ(compact(list_wards().value()), "[" + default_ward_text() + "]");
  std::string rooms;
  // Builds the room lines as the file holds them. The separator goes before every room but the
  // first, so no comma follows the last, and {:02} pads 1 to R01 while 20 stays R20.
  for (int room = 1; room <= 20; ++room) rooms += fmt::format("{}      \"R{:02}\"", room == 1 ? "" : ",\n", room);
  EXPECT_EQ(slurp_file(wards_file()), "[\n  {\n    \"columns\": 4,\n    \"id\": \"ward-1\",\n    \"name\": \"Ward Alpha\",\n"
                                      "    \"rooms\": [\n" + rooms + "\n    ]\n  }\n]");
  EXPECT_FALSE(fs::exists(legacy_file())) << "the older store is never written";
}

// Each case: the files before the first read, what that read answers, and what _wards.json
// holds after it (nullopt: exactly what it held before).
TEST_F(Wards, MigrationTakesOverTheOlderWardOnlyWhenTheListIsMissing) {
  // The id "old" must not survive: the migrated ward becomes ward-1 but keeps its name, columns
  // and rooms.
  const std::string east = R"({"id":"old","name":"East","columns":6,"rooms":["A","B"]})";
  struct Case {
    const char* what;
    std::optional<std::string> legacy;
    std::optional<std::string> wards;
    std::string answer;
    // When set, this is compared as a prefix of the file, so the default-ward cases can stop after
    // "R01" instead of spelling out all twenty rooms.
    std::optional<std::string> wards_after;
  } cases[] = {
      {"older ward taken over as ward-1", east, std::nullopt,
       R"([{"id":"ward-1","name":"East","columns":6,"rooms":["A","B"]}])",
       "[\n  {\n    \"columns\": 6,\n    \"id\": \"ward-1\",\n    \"name\": \"East\",\n    \"rooms\": [\n"
       "      \"A\",\n      \"B\"\n    ]\n  }\n]"},
      {"older file not a ward", std::string("[1,2]"), std::nullopt, "[" + default_ward_text() + "]",
       "[\n  {\n    \"columns\": 4,\n    \"id\": \"ward-1\",\n    \"name\": \"Ward Alpha\",\n    \"rooms\": [\n      \"R01\","},
      {"older file not JSON", std::string("{"), std::nullopt, "[" + default_ward_text() + "]",
       "[\n  {\n    \"columns\": 4,\n    \"id\": \"ward-1\",\n    \"name\": \"Ward Alpha\",\n    \"rooms\": [\n      \"R01\","},
      {"empty list kept, older file ignored", east, std::string("[]"), "[]", std::nullopt},
      {"unparseable list unavailable, never replaced by the older ward", east, std::string("{"), "unavailable",
       std::nullopt},
      {"list with a broken ward", std::nullopt, std::string(R"([{"id":"a"}])"), "unavailable", std::nullopt},
      {"an object, not a list", std::nullopt, std::string(R"({"id":"a","name":"b","columns":1,"rooms":[]})"),
       "unavailable", std::nullopt},
  };
  // Reduces every unavailable-store error to one word so the table needn't repeat the reasons. An
  // error with any other wording is returned whole and so fails the comparison.
  const auto listed = [] {
    auto wards = list_wards();
    if (!wards) return wards.error().starts_with("Ward store is unavailable: ") ? std::string("unavailable") : wards.error();
    return compact(*wards);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one directory, so both files go first; a list left by the previous case
    // would keep the migration from running.
    fs::remove(wards_file());
    fs::remove(legacy_file());
    if (c.legacy) put_file(legacy_file(), *c.legacy);
    if (c.wards) put_file(wards_file(), *c.wards);
    EXPECT_EQ(listed(), c.answer);
    const std::string after = slurp_file(wards_file());
    if (c.wards_after) {
      EXPECT_EQ(after.substr(0, c.wards_after->size()), *c.wards_after);
    } else {
      // Reads c.wards without a check, so a case that leaves wards_after empty must supply wards,
      // as each such case in the table does.
      EXPECT_EQ(after, *c.wards);
    }
    // Migration copies from the older file and must leave its bytes alone, even when they could
    // not be parsed.
    if (c.legacy) EXPECT_EQ(slurp_file(legacy_file()), *c.legacy);
    // A second read answers the same and writes nothing more.
    EXPECT_EQ(listed(), c.answer);
    EXPECT_EQ(slurp_file(wards_file()), after);
  }
}

TEST_F(Wards, AStoreThatCannotBeUsedIsReportedAndNeverOverwritten) {
  const std::string path = wards_file().string();
  struct Case {
    const char* content;
    std::string reason;
  } cases[] = {
      {"{", "Failed to parse JSON from " + path + ": EOF while parsing an object at line 1 column 1"},
      {R"([{"id":"a"}])", path + " is not a list of ward layouts: missing field `name`"},
      {"{}", path + " is not a list of ward layouts: invalid type: map, expected a sequence"},
  };
  // The patient sits in ward-1, the very id that delete_ward is given below. If the broken store
  // were treated as holding the default ward, this patient would lose its ward and room.
  store("PAT-a", R"({"id":"PAT-a","wardId":"ward-1","roomNumber":"R01"})");
  const json::Value patient = stored("PAT-a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put_file(wards_file(), c.content);
    const std::string refusal = "Ward store is unavailable: " + c.reason;
    {
      // The capture covers a single call, so the comparison proves that one failed read logs the
      // refusal once, with the same text the caller gets.
      log::Capture capture;
      EXPECT_EQ(error_of(list_wards()), refusal) << "never the default ward in place of the stored ones";
      EXPECT_EQ(lines_at(capture, log::Level::error), std::vector<std::string>{refusal});
    }
    // Lookup, save and delete pass on the same refusal. In particular, a lookup must not fall back
    // to a new ward, and a delete must not answer "Ward not found", when the list could not be
    // read.
    EXPECT_EQ(error_of(get_ward_config(std::nullopt)), refusal);
    EXPECT_EQ(error_of(save_ward_config(default_ward_config(), std::string("w2"))), refusal);
    EXPECT_EQ(error_of(delete_ward("ward-1")), refusal);
    EXPECT_EQ(slurp_file(wards_file()), c.content);
    EXPECT_EQ(stored("PAT-a"), patient) << "no patient is relocated from a store that was not read";
  }
}

TEST_F(Wards, AStoreWhoseMetadataCannotBeReadIsNotMigratedOver) {
  // The hook returns the errno to inject, or 0 to let the operation through. Only a stat of the
  // ward file fails, and the fault lasts to the end of the test, so the save below meets it too.
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    return op == platform::Op::stat && path == wards_file() ? EIO : 0;
  });
  EXPECT_EQ(error_of(list_wards()),
            "Ward store is unavailable: Failed to read " + wards_file().string() + ": Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(wards_file())) << "a store that may exist is not replaced by the migration";
  EXPECT_EQ(error_of(save_ward_config(default_ward_config(), std::nullopt)),
            "Ward store is unavailable: Failed to read " + wards_file().string() + ": Input/output error (os error 5)");
}

TEST_F(Wards, GetAnswersTheFirstMatchOrANewWardThatIsNotStored) {
  // Both configs carry the id "x" but are stored under "n" and "s", which lets the lookups below
  // tell the argument from the id in the config.
  save(R"({"id":"x","name":"North","columns":2,"rooms":["1"]})", "n");
  save(R"({"id":"x","name":"South","columns":3,"rooms":[]})", "s");
  const std::string stored_before = slurp_file(wards_file());
  // Ids are matched exactly, without folding case or trimming: "N" and " s" miss and get a new
  // ward named after them. " s" gives two spaces in "New Ward  s", one from the prefix and one
  // from the id. An absent id means ward-1, whereas an empty id is an id of its own.
  struct Case {
    std::optional<std::string> id;
    std::string answer;
  } cases[] = {
      {std::nullopt, default_ward_text()},
      {"n", R"({"id":"n","name":"North","columns":2,"rooms":["1"]})"},
      {"N", std::string(R"({"id":"N","name":"New Ward N","columns":4,"rooms":)") + kDefaultRooms + "}"},
      {"", std::string(R"({"id":"","name":"New Ward ","columns":4,"rooms":)") + kDefaultRooms + "}"},
      {" s", std::string(R"({"id":" s","name":"New Ward  s","columns":4,"rooms":)") + kDefaultRooms + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::ward_config_to_json(get_ward_config(c.id).value()), c.answer) << c.id.value_or("<absent>");
  }
  // Three of the lookups answered with a ward made up on the spot; the unchanged bytes show that
  // none of them was added to the store.
  EXPECT_EQ(slurp_file(wards_file()), stored_before);
}

TEST_F(Wards, SaveStoresUnderTheArgumentReplacingTheFirstMatchInPlace) {
  // An empty name, negative columns and no rooms are all accepted and returned as given; only the
  // id is replaced, by the argument.
  auto saved = save_ward_config({"ignored", "", -3, {}}, std::string("b"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(records::ward_config_to_json(*saved), R"({"id":"b","name":"","columns":-3,"rooms":[]})");
  save(R"({"id":"b","name":"B2","columns":1,"rooms":[]})", "b");
  // Two wards "d" side by side, as a hand-edited file may hold; only the first is replaced.
  const std::string list = compact(list_wards().value());
  // Overwrites the store, which is why the list from the first two saves was read beforehand; it
  // is compared further down.
  put_file(wards_file(), R"([{"id":"d","name":"D1","columns":1,"rooms":[]},{"id":"d","name":"D2","columns":1,"rooms":[]}])");
  save(R"({"id":"zz","name":"D3","columns":1,"rooms":[]})", "d");
  // Without an id the save goes to ward-1, not to "zz". The hand-written list has no ward-1, so
  // the ward is appended at the end.
  save(R"({"id":"zz","name":"Main","columns":5,"rooms":["R1"]})", std::nullopt);
  EXPECT_EQ(list, "[" + default_ward_text() + R"(,{"id":"b","name":"B2","columns":1,"rooms":[]}])");
  EXPECT_EQ(compact(list_wards().value()), R"([{"id":"d","name":"D3","columns":1,"rooms":[]},)"
                                   R"({"id":"d","name":"D2","columns":1,"rooms":[]},)"
                                   R"({"id":"ward-1","name":"Main","columns":5,"rooms":["R1"]}])");
}

TEST_F(Wards, SaveOnAFreshDirectoryMigratesFirst) {
  // If the save wrote its list without migrating, the file would exist with only "q" in it, and
  // later reads would never add the default ward.
  save(R"({"id":"q","name":"Q","columns":1,"rooms":[]})", "q");
  EXPECT_EQ(compact(list_wards().value()), "[" + default_ward_text() + R"(,{"id":"q","name":"Q","columns":1,"rooms":[]}])");
}

TEST_F(Wards, AFailedSaveReturnsTheStoreTextAndKeepsTheFile) {
  save(R"({"id":"q","name":"Q","columns":1,"rooms":[]})", "q");
  const std::string before = slurp_file(wards_file());
  // The save above has already created the file, so the first rename under the fault belongs to
  // the save being tested and not to a migration.
  platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
  const std::string error = error_of(save_ward_config({"r", "R", 1, {}}, std::string("r")));
  // The name of the temporary file isn't fixed, so only the text on either side of it is compared.
  // A write error comes back as it is, without the "Ward store is unavailable" prefix used for
  // failed reads.
  EXPECT_TRUE(error.starts_with("Failed to atomically replace " + wards_file().string() + " from ")) << error;
  EXPECT_TRUE(error.ends_with(": Input/output error (os error 5)")) << error;
  EXPECT_EQ(slurp_file(wards_file()), before);
}

TEST_F(Wards, DeleteRemovesEveryMatchAndAnUnknownIdWritesNothing) {
  put_file(wards_file(), R"([{"id":"d","name":"D1","columns":1,"rooms":[]},{"id":"e","name":"E","columns":1,"rooms":[]},)"
                         R"({"id":"d","name":"D2","columns":1,"rooms":[]}])");
  const std::string before = slurp_file(wards_file());
  // "D" and "d " differ from the stored "d" only by case or a trailing space, and must not delete
  // it.
  for (const char* unknown : {"D", "d ", "x"}) {
    EXPECT_EQ(error_of(delete_ward(unknown)), "Ward not found") << unknown;
  }
  EXPECT_EQ(slurp_file(wards_file()), before);

  auto deleted = delete_ward("d");
  ASSERT_TRUE(deleted) << error_of(deleted);
  // Both "d" wards go in one call, unlike a save, which replaces just the first match.
  EXPECT_EQ(*deleted, parse(R"({"deleted":"d","patientsRelocated":0,"status":"ok"})"));
  EXPECT_EQ(compact(list_wards().value()), R"([{"id":"e","name":"E","columns":1,"rooms":[]}])");
  ASSERT_TRUE(delete_ward("e"));
  // Deleting the last ward leaves an empty list rather than removing the file, because a missing
  // file would make the next read bring the default ward back.
  EXPECT_EQ(slurp_file(wards_file()), "[]");
  EXPECT_EQ(compact(list_wards().value()), "[]") << "no migration after the last ward went";
}

TEST_F(Wards, DeleteClearsThePatientsStillInTheWard) {
  // Only the exact strings "discharged" and "transferred" let a patient keep the deleted ward. A
  // missing status, a capitalised "Discharged" and the number 7 all count as still being there.
  put_file(wards_file(), R"([{"id":"w2","name":"W2","columns":1,"rooms":[]}])");
  store("PAT-none", R"({"id":"PAT-none","wardId":"w2","roomNumber":"R03"})");
  store("PAT-crit", R"({"id":"PAT-crit","wardId":"w2","roomNumber":"R04","status":"critical","zExtra":[1]})");
  store("PAT-capd", R"({"id":"PAT-capd","wardId":"w2","roomNumber":"R05","status":"Discharged"})");
  store("PAT-disc", R"({"id":"PAT-disc","wardId":"w2","roomNumber":"R06","status":"discharged"})");
  store("PAT-tran", R"({"id":"PAT-tran","wardId":"w2","roomNumber":"R07","status":"transferred"})");
  store("PAT-othr", R"({"id":"PAT-othr","wardId":"w3","roomNumber":"R08"})");
  store("PAT-nstr", R"({"id":"PAT-nstr","wardId":"w2","roomNumber":"R09","status":7})");
  auto deleted = delete_ward("w2");
  ASSERT_TRUE(deleted) << error_of(deleted);
  // Of seven patients, one is in w3 and two have left, so 7 - 1 - 2 = 4 are relocated.
  EXPECT_EQ(*deleted, parse(R"({"deleted":"w2","patientsRelocated":4,"status":"ok"})"));
  // Ward and room are both set to empty strings rather than removed, and no status is added where
  // there was none.
  EXPECT_EQ(stored("PAT-none"), parse(R"({"id":"PAT-none","roomNumber":"","wardId":""})"));
  // Fields the ward code has no use for, such as zExtra, must survive the rewrite.
  EXPECT_EQ(stored("PAT-crit"),
            parse(R"({"id":"PAT-crit","roomNumber":"","status":"critical","wardId":"","zExtra":[1]})"));
  EXPECT_EQ(stored("PAT-capd"), parse(R"({"id":"PAT-capd","roomNumber":"","status":"Discharged","wardId":""})"));
  // Patients who have left keep the deleted ward's id and their room, so a record may name a ward
  // that no longer exists.
  EXPECT_EQ(stored("PAT-disc"), parse(R"({"id":"PAT-disc","roomNumber":"R06","status":"discharged","wardId":"w2"})"));
  EXPECT_EQ(stored("PAT-tran"), parse(R"({"id":"PAT-tran","roomNumber":"R07","status":"transferred","wardId":"w2"})"));
  EXPECT_EQ(stored("PAT-othr"), parse(R"({"id":"PAT-othr","roomNumber":"R08","wardId":"w3"})"));
  EXPECT_EQ(stored("PAT-nstr"), parse(R"({"id":"PAT-nstr","roomNumber":"","status":7,"wardId":""})"));
}

// A patient whose rewrite fails keeps its ward, is not counted, and leaves one warning; the
// other patients are relocated all the same.
TEST_F(Wards, AFailedPatientRewriteIsNotCountedAndIsLogged) {
  put_file(wards_file(), R"([{"id":"w2","name":"W2","columns":1,"rooms":[]}])");
  store("PAT-a", R"({"id":"PAT-a","wardId":"w2","roomNumber":"R01"})");
  store("PAT-b", R"({"id":"PAT-b","wardId":"w2","roomNumber":"R02"})");
  store("PAT-c", R"({"id":"PAT-c","wardId":"w2","roomNumber":"R03"})");
  const std::string b_before = slurp_file(file("PAT-b"));
  // Declared outside the fault's block so that it records the warning logged during the delete and
  // can still be read afterwards.
  log::Capture capture;
  // Needs a starting value because the delete is assigned inside the block below, which ends the
  // fault before any result is checked.
  Result<json::Value> deleted = fail("not run");
  {
    // The fault is tied to PAT-b's path rather than to the nth rename, so the test doesn't depend
    // on the order in which patients are visited. The ward file's own rename goes through.
    platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
      return op == platform::Op::rename && path == file("PAT-b") ? ENOSPC : 0;
    });
    deleted = delete_ward("w2");
  }
  ASSERT_TRUE(deleted) << error_of(deleted);
  // The delete still succeeds, with two of three patients counted; PAT-b goes on naming a ward
  // that is gone.
  EXPECT_EQ(*deleted, parse(R"({"deleted":"w2","patientsRelocated":2,"status":"ok"})"));
  EXPECT_EQ(text_of(stored("PAT-a"), "wardId"), "");
  EXPECT_EQ(text_of(stored("PAT-c"), "wardId"), "");
  EXPECT_EQ(slurp_file(file("PAT-b")), b_before);
  const auto warnings = lines_at(capture, log::Level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Patient " + file("PAT-b").string() + " kept deleted ward w2: Failed to "
                                      "atomically replace " + file("PAT-b").string() + " from "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(": No space left on device (os error 28)")) << warnings[0];
  // The failed rename must not leave its temporary file behind in the data directory.
  EXPECT_TRUE(storage::testing::temp_files_in(data()).empty());
}

TEST_F(Wards, AFailedWardWriteTouchesNoPatient) {
  put_file(wards_file(), R"([{"id":"w2","name":"W2","columns":1,"rooms":[]}])");
  store("PAT-a", R"({"id":"PAT-a","wardId":"w2","roomNumber":"R01"})");
  const json::Value before = stored("PAT-a");
  {
    // The first rename of a delete is the ward list's, as the error text confirms. Clearing
    // patients before it would, on this failure, leave them without a ward that still exists.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
    EXPECT_TRUE(error_of(delete_ward("w2")).starts_with("Failed to atomically replace " + wards_file().string()));
  }
  EXPECT_EQ(stored("PAT-a"), before);
  EXPECT_EQ(compact(list_wards().value()), R"([{"id":"w2","name":"W2","columns":1,"rooms":[]}])");
}

// Saves from many threads at once each land: the store's lock spans every read-change-write.
TEST_F(Wards, ConcurrentSavesOfDifferentWardsAreAllKept) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("w{}-{}", t, i);
        (void)save_ward_config({id, id, 1, {}}, id);
      }
    });
  }
  // All threads must finish before the list is read, and a std::thread destroyed while still
  // joinable would end the program.
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids;
  const std::vector<WardConfig> wards = list_wards().value();
  for (const WardConfig& ward : wards) ids.insert(ward.id);
  // The directory starts empty, so the first save to get the lock also migrates the default ward:
  // 8 * 10 saved wards plus ward-1 make 81 ids. Comparing sets leaves out the order, which depends
  // on thread timing.
  std::set<std::string> expected{"ward-1"};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert(fmt::format("w{}-{}", t, i));
  }
  EXPECT_EQ(ids, expected);
}

TEST_F(Wards, SiteMapIsStoredAsGivenAndDefaultsWhenAbsent) {
  EXPECT_EQ(load_sitemap().value(), parse(R"({"pivots":{},"positions":{}})"));
  EXPECT_FALSE(fs::exists(sitemap_file())) << "loading writes nothing";
  // Neither an array nor null has a place for a revision, so these two are stored exactly as given
  // and answered with revision 0. The third is an object and gets one.
  const char* layouts[] = {
      "[1,2]",
      "null",
      R"({"positions":{"n1":{"y":2,"x":1}},"overlay":"data:image/png;base64,AA==","pivots":{"n1":["a"]}})",
  };
  for (const char* layout : {layouts[0], layouts[1]}) {
    auto saved = save_sitemap(parse(layout));
    ASSERT_TRUE(saved) << error_of(saved);
    EXPECT_EQ(*saved, parse(R"({"revision":0,"status":"ok"})"));
    EXPECT_EQ(load_sitemap().value(), parse(layout)) << layout;
  }
  // The stored null counts as revision 0 and this layout names none, so the save is accepted and
  // becomes revision 1.
  auto saved = save_sitemap(parse(layouts[2]));
  ASSERT_TRUE(saved) << error_of(saved);
  EXPECT_EQ(*saved, parse(R"({"revision":1,"status":"ok"})"));
  // The file holds the layout with its keys sorted at each level and the revision added; the
  // overlay key is kept as well.
  EXPECT_EQ(slurp_file(sitemap_file()),
            "{\n  \"overlay\": \"data:image/png;base64,AA==\",\n  \"pivots\": {\n    \"n1\": [\n      \"a\"\n    ]\n"
            "  },\n  \"positions\": {\n    \"n1\": {\n      \"x\": 1,\n      \"y\": 2\n    }\n  },\n  \"revision\": 1\n}");
}

// Two devices hold the layout at revision 1; the first saves its move, the second's whole-layout
// save from its older copy would put the moved ward back: it is refused and the first kept.
TEST_F(Wards, AWholeLayoutSaveFromAStaleCopyIsRefused) {
  // With no file yet, a layout without a revision is accepted and stored as revision 1.
  ASSERT_TRUE(save_sitemap(parse(R"({"positions":{"w1":{"x":1,"y":1}}})")));
  const json::Value copy = load_sitemap().value();
  ASSERT_EQ(copy, parse(R"({"positions":{"w1":{"x":1,"y":1}},"revision":1})"));

  // Both edits start from the same copy and so carry revision 1. This one is saved first, matches
  // the store and raises it to 2.
  json::Value moved = copy;
  moved.as_object()->set("positions", parse(R"({"w1":{"x":9,"y":9}})"));
  auto first = save_sitemap(moved);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(*first, parse(R"({"revision":2,"status":"ok"})"));

  // Still names revision 1 while the store is at 2, so it is refused even though it adds a ward
  // the other edit never touched; layouts are not merged.
  json::Value other = copy;
  other.as_object()->set("positions", parse(R"({"w1":{"x":1,"y":1},"w2":{"x":5,"y":5}})"));
  const std::string before = slurp_file(sitemap_file());
  EXPECT_EQ(error_of(save_sitemap(other)),
            "Site map conflict: the layout was changed on another device (now revision 2); reload it before saving");
  EXPECT_EQ(error_of(save_sitemap(parse(R"({"positions":{}})"))),
            "Site map conflict: the layout was changed on another device (now revision 2); reload it before saving")
      << "a save that names no revision is one from before revisions were stored";
  EXPECT_EQ(slurp_file(sitemap_file()), before);

  // Naming the current revision is enough for the save to pass. The whole layout is then replaced,
  // so w1 returns from 9,9 to 1,1, and the revision becomes 3.
  other.as_object()->set("revision", 2);  // reloaded, and the edit made again
  EXPECT_TRUE(save_sitemap(other));
  EXPECT_EQ(load_sitemap().value(), parse(R"({"positions":{"w1":{"x":1,"y":1},"w2":{"x":5,"y":5}},"revision":3})"));
}

TEST_F(Wards, AnUnreadableSiteMapIsAnErrorToItsReaderAndNeverReplaced) {
  // The text breaks off right after the colon, its 13th character, which is the column the parse
  // error reports.
  put_file(sitemap_file(), "{\"positions\":");
  const std::string refusal = "Site map store is unavailable: Failed to parse JSON from " + sitemap_file().string() +
                              ": EOF while parsing a value at line 1 column 13";
  {
    log::Capture capture;
    EXPECT_EQ(error_of(load_sitemap()), refusal);
    EXPECT_EQ(lines_at(capture, log::Level::error), std::vector<std::string>{refusal});
  }
  // A save must read the stored revision first, so it fails with the same refusal instead of
  // writing over a layout it couldn't compare with.
  EXPECT_EQ(error_of(save_sitemap(parse("{}"))), refusal);
  EXPECT_EQ(slurp_file(sitemap_file()), "{\"positions\":");
}

}  // namespace
}  // namespace kivo::commands
