// The patient commands through the built `kivo-probe cmd`, each run a process of its own with
// the data directory in a temporary folder: what a tester sees from the command line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using storage::testing::slurp;

// What one process run left behind: its whole standard output and its exit status. A run that
// gives no status keeps -1, which no normal exit can produce since those lie between 0 and 255, so
// a comparison with 0 or 1 fails.
struct ProbeRun {
  std::string out;
  int exit_code = -1;
};

// Runs kivo-probe cmd COMMAND ARGS with standard error sent to a file.
ProbeRun probe_cmd(const std::string& command, const std::string& args, const fs::path& scratch) {
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) return {};
  // Diagnostics go to a file so that they can't mix with the output the tests compare byte for
  // byte. Each run truncates it, so only the latest run's text is there.
  const fs::path err_file = scratch / "stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(out_pipe[0]);
    const char* program = KIVO_PROBE_PATH;
    // The JSON goes over as a single argv element with no shell between, so its quotes and braces
    // need no escaping. The list must end in nullptr for execv. If execv fails, the child leaves
    // with 127 through _exit, without running the exit handlers it inherited from the test
    // process.
    std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("cmd"), const_cast<char*>(command.c_str()),
                            const_cast<char*>(args.c_str()), nullptr};
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ProbeRun run;
  char buf[4096];
  // Reading ends when every write end of the pipe is closed, which is why the parent closes its
  // own copy first; otherwise this loop would wait forever. Draining comes before waitpid because
  // a child with more output than the pipe can hold would block in its write and never exit.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so exit_code stays -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

class ProbePatients : public storage::testing::DataDirTest {
 protected:
  // The error file goes in root(), while the tests look for records and the key under data().
  ProbeRun run(const std::string& command, const std::string& args) { return probe_cmd(command, args, root()); }
};

TEST_F(ProbePatients, CreateGivesAGeneratedIdAndASealedFile) {
  const ProbeRun created = run("create_patient", R"({"record":{"id":"","name":"Ana"}})");
  ASSERT_EQ(created.exit_code, 0) << created.out;
  std::smatch match;
  // The pattern is anchored at the start, so the id has to be the first member of the reply, and
  // it is captured to build the file name below.
  ASSERT_TRUE(std::regex_search(created.out, match, std::regex(R"re(^\{"id":"([^"]*)")re"))) << created.out;
  const std::string id = match[1];
  // The last group is an optional numeric suffix: both PAT-20250314-100000 and
  // PAT-20250314-100000-2 match.
  EXPECT_TRUE(std::regex_match(id, std::regex("^PAT-[0-9]{8}-[0-9]{6}(-[0-9]+)?$"))) << id;
  const fs::path file = data() / (id + ".json");
  ASSERT_TRUE(fs::exists(file));
  // The name sent in the record must not appear as plain text in the stored file.
  EXPECT_EQ(slurp(file).find("Ana"), std::string::npos);

  // Another process reads it back with the same installation key.
  const ProbeRun got = run("get_patient", R"({"patientId":")" + id + R"("})");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_NE(got.out.find(R"("name":"Ana")"), std::string::npos) << got.out;
}

TEST_F(ProbePatients, MissingArgumentExitsOneWithTheArgumentText) {
  const ProbeRun missing = run("get_patient", "{}");
  EXPECT_EQ(missing.exit_code, 1);
  // An error is printed to standard output as a JSON string, so the surrounding quotes are part of
  // the expected text, and there is no newline after it.
  EXPECT_EQ(missing.out,
            "\"invalid args `patientId` for command `get_patient`: command get_patient missing required key patientId\"");
  // The argument check has to come before the key file is created: a call that fails on its
  // arguments leaves no key behind.
  EXPECT_FALSE(fs::exists(data() / ".encryption_key")) << "the store was not touched";
}

TEST_F(ProbePatients, AttachmentsRoundTripAsArraysOfNumbers) {
  ASSERT_EQ(run("create_patient", R"({"record":{"id":"PAT-cli","name":"Bo"}})").exit_code, 0);
  // 0 and 255 are the ends of the byte range. A zero byte would cut the data short if it were
  // handled as a C string, and 255 would come back as -1 through a signed char.
  const ProbeRun upload = run("upload_attachment", R"({"patientId":"PAT-cli","filename":"x.bin","data":[0,255,7]})");
  EXPECT_EQ(upload.out, R"({"filename":"x.bin","patientId":"PAT-cli"})");
  EXPECT_EQ(run("get_attachment", R"({"patientId":"PAT-cli","filename":"x.bin"})").out, "[0,255,7]");
  // This name climbs out of its folder towards the patient's own record, so the reply has to be
  // the error and not file contents.
  const ProbeRun unsafe = run("get_attachment", R"({"patientId":"PAT-cli","filename":"../PAT-cli.json"})");
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_EQ(unsafe.out, "\"Invalid patient ID or attachment filename\"");
}

// The panel's copy, then a phone's care log entry, then the panel's consent sent with its copy:
// the dose stays in the record.
TEST_F(ProbePatients, AConsentSentWithAStaleCopyKeepsTheEventLoggedMeanwhile) {
  ASSERT_EQ(run("create_patient", R"({"record":{"id":"PAT-20250314-100000","name":"Ana"}})").exit_code, 0);
  // Taken before the event is added, so this copy knows nothing of ev-1.
  const ProbeRun copy = run("get_patient", R"({"patientId":"PAT-20250314-100000"})");
  ASSERT_EQ(copy.exit_code, 0) << copy.out;
  const ProbeRun logged = run("add_patient_event", R"({"patientId":"PAT-20250314-100000","event":{"id":"ev-1",)"
                                                   R"("timestamp":"2025-03-14T10:05:00+00:00","type":"medication",)"
                                                   R"("summary":"Morphine 10 mg IV given"}})");
  ASSERT_EQ(logged.exit_code, 0) << logged.out;
  std::string stale = copy.out;
  const std::size_t consent = stale.find(R"("publicOptIn":false)");
  ASSERT_NE(consent, std::string::npos) << stale;
  // 19 is the length of the matched text: 13 for the quoted key, 1 for the colon and 5 for false.
  // Everything else in the copy stays as it was read, so the update differs from it only in the
  // consent.
  stale.replace(consent, 19, R"("publicOptIn":true)");
  const ProbeRun updated =
      run("update_patient", R"({"patientId":"PAT-20250314-100000","record":)" + stale + "}");
  ASSERT_EQ(updated.exit_code, 0) << updated.out;
  // Both places are checked: a fresh read shows that the stored record holds the event and the new
  // consent, and the update's own reply must carry the event too, so its caller doesn't go on with
  // the stale copy.
  const ProbeRun now = run("get_patient", R"({"patientId":"PAT-20250314-100000"})");
  EXPECT_NE(now.out.find(R"("summary":"Morphine 10 mg IV given")"), std::string::npos) << now.out;
  EXPECT_NE(now.out.find(R"("publicOptIn":true)"), std::string::npos) << now.out;
  EXPECT_NE(updated.out.find(R"("summary":"Morphine 10 mg IV given")"), std::string::npos) << updated.out;
}

}  // namespace
}  // namespace kivo::commands
