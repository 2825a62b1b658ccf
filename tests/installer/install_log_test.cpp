// The install log: its line format with its own UTC calendar, the temporary file in a shared
// folder, and the switch to the durable copy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installer/install_log.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/self_process.hpp"
#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

// Follows an install log line from its time stamp to the file it ends up in. The first tests turn
// clock times into 100 ns counts and those counts into stamped lines. The rest use real files:
// open_install_log starts the temporary log, and attach_durable_log appends that log's lines to
// the durable one and sends later lines there. The log's enabled flag and path show where a line
// goes, and a log that can't be used is switched off instead of failing the run.
TEST(InstallLogLine, KeepsItsOwnCalendar) {
  struct Case {
    // Counts 100 ns steps; 116444736000000000 is the start of 1970.
    std::uint64_t file_time;
    std::string stamp;
  };
  // Pairs one second apart check leap days: 2000 and 2024 have a 29 February, 2100 has none.
  // Counts before 1970 are shown as its first second, and fractions are dropped, so ...6009999999
  // is still 00:00:00. The last entry is the largest 64-bit count.
  const std::vector<Case> cases = {
      {133537247990000000, "2024-02-29 23:59:59"},   {133537248000000000, "2024-03-01 00:00:00"},
      {157520159990000000, "2100-02-28 23:59:59"},   {157520160000000000, "2100-03-01 00:00:00"},
      {116444735999999999, "1970-01-01 00:00:00"},   {0, "1970-01-01 00:00:00"},
      {116444736000000000, "1970-01-01 00:00:00"},   {116444736009999999, "1970-01-01 00:00:00"},
      {116444736010000000, "1970-01-01 00:00:01"},   {126227808000000000, "2001-01-01 00:00:00"},
      {125911583990000000, "1999-12-31 23:59:59"},   {125962992000000000, "2000-02-29 12:00:00"},
      {134168223090000000, "2026-03-01 07:05:09"},   {134106624000000000, "2025-12-20 00:00:00"},   {18446744073709551615u, "60056-05-28 05:36:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_time);
    EXPECT_EQ(install_log_line(c.file_time, "INFO", "x"), "[" + c.stamp + "] [INFO] x\n");
  }
  // A line break in the message is kept as it is, so one entry can span two lines and the second
  // has no stamp.
  EXPECT_EQ(install_log_line(133537248000000000, "ERROR", "two\nlines"), "[2024-03-01 00:00:00] [ERROR] two\nlines\n");
}

TEST(InstallLogLine, FileTimeOfTheClock) {
  using namespace std::chrono;
  // 1709251199 seconds are 17092511990000000 steps; adding 116444736000000000 gives the expected
  // count.
  EXPECT_EQ(file_time_of(platform::SystemTime(seconds(1709251199))), 133537247990000000u);
  // The last 89 ns do not fill a step and are dropped.
  EXPECT_EQ(file_time_of(platform::SystemTime(nanoseconds(1709251199123456789))), 133537247991234567u);
  // The conversion does go below 1970; it is the line format that holds such times at 1970.
  EXPECT_EQ(file_time_of(platform::SystemTime(seconds(-1))), 116444735990000000u);
  // The earliest time the clock can hold (in 1677), rounded down to the 100 ns before it.
  EXPECT_EQ(file_time_of(platform::SystemTime::min()), 24211015631452241u);
}

// Gives the tests an owner-only log folder, which open_install_log accepts, and a clock that
// stands still at 2024-02-29 23:59:59, so whole files can be compared as text.
struct InstallLogFile : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  fs::path temp_log = root.log_folder() / "KIVO_Fieldkit_install.log";
  fs::path durable = root.log_folder() / "KIVO_Fieldkit_lifecycle.log";
  InstallLogFile() { fs::create_directories(root.log_folder()); fs::permissions(root.log_folder(), fs::perms::owner_all); }
  platform::ScopedClock clock{[] { return platform::SystemTime(std::chrono::seconds(1709251199)); }};
};

// A failed write loses its own line and nothing more.
TEST_F(InstallLogFile, TheTemporaryLogIsEmptiedAndWrittenLineByLine) {
  put(temp_log, "an earlier run\n");
  InstallLog log = open_install_log();
  ASSERT_TRUE(log.enabled);
  EXPECT_EQ(log.path, temp_log);
  EXPECT_EQ(slurp(temp_log), "");
  log_info(log, "one");
  {
    // Only the first write in this scope fails: "lost" is dropped, while "three" is written
    // through the same log.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::write, 1, ENOSPC));
    log_warn(log, "lost");
    log_error(log, "three");
  }
  EXPECT_TRUE(log.enabled);
  EXPECT_EQ(slurp(temp_log), "[2024-02-29 23:59:59] [INFO] one\n[2024-02-29 23:59:59] [ERROR] three\n");
  // Removed first, so that the mode checked below is the one given to a newly made file and not
  // one kept from before.
  fs::remove(temp_log);
  InstallLog fresh = open_install_log();
  EXPECT_EQ(mode_of(temp_log), 0600u);
}

TEST_F(InstallLogFile, TheLogFolderIsMadeRootsAloneAndUsedOnlySo) {
  fs::remove_all(root / "var");
  InstallLog log = open_install_log();
  ASSERT_TRUE(log.enabled);
  EXPECT_EQ(mode_of(root.log_folder()), 0700u);

  // A folder others may write, or another account's: they could have taken the names first.
  fs::permissions(root.log_folder(), fs::perms::all);
  // An unsuitable folder is not repaired; the log is just switched off.
  EXPECT_FALSE(open_install_log().enabled);
  fs::permissions(root.log_folder(), fs::perms::owner_all);
  {
    // Pretends to be a different user, which makes the unchanged folder look like somebody else's.
    platform::ScopedEffectiveUser other(platform::effective_user_id() + 1);
    EXPECT_FALSE(open_install_log().enabled);
  }
  fs::remove_all(root.log_folder());
  fs::create_directories(root / "elsewhere");
  fs::permissions(root / "elsewhere", fs::perms::owner_all);
  // The target would pass as a log folder itself, so the refusal is due to the link. The target
  // staying empty shows that nothing was made through it.
  fs::create_directory_symlink(root / "elsewhere", root.log_folder());
  EXPECT_FALSE(open_install_log().enabled);
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// Each round plants something at the temporary log's name. Opening must refuse it without emptying
// the file behind it, and without hanging on a pipe that has no reader.
TEST_F(InstallLogFile, APlantedFileDisablesTheLogAndIsLeftAsItIs) {
  const fs::path victim = root / "victim";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(victim, temp_log); }},
      {"a second name", [&] { fs::create_hard_link(victim, temp_log); }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(temp_log.c_str(), 0666), 0); }},
      {"a folder", [&] { fs::create_directory(temp_log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew each round, so damage in one case can't show up in the next.
    put(victim, "keep me");
    c.plant();
    InstallLog log = open_install_log();
    EXPECT_FALSE(log.enabled);
    // Logging to a switched-off log must do nothing, so callers need no check of their own.
    log_info(log, "nothing");
    EXPECT_EQ(slurp(victim), "keep me");
    // Takes away the planted entry, not what a link points to, and frees the name for the next
    // case.
    fs::remove(temp_log);
  }
  // Another account's file: the installer runs as root, the file is "someone else's".
  put(temp_log, "theirs");
  platform::ScopedEffectiveUser other(platform::effective_user_id() + 1);
  InstallLog log = open_install_log();
  EXPECT_FALSE(log.enabled);
  EXPECT_EQ(slurp(temp_log), "theirs");
}

TEST_F(InstallLogFile, TheDurableLogTakesThisRunsLinesAndKeepsEarlierRuns) {
  put(durable, "[2024-01-01 00:00:00] [INFO] first run\n");
  InstallLog log = open_install_log();
  log_info(log, "before");
  // Appends the temporary log's "before" after the first run's line, then moves the path, which is
  // why "after" is missing from the temporary log.
  attach_durable_log(log);
  EXPECT_TRUE(log.enabled);
  EXPECT_EQ(log.path, durable);
  log_info(log, "after");
  EXPECT_EQ(slurp(durable),
            "[2024-01-01 00:00:00] [INFO] first run\n[2024-02-29 23:59:59] [INFO] before\n"
            "[2024-02-29 23:59:59] [INFO] after\n");
  EXPECT_EQ(slurp(temp_log), "[2024-02-29 23:59:59] [INFO] before\n");
  fs::remove(durable);
  InstallLog again = open_install_log();
  attach_durable_log(again);
  EXPECT_EQ(mode_of(durable), 0600u);
}

// The failed switch is itself logged as a warning in the temporary log, which stays in use for the
// lines that follow.
TEST_F(InstallLogFile, ADurableLogThatCannotBeUsedKeepsTheTemporaryOne) {
  // A link found at the name is refused, never written through.
  fs::create_symlink(root / "victim", durable);
  InstallLog log = open_install_log();
  log_info(log, "before");
  attach_durable_log(log);
  EXPECT_EQ(log.path, temp_log);
  log_info(log, "after");
  EXPECT_EQ(slurp(temp_log), "[2024-02-29 23:59:59] [INFO] before\n[2024-02-29 23:59:59] [WARN] Could not attach durable "
                             "install log " + durable.string() + ": Too many levels of symbolic links (os error 40)\n"
                             "[2024-02-29 23:59:59] [INFO] after\n");
  EXPECT_FALSE(fs::exists(root / "victim"));
}

TEST_F(InstallLogFile, WithoutATemporaryLogEverythingGoesToTheDurableOneOnceAttached) {
  InstallLog log;
  {
    // Only the first create fails, and only in this scope, so attaching below can make the durable
    // file.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::create, 1, EACCES));
    log = open_install_log();
  }
  EXPECT_FALSE(log.enabled);
  log_info(log, "lost");
  attach_durable_log(log);
  EXPECT_TRUE(log.enabled);
  log_info(log, "kept");
  // "lost" was not held back for later: lines logged while the log is off are gone.
  EXPECT_EQ(slurp(durable), "[2024-02-29 23:59:59] [INFO] kept\n");
  // An unreadable temporary log gives a durable log without this run's earlier lines.
  fs::remove(durable);
  InstallLog second = open_install_log();
  log_info(second, "unread");
  {
    // Breaks the read of the temporary log during attaching. The copy is given up but the switch
    // still happens, so "unread" is missing and "kept" arrives.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::read, 1, EIO));
    attach_durable_log(second);
  }
  log_info(second, "kept");
  EXPECT_EQ(slurp(durable), "[2024-02-29 23:59:59] [INFO] kept\n");
}

}  // namespace
}  // namespace kivo::installer
