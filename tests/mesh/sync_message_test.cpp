// The hub's "sync" frame and the record texts it keeps between connections: the frame's bytes,
// and every way a patient file can change behind the program's back (replaced, removed, added,
// rewritten in place keeping its identity, no longer readable) showing at the next frame.
#include "mesh/sync_message.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "mesh/sync_patients.hpp"
#include "mesh_test_env.hpp"
#include "platform/log.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;
using testing::parse;

// A file time an hour back: the file is settled, its text may be kept.
void settle(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A file time the clock has not passed yet: the file is as young as can be, its text is not
// kept, however long the test took to get here.
const fs::file_time_type kYoung = fs::file_time_type::clock::now() + std::chrono::hours(1);

void put_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);  // in place: the inode stays
  out << bytes;
}

class SyncMessage : public testing::MeshTest {
 protected:
  fs::path file(const std::string& id) const { return data() / (id + ".json"); }

  void store(const std::string& id, const std::string& json) {
    ASSERT_TRUE(storage::write_json_secure(file(id), parse(json)));
  }

  // id -> name of every patient of a fresh frame, which must be the compact text of its object.
  std::map<std::string, std::string> names() {
    const SyncFrame frame = build_mesh_sync_message();
    const std::string text = frame.text();
    EXPECT_EQ(frame.size, text.size());
    const json::Value sync = parse(text);
    EXPECT_EQ(json::write_compact(sync), text);
    std::map<std::string, std::string> seen;
    for (const json::Value& patient : *sync.as_object()->find("patients")->as_array()) {
      const json::Object& object = *patient.as_object();
      seen[*object.find("id")->as_string()] = *object.find("name")->as_string();
    }
    return seen;
  }
};

using Names = std::map<std::string, std::string>;

TEST_F(SyncMessage, TheFrameIsTheCompactObjectWithTheRecordsAsStored) {
  EXPECT_EQ(build_mesh_sync_message().text(), R"({"clients":0,"patients":[],"timestamp":1797661805,"type":"sync"})");
  store("PAT-1", R"({"name":"Ana","id":"PAT-1","age":4.50,"notes":"\u00e9 \"quoted\""})");
  register_mesh_client("A", "Volunteer", "responder");
  EXPECT_EQ(build_mesh_sync_message().text(),
            R"({"clients":1,"patients":[{"age":4.5,"id":"PAT-1","name":"Ana","notes":"é \"quoted\""}],)"
            R"("timestamp":1797661805,"type":"sync"})");
}

TEST_F(SyncMessage, FilesReplacedRemovedOrAddedBehindTheProgramsBackShowAtTheNextFrame) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  store("PAT-b", R"({"id":"PAT-b","name":"Bo"})");
  settle(file("PAT-a"));
  settle(file("PAT-b"));
  EXPECT_EQ(names(), (Names{{"PAT-a", "Ana"}, {"PAT-b", "Bo"}}));
  // {"id":"PAT-a","name":"Ana"} and {"id":"PAT-b","name":"Bo"}
  EXPECT_EQ(kept_sync_patient_bytes(), 27u + 26u);

  store("PAT-a", R"({"id":"PAT-a","name":"Alma"})");  // a new file in its place
  settle(file("PAT-a"));
  EXPECT_EQ(names(), (Names{{"PAT-a", "Alma"}, {"PAT-b", "Bo"}}));
  fs::remove(file("PAT-b"));
  store("PAT-c", R"({"id":"PAT-c","name":"Cy"})");
  fs::last_write_time(file("PAT-c"), kYoung);
  EXPECT_EQ(names(), (Names{{"PAT-a", "Alma"}, {"PAT-c", "Cy"}}));
  EXPECT_EQ(kept_sync_patient_bytes(), 28u);  // PAT-c is read, not kept yet
}

// Rewritten in place, with the same size and the same file time, a file keeps its identity:
// only a text read while the file was young enough to change within one clock tick could be
// stale, and such a text is never kept.
TEST_F(SyncMessage, AFileRewrittenInPlaceKeepingItsIdentityShowsAtTheNextFrame) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana1"})");
  const std::string first = testing::slurp(file("PAT-a"));
  store("PAT-a", R"({"id":"PAT-a","name":"Ana2"})");
  const std::string second = testing::slurp(file("PAT-a"));
  ASSERT_EQ(first.size(), second.size());

  put_bytes(file("PAT-a"), first);
  fs::last_write_time(file("PAT-a"), kYoung);
  EXPECT_EQ(names(), (Names{{"PAT-a", "Ana1"}}));
  EXPECT_EQ(kept_sync_patient_bytes(), 0u);

  put_bytes(file("PAT-a"), second);
  fs::last_write_time(file("PAT-a"), kYoung);
  EXPECT_EQ(names(), (Names{{"PAT-a", "Ana2"}}));
}

TEST_F(SyncMessage, AFileThatNoLongerReadsIsLeftOutAndItsTextDropped) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana"})");
  store("PAT-b", R"({"id":"PAT-b","name":"Bo"})");
  settle(file("PAT-a"));
  settle(file("PAT-b"));
  EXPECT_EQ(names(), (Names{{"PAT-a", "Ana"}, {"PAT-b", "Bo"}}));

  put_bytes(file("PAT-a"), "not sealed");
  settle(file("PAT-a"));
  log::Capture capture;
  EXPECT_EQ(names(), (Names{{"PAT-b", "Bo"}}));
  EXPECT_EQ(kept_sync_patient_bytes(), 26u);
  EXPECT_TRUE(capture.contains(log::Level::warn, "Skipping patient file " + file("PAT-a").string() + ": "));
  for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find("Ana"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace kivo::mesh
