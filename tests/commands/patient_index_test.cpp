// The patient index behind the lists: what another program writes into the data directory
// (kivo-probe store write-json, a removal, a change in place) shows in the next answers; an
// unreadable file is counted and warned about once; and the program's own write paths keep
// the rows current even when the file could no longer be read back.
#include "commands/patient_index.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/patient_attachments.hpp"
#include "commands/patient_snapshot.hpp"
#include "commands/patient_status.hpp"
#include "commands/patients.hpp"
#include "patient_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "json/json_write.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using testing::parse;
using testing::record_of;

// kivo-probe store write-json PATH with `json` on its standard input; its exit code.
int probe_write_json(const fs::path& path, const std::string& json) {
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const char* program = KIVO_PROBE_PATH;
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("store"), const_cast<char*>("write-json"),
                            const_cast<char*>(path.c_str()), nullptr};
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  (void)::write(in_pipe[1], json.data(), json.size());
  ::close(in_pipe[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "id:name:status" of every summary row, in the list's order.
std::string rows_of(const json::Value& list) {
  std::string text;
  for (const json::Value& row : *list.as_array()) {
    const json::Object& object = *row.as_object();
    if (!text.empty()) text += " ";
    text += *object.find("id")->as_string() + ":" + *object.find("name")->as_string() + ":" +
            *object.find("status")->as_string();
  }
  return text;
}

std::string rows() { return rows_of(*list_patients(std::nullopt, std::nullopt)); }

class PatientIndex : public testing::PatientStoreTest {};

// One array per version of the index, shared by every caller that asks for the whole list; a
// list a caller holds stays as it was when a write makes the next version.
TEST_F(PatientIndex, TheSummaryListIsSharedUntilTheNextWriteAndAHeldListNeverChanges) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","admittedAt":"2026-01-02T00:00:00+00:00"})");
  const PatientList first = list_patients(std::nullopt, std::nullopt);
  EXPECT_EQ(list_patients(std::nullopt, std::nullopt).get(), first.get());
  EXPECT_EQ(list_patients(std::nullopt, false).get(), first.get());
  EXPECT_NE(list_patients(std::string("active"), std::nullopt).get(), first.get());

  ASSERT_TRUE(create_patient(record_of(R"({"id":"PAT-b","name":"Bo","admittedAt":"2026-01-01T00:00:00+00:00"})")));
  const PatientList second = list_patients(std::nullopt, std::nullopt);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(rows_of(*second), "PAT-a:Ana:active PAT-b:Bo:active");
  EXPECT_EQ(rows_of(*first), "PAT-a:Ana:active");
}

TEST_F(PatientIndex, FilesWrittenOrRemovedBehindTheProgramsBackShowInTheNextAnswers) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","status":"critical","admittedAt":"2026-01-02T00:00:00+00:00",)"
                 R"("publicOptIn":true,"wardId":"w1","roomNumber":"3"})");
  store("PAT-b", R"({"id":"PAT-b","name":"Bo","admittedAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(rows(), "PAT-a:Ana:critical PAT-b:Bo:active");

  ASSERT_EQ(probe_write_json(file("PAT-c"), R"({"id":"PAT-c","name":"Cy","admittedAt":"2026-01-03T00:00:00+00:00"})"), 0);
  EXPECT_EQ(rows(), "PAT-c:Cy:active PAT-a:Ana:critical PAT-b:Bo:active");

  ASSERT_EQ(probe_write_json(file("PAT-a"), R"({"id":"PAT-a","name":"Anabel","status":"stable",)"
                                            R"("admittedAt":"2026-01-02T00:00:00+00:00","publicOptIn":true,)"
                                            R"("wardId":"w2","roomNumber":"9"})"),
            0);
  EXPECT_EQ(rows(), "PAT-c:Cy:active PAT-a:Anabel:stable PAT-b:Bo:active");
  EXPECT_EQ(json::write_compact(public_patient_lookup(std::string("nab"))),
            R"([{"name":"Anabel","roomNumber":"9","ward":"w2"}])");
  EXPECT_EQ(json::write_compact(*list_patients(std::string("stable"), std::nullopt)).find("Anabel") != std::string::npos,
            true);

  fs::remove(file("PAT-c"));
  EXPECT_EQ(rows(), "PAT-a:Anabel:stable PAT-b:Bo:active");
}

TEST_F(PatientIndex, AFileChangedInPlaceIsSeenSoonAfter) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","admittedAt":"2026-01-02T00:00:00+00:00"})");
  store("PAT-z", R"({"id":"PAT-z","name":"Zed","admittedAt":"2026-01-01T00:00:00+00:00"})");
  const std::string first = testing::slurp(file("PAT-a"));
  store("PAT-a", R"({"id":"PAT-a","name":"Alma","admittedAt":"2026-01-02T00:00:00+00:00"})");
  EXPECT_EQ(rows(), "PAT-a:Alma:active PAT-z:Zed:active");
  // The first version's sealed bytes, written over the same file (same inode, no new
  // directory entry): only the file's own size and time tell.
  {
    std::ofstream out(file("PAT-a"), std::ios::binary | std::ios::trunc);
    out << first;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string seen = rows();
  while (seen != "PAT-a:Ana:active PAT-z:Zed:active" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = rows();
  }
  EXPECT_EQ(seen, "PAT-a:Ana:active PAT-z:Zed:active");
}

TEST_F(PatientIndex, AnUnreadableFileIsCountedWarnedOnceAndReadAgainWhenReplaced) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","admittedAt":"2026-01-02T00:00:00+00:00"})");
  std::ofstream(file("PAT-bad"), std::ios::binary) << "not sealed";
  log::Capture capture;
  EXPECT_EQ(rows(), "PAT-a:Ana:active");
  EXPECT_EQ(rows(), "PAT-a:Ana:active");
  EXPECT_EQ(unreadable_patient_files(), 1u);
  std::vector<std::string> warned;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn) warned.push_back(line.message);
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("Skipping patient file " + file("PAT-bad").string() + ": ")) << warned[0];
  EXPECT_EQ(warned[0].find("Ana"), std::string::npos);

  ASSERT_EQ(probe_write_json(file("PAT-bad"), R"({"id":"PAT-bad","name":"Mended","admittedAt":"2026-01-01T00:00:00+00:00"})"), 0);
  EXPECT_EQ(rows(), "PAT-a:Ana:active PAT-bad:Mended:active");
  EXPECT_EQ(unreadable_patient_files(), 0u);
}

// Each write path reports what it stored: with every later read of the patient file made to
// fail, the rows still show each change, so none of them came from reading the file back.
TEST_F(PatientIndex, EveryWritePathKeepsTheRowsCurrentWithoutReadingTheFileBack) {
  store("PAT-a", R"({"id":"PAT-a","name":"Ana","admittedAt":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(rows(), "PAT-a:Ana:active");

  struct Step {
    const char* what;
    std::function<bool()> run;
    const char* rows;
  };
  const std::vector<Step> steps = {
      {"update", [] { return bool(update_patient("PAT-a", record_of(R"({"id":"x","name":"Ana B","admittedAt":"2026-01-01T00:00:00+00:00"})"))); },
       "PAT-a:Ana B:active"},
      {"event", [] { return bool(add_patient_event("PAT-a", records::PatientEvent{"e1", "t", "note", "s", std::nullopt})); },
       "PAT-a:Ana B:active"},
      {"status", [] { return bool(update_patient_status("PAT-a", "discharged")); }, "PAT-a:Ana B:discharged"},
      {"attachment", [] { return bool(upload_attachment("PAT-a", "x.txt", {1, 2})); }, "PAT-a:Ana B:discharged"},
      {"attachment removed", [] { return bool(delete_attachment("PAT-a", "x.txt")); }, "PAT-a:Ana B:discharged"},
      {"restore", [] {
         return patient_restore({parse(R"({"id":"PAT-a","name":"Restored","status":"stable"})")}) ==
                parse(R"({"restored":1,"total":1})");
       },
       "PAT-a:Restored:stable"},
      {"create", [] { return bool(create_patient(record_of(R"({"id":"PAT-n","name":"New","admittedAt":"2027-01-01T00:00:00+00:00"})"))); },
       "PAT-n:New:active PAT-a:Restored:stable"},
      {"delete", [] { return bool(delete_patient("PAT-a")); }, "PAT-n:New:active"},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.run()) << step.what;
    // Reads of the patient files fail from here until the rows are taken.
    bool failing = true;
    platform::ScopedFault faults([&](platform::Op op, const fs::path& path) {
      return failing && op == platform::Op::open_read && path.filename().string().starts_with("PAT-") ? EIO : 0;
    });
    EXPECT_EQ(rows(), step.rows) << step.what;
    failing = false;
  }
}

}  // namespace
}  // namespace kivo::commands
