// The crash record: its layout, appending across faults, the safe opening of a file in the
// shared temporary folder, standard error as the fallback, and the exit code of a fatal fault.
#include "app/panic.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/self_process.hpp"
#include "shell_test_env.hpp"

namespace kivo::app {
namespace {

using testing::slurp;

// Sends faults through the crash record and compares the exact text in the dump file with the text
// on standard error. The fixture points TMPDIR at its own folder, so the dump path falls inside it
// and each test starts without a dump. Most tests write the same two records through write_two and
// vary only what stands at the path beforehand. The faults that end the process run as death
// tests, in a child process whose exit code and standard error are checked.
constexpr std::string_view kRecordA = "=== PANIC DETECTED ===\npanicked at src/x.cpp:7:3:\nfirst\n";
// With no message the location line ends without the colon that kRecordA has after its column.
constexpr std::string_view kRecordB = "=== PANIC DETECTED ===\npanicked at src/y.cpp:9:1\n";

class PanicTest : public ::testing::Test {
 protected:
  PanicTest() : env_({{"TMPDIR", temp_.path().string()}}) {}
  std::filesystem::path dump() const { return temp_ / "kivo_panic_dump.txt"; }

  // Writes the two records of kRecordA and kRecordB and returns what standard error got.
  std::string write_two() {
    ::testing::internal::CaptureStderr();
    write_panic_dump({"src/x.cpp", 7, 3}, "first");
    write_panic_dump({"src/y.cpp", 9, 1}, std::nullopt);
    return ::testing::internal::GetCapturedStderr();
  }

  // Declared before env_, whose initialiser reads the folder's path.
  testing::TempFolder temp_;
  testing::ScopedEnv env_;
};

TEST_F(PanicTest, DescriptionLayout) {
  EXPECT_EQ(fault_description({"src/app/main.cpp", 12, 5}, "unable to create thread with 8MiB stack: x"),
            "panicked at src/app/main.cpp:12:5:\nunable to create thread with 8MiB stack: x");
  EXPECT_EQ(fault_description({"a.cpp", 1, 2}, std::nullopt), "panicked at a.cpp:1:2");
  EXPECT_EQ(panic_dump_path(), dump());
}

TEST_F(PanicTest, RecordsAppendToTheFileAndGoToStandardError) {
  // Text from an earlier run must survive, which shows that the file is appended to and not
  // truncated.
  testing::put(dump(), "earlier run\n");
  ::chmod(dump().c_str(), 0600);
  const std::string err = write_two();
  EXPECT_EQ(slurp(dump()), "earlier run\n" + std::string(kRecordA) + std::string(kRecordB));
  EXPECT_EQ(err, std::string(kRecordA) + std::string(kRecordB));
}

TEST_F(PanicTest, NewFileIsPrivateAndAWideFileOfOursIsNarrowed) {
  write_two();
  struct stat st {};
  ASSERT_EQ(::stat(dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(dump().c_str(), 0644);
  write_two();
  ASSERT_EQ(::stat(dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Four records in all: narrowing the mode neither emptied the file nor stopped the second pair
  // from being written.
  EXPECT_EQ(slurp(dump()).size(), 2 * (kRecordA.size() + kRecordB.size()));
}

// Where the file part is refused or impossible, standard error still gets the whole record.
TEST_F(PanicTest, UnusableFileLeavesOnlyStandardError) {
  const std::string planted = (temp_ / "victim").string();
  testing::put(planted, "keep");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> check;
  };
  // Declared outside the table so that the changed user set by one case's arrange step lasts
  // through write_two until its check step resets it.
  std::optional<platform::ScopedEffectiveUser> other_user;
  const Case cases[] = {
      {"a symbolic link planted at the path is not followed",
       [&] { std::filesystem::create_symlink(planted, dump()); },
       [&] { EXPECT_EQ(slurp(planted), "keep"); }},
      {"a file owned by another account is not used",
       [&] {
         testing::put(dump(), "theirs");
         other_user.emplace(4242);
       },
       [&] {
         other_user.reset();
         EXPECT_EQ(slurp(dump()), "theirs");
       }},
      {"a folder at the path",
       [&] { std::filesystem::create_directory(dump()); },
       [] {}},
      {"a named pipe at the path does not hold the handler",
       [&] { ASSERT_EQ(::mkfifo(dump().c_str(), 0600), 0); },
       [] {}},
      {"a temporary folder that does not exist",
       [&] { ::setenv("TMPDIR", (temp_ / "missing").c_str(), 1); },
       [&] { ::setenv("TMPDIR", temp_.path().c_str(), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left at the path. For a symbolic link this removes the link
    // and not its target.
    std::filesystem::remove_all(dump());
    c.arrange();
    // The call must also return: opening a named pipe for writing normally blocks until a reader
    // appears.
    EXPECT_EQ(write_two(), std::string(kRecordA) + std::string(kRecordB));
    c.check();
  }
}

TEST_F(PanicTest, GuardedBodyRecordsTheEscapingException) {
  ::testing::internal::CaptureStderr();
  // An exception that escaped the thread's function would end the whole test process, so reaching
  // the join shows that run_guarded caught it.
  std::thread([] { run_guarded([] { throw std::runtime_error("warm-up broke"); }); }).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("=== PANIC DETECTED ===\npanicked at "), std::string::npos);
  // The line and column are left out because they move whenever this source is edited.
  EXPECT_NE(err.find("panic_test.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find(":\nwarm-up broke\n"), std::string::npos);
  EXPECT_EQ(slurp(dump()), err);
}

TEST_F(PanicTest, FatalFaultEndsTheProcessWithCode101) {
  // This style runs the test binary afresh for the child instead of relying on a bare fork, which
  // matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_fault("unable to create thread with 8MiB stack: boom"), ::testing::ExitedWithCode(101),
              "=== PANIC DETECTED ===\npanicked at .*panic_test.cpp:[0-9]+:[0-9]+:\nunable to create thread with "
              "8MiB stack: boom");
}

TEST_F(PanicTest, UncaughtExceptionInAnyThreadIsRecordedWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler is installed inside the statement, so only the child process gets it. A thrown
  // exception carries no source position, hence the unknown location with zeros.
  EXPECT_EXIT(
      {
        install_panic_handler();
        std::thread([] { throw std::runtime_error("lost in a worker"); }).join();
      },
      ::testing::ExitedWithCode(101), "=== PANIC DETECTED ===\npanicked at <unknown>:0:0:\nlost in a worker");
}

}  // namespace
}  // namespace kivo::app
