// Runs the built kivo-probe storage subcommands as separate processes, with the data
// directory in a temporary folder and standard input fed from a file.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::slurp;

using ProbeRun = kivo::testing::ProgramRun;

// Waits for one process and gives back its exit code and both output streams. The program
// parameter lets a test run a copy from another folder instead of the built one.
ProbeRun probe(const std::vector<std::string>& args, std::string_view input = {},
               const fs::path& program = KIVO_PROBE_PATH) {
  return kivo::testing::run_program(program, args, input);
}

// The processes a test starts share its data directory, so state passes from one run to the next
// through files on disk.
class ProbeStorage : public testing::DataDirTest {};

TEST_F(ProbeStorage, PatientFileIsSealedWithANewKeyAndReadBackByAnotherProcess) {
  const fs::path file = data() / "PAT-1.json";
  ProbeRun write = probe({"store", "write-json", file.string()}, "{\"x\":\"secret\"}\n");
  ASSERT_EQ(write.exit_code, 0) << write.out << write.err;
  EXPECT_EQ(write.out, "null");
  // The notice about the key goes to standard error, which keeps standard output down to the JSON
  // result null.
  EXPECT_NE(write.err.find("Generated new encryption key at " + (data() / ".encryption_key").string()), std::string::npos)
      << write.err;
  EXPECT_EQ(slurp(data() / ".encryption_key").size(), 32u);
  EXPECT_EQ(testing::mode_of(data() / ".encryption_key"), 0600u);
  const std::string disk = slurp(file);
  // The input is parsed and written again with two-space indentation, and its final newline is
  // dropped. That text has 19 bytes, so the file has 12 + 19 + 16 = 47.
  EXPECT_EQ(disk.size(), 12u + std::string("{\n  \"x\": \"secret\"\n}").size() + 16u);
  EXPECT_EQ(disk.find("secret"), std::string::npos);

  ProbeRun read = probe({"store", "read-json", file.string()});
  EXPECT_EQ(read.exit_code, 0) << read.out;
  EXPECT_EQ(read.out, R"({"x":"secret"})");
  EXPECT_EQ(read.err.find("Generated"), std::string::npos) << "the second process reuses the key";
}

// Errors are printed on standard output with exit code 1, so one comparison of out covers success
// and failure alike.
TEST_F(ProbeStorage, StoreSubcommandsReportErrorsAndRoundTripBytes) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    int exit_code;
  };
  const std::string missing = (data() / "_tasks.json").string();
  const std::string attachment = (data() / "attachments" / "a.bin").string();
  // The order matters, since the cases share files: the first read needs _tasks.json to be absent,
  // and later reads return what the write before them stored. The cut-off input has five
  // characters, hence column 5. The explicit length 7 keeps the zero byte inside the binary data,
  // which would otherwise end after "bin".
  const Case cases[] = {
      {{"store", "read-json", missing}, "", "error: Failed to read " + missing + ": No such file or directory (os error 2)", 1},
      {{"store", "write-json", missing}, "{\"b\":", "error: EOF while parsing a value at line 1 column 5", 1},
      {{"store", "write-json", missing}, R"({"b":1,"a":[]})", "null", 0},
      {{"store", "read-json", missing}, "", R"({"a":[],"b":1})", 0},
      {{"store", "write-bytes", attachment}, std::string("bin\0ary", 7), "null", 0},
      {{"store", "read-bytes", attachment}, "", std::string("bin\0ary", 7), 0},
      {{"store", "peek", missing}, "", "error: usage: kivo-probe store read-json|write-json|read-bytes|write-bytes PATH", 1},
  };
  std::filesystem::create_directories(data() / "attachments");
  for (const auto& c : cases) {
    ProbeRun run = probe(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.args[1];
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[1];
  }
  // Unlike the patient file, _tasks.json is stored as readable text. Keys come out sorted, so b, a
  // in the input becomes a, b on disk.
  EXPECT_EQ(slurp(missing), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

TEST_F(ProbeStorage, ThreadPathsAndDirs) {
  // The two names are put in byte order, so either argument order gives one path. Capitals sort
  // before small letters, which places Zoe ahead of adam. The closing quote is there because the
  // path is printed as a JSON string.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"thread-path", "bob", "alice"}, "threads/alice--bob.json\""},
      {{"thread-path", "Zoe", "adam"}, "threads/Zoe--adam.json\""},
  };
  for (const auto& [args, suffix] : cases) {
    ProbeRun run = probe(args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.ends_with(suffix)) << run.out;
  }
  // Names become part of a file name, so one containing a path separator is refused.
  ProbeRun bad = probe({"thread-path", "../x", "bob"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.out.starts_with("error: invalid")) << bad.out;

  ProbeRun dirs = probe({"dirs"});
  EXPECT_EQ(dirs.exit_code, 0);
  EXPECT_TRUE(dirs.out.starts_with(data().string() + "\n")) << dirs.out;
  EXPECT_EQ(std::count(dirs.out.begin(), dirs.out.end(), '\n'), 3);
}

TEST_F(ProbeStorage, TokenCreateGivesAFreshPrivateTokenEachRun) {
  std::string tokens[2];
  for (auto& token : tokens) {
    ProbeRun run = probe({"token", "create"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The token is taken from the file, then compared with what a separate read process prints,
    // which adds JSON quotes around it.
    token = slurp(data() / ".sidecar_token");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(testing::mode_of(data() / ".sidecar_token"), 0600u);
    ProbeRun read = probe({"token", "read"});
    EXPECT_EQ(read.out, "\"" + token + "\"");
  }
  // Both runs wrote to the same file, so different values show that create replaces an existing
  // token.
  EXPECT_NE(tokens[0], tokens[1]);
}

// The optional last argument must be a JSON object, whose members are merged into the entry:
// action_type appears beside action. An array is refused, and leaving the argument out is
// accepted.
TEST_F(ProbeStorage, ActivityAppendAndMigrate) {
  ProbeRun first = probe({"activity", "append", "medic", "consumed", "Gauze", R"({"action_type":"consume"})"});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  ProbeRun bad = probe({"activity", "append", "medic", "consumed", "Gauze", "[1]"});
  EXPECT_EQ(bad.exit_code, 1) << bad.out;
  ProbeRun second = probe({"activity", "append", "lead", "restocked", "Gauze"});
  EXPECT_EQ(second.exit_code, 0) << second.out;
  ProbeRun log = probe({"store", "read-json", (data() / "_activity.json").string()});
  ASSERT_EQ(log.exit_code, 0) << log.out;
  // The comparison stops at the timestamp, whose value changes from run to run. The older entry
  // comes first, so new ones are added behind it.
  EXPECT_TRUE(log.out.starts_with(R"([{"action":"consumed","action_type":"consume","target":"Gauze","timestamp":")"))
      << log.out;
  EXPECT_NE(log.out.find(R"("who":"lead"})"), std::string::npos) << log.out;

  testing::put(data() / "_chat.json", "[]");
  // The result 1 is the chat file alone. The activity log would have been counted too if append
  // had left it plain.
  ProbeRun migrate = probe({"migrate"});
  EXPECT_EQ(migrate.exit_code, 0) << migrate.out;
  EXPECT_EQ(migrate.out, "1");
  EXPECT_EQ(probe({"migrate"}).out, "0");
}

// Without any per-user base the data directory is the installation folder's patients folder,
// which is also the second legacy root: it must be skipped, not moved into itself. A copy of
// the program in a folder of its own gives the test an installation folder to itself.
TEST(ProbeStorageInstallRoot, DataDirectoryThatIsALegacyRootIsNotMovedIntoItself) {
  testing::TempFolder install;
  const fs::path program = install.path() / "kivo-probe";
  // The installation folder follows from where the running program lies, so the copy makes
  // install.path() that folder.
  fs::copy_file(KIVO_PROBE_PATH, program);
  testing::put(install.path() / "patients" / "_roster.json", "[]");
  testing::ScopedEnv bare({{"KIVO_DATA_DIR", std::nullopt},
                           {"LOCALAPPDATA", std::nullopt},
                           {"XDG_DATA_HOME", std::nullopt},
                           {"HOME", std::nullopt}});
  // Confirms first that patients really is the data directory; without this, a result of 0 below
  // could simply mean that another folder was used.
  ProbeRun dirs = probe({"dirs"}, {}, program);
  EXPECT_TRUE(dirs.out.starts_with((install.path() / "patients").string() + "\n")) << dirs.out;
  ProbeRun migrate = probe({"migrate"}, {}, program);
  EXPECT_EQ(migrate.out, "0") << migrate.err;
  EXPECT_EQ(slurp(install.path() / "patients" / "_roster.json"), "[]");
}

}  // namespace
}  // namespace kivo::storage
