// Port reclamation: over a process table of the test's own (no real process is touched)
// which holders are killed and what is logged; the start-up budget; and once for real, a
// copy of a small listening program named like one of the system's services.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/port_holders.hpp"
#include "platform/process_kill.hpp"
#include "platform/self_process.hpp"
#include "startup/port_reclaim.hpp"
#include "support/test_support.hpp"

namespace kivo::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::TempFolder;

constexpr std::string_view kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string listening(std::uint16_t port, std::uint64_t inode) {
  return fmt::format("   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     port, inode);
}

// The startup module's lines, as "LEVEL message", in order; debug lines left out.
std::vector<std::string> startup_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    // Lines of other modules are dropped here, so the tests can compare the whole list exactly and
    // an unexpected extra line of this module makes them fail.
    if (line.target != "app_lib::startup" || line.level == log::Level::debug) continue;
    out.push_back(std::string(log::level_name(line.level)) + " " + line.message);
  }
  return out;
}

class ReclaimTest : public ::testing::Test {
 protected:
  // The IPv6 table holds just its heading, which reads as a table without sockets. The IPv4 table
  // is not created here: it appears with the first call of holder(), so a test that adds no holder
  // starts without a tcp file.
  ReclaimTest() : root_(temp_ / "proc") {
    fs::create_directories(root_ / "net");
    put(root_ / "net" / "tcp6", std::string(kHeading));
  }

  // A process holding a listening socket on `port`.
  void holder(std::uint32_t pid, std::uint16_t port, const std::string& exe, std::uint32_t uid) {
    // The inode is derived from the pid, so it differs between holders: pid 4242 gets 5242 both in
    // this row and in the fd link below. Rows pile up in tcp_ and the file is rewritten whole,
    // which keeps earlier holders listed.
    tcp_ += listening(port, 1000 + pid);
    put(root_ / "net" / "tcp", std::string(kHeading) + tcp_);
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir / "fd");
    // A symbolic link may point at a path that does not exist, so no program has to be installed,
    // and the target can carry the " (deleted)" ending that Linux adds once a running program's
    // file has been removed.
    fs::create_symlink(exe, dir / "exe");
    fs::create_symlink(fmt::format("socket:[{}]", 1000 + pid), dir / "fd" / "3");
    // The four numbers are the real, effective, saved and file-system user ids, here all the same.
    put(dir / "status", fmt::format("Name:\tx\nUid:\t{0}\t{0}\t{0}\t{0}\n", uid));
  }

  // Declaration order matters: root_ is computed from temp_, and proc_ takes root_, so the folder
  // must come first. Destruction runs the other way round, which ends the redirection before the
  // folder is removed.
  TempFolder temp_;
  fs::path root_;
  std::string tcp_;
  platform::ScopedProcRoot proc_{root_};
  // Holders count as belonging to this account when their status file gives uid 1000; the case
  // with uid 0 stands for another account.
  platform::ScopedEffectiveUser user_{1000};
  std::vector<std::uint32_t> killed_;
  // Takes the place of the real kill and answers with an errno value, 0 meaning success. The pid
  // is recorded before the answer is chosen, so the refused pid 4250 also shows up in killed_.
  platform::ScopedKillHook kill_{[this](std::uint32_t pid) {
    killed_.push_back(pid);
    return pid == 4250 ? EPERM : 0;
  }};
};

TEST_F(ReclaimTest, OnlyOwnProgramsOfThisAccountAreKilled) {
  struct Case {
    const char* exe;
    std::uint32_t uid;
    std::vector<std::uint32_t> killed;
    std::vector<std::string> lines;
  };
  const std::string eperm = platform::os_error_text(EPERM);
  // The accepted names match in any letter case and with a " (deleted)" ending, but otherwise
  // exactly: kivo_nllb2 and kivo_nllb.exe are treated as foreign. A matching name under another
  // uid is left alone too, with a warning in place of the info line.
  const Case cases[] = {
      {"/opt/kivo/kivo_nllb", 1000, {4242}, {"WARN [startup] Killing stale KIVO process PID 4242 on port 7780"}},
      {"/opt/kivo/KIVO_Whisper", 1000, {4242}, {"WARN [startup] Killing stale KIVO process PID 4242 on port 7780"}},
      {"/opt/kivo/kivo_inference_gpu (deleted)", 1000, {4242},
       {"WARN [startup] Killing stale KIVO process PID 4242 on port 7780"}},
      {"/opt/kivo/kivo-triage", 1000, {4242}, {"WARN [startup] Killing stale KIVO process PID 4242 on port 7780"}},
      {"/usr/bin/python3", 1000, {}, {"INFO [startup] Port 7780 held by non-KIVO PID 4242 \u2014 leaving it alone"}},
      {"/opt/kivo/kivo_nllb.exe", 1000, {},
       {"INFO [startup] Port 7780 held by non-KIVO PID 4242 \u2014 leaving it alone"}},
      {"/opt/kivo/kivo_nllb2", 1000, {}, {"INFO [startup] Port 7780 held by non-KIVO PID 4242 \u2014 leaving it alone"}},
      {"/opt/kivo/kivo_inference", 0, {},
       {"WARN [startup] Stale KIVO process PID 4242 on port 7780 belongs to another account \u2014 leaving it alone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    // Creating a symbolic link over an existing one throws, so the previous case's process folder
    // has to go before holder() makes it again. Clearing tcp_ keeps the table at one row.
    fs::remove_all(root_ / "4242");
    tcp_.clear();
    killed_.clear();
    holder(4242, 7780, c.exe, c.uid);
    log::Capture capture;
    EXPECT_EQ(reclaim_ports(std::vector<std::uint16_t>{7780}, std::chrono::steady_clock::now()),
              ReclaimOutcome::completed);
    EXPECT_EQ(killed_, c.killed);
    EXPECT_EQ(startup_lines(capture), c.lines);
  }
}

TEST_F(ReclaimTest, EveryPortInOrderOwnProcessSkippedFailedKillLogged) {
  // The test's own pid is listed as a holder of 7778 under a matching name. The expected lines
  // hold nothing for that port, so the own process is passed over silently, neither killed nor
  // reported.
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  // The holders are added out of port order, 8000 before 7783, while the expected lines have 7783
  // first. The result therefore follows the port list and not the order of the table.
  holder(4242, 7781, "/opt/kivo/kivo_nllb", 1000);
  holder(self, 7778, "/opt/kivo/kivo-triage", 1000);
  holder(4250, 8000, "/opt/kivo/kivo_inference", 1000);
  holder(4260, 7783, "/usr/bin/python3", 1000);
  // The decimal text of 17778 ends in 7778, so a comparison by text ending would catch this holder
  // by mistake.
  holder(4270, 17778, "/opt/kivo/kivo_whisper", 1000);  // not one of the ports
  log::Capture capture;
  EXPECT_EQ(reclaim_service_ports(std::chrono::steady_clock::now()), ReclaimOutcome::completed);
  EXPECT_EQ(killed_, (std::vector<std::uint32_t>{4242, 4250}));
  EXPECT_EQ(startup_lines(capture),
            (std::vector<std::string>{
                "WARN [startup] Killing stale KIVO process PID 4242 on port 7781",
                "INFO [startup] Port 7783 held by non-KIVO PID 4260 \u2014 leaving it alone",
                "WARN [startup] Killing stale KIVO process PID 4250 on port 8000",
                "WARN [startup] Could not kill PID 4250 on port 8000: " + platform::os_error_text(EPERM),
            }));
}

TEST_F(ReclaimTest, UnreadableSocketTablesSkipEachPort) {
  // No holder was added, so the tcp file does not exist either, and removing tcp6 leaves no table
  // to read. The outcome is still completed: the missing tables cost one warning per port and do
  // not stop the start-up.
  fs::remove(root_ / "net" / "tcp6");
  log::Capture capture;
  EXPECT_EQ(reclaim_service_ports(std::chrono::steady_clock::now()), ReclaimOutcome::completed);
  EXPECT_EQ(startup_lines(capture), (std::vector<std::string>{
                                        "WARN [startup] netstat unavailable, skipping port 7778 cleanup",
                                        "WARN [startup] netstat unavailable, skipping port 7779 cleanup",
                                        "WARN [startup] netstat unavailable, skipping port 7780 cleanup",
                                        "WARN [startup] netstat unavailable, skipping port 7781 cleanup",
                                        "WARN [startup] netstat unavailable, skipping port 7783 cleanup",
                                        "WARN [startup] netstat unavailable, skipping port 8000 cleanup",
                                    }));
}

TEST_F(ReclaimTest, PassedBudgetStopsAfterTheCurrentPort) {
  holder(4242, 7778, "/opt/kivo/kivo_nllb", 1000);
  holder(4243, 7779, "/opt/kivo/kivo_nllb", 1000);
  const auto now = std::chrono::steady_clock::now();
  // With the start moved 121 seconds back the budget is already spent, yet port 7778 is still
  // handled and pid 4242 killed. The check comes after a port's work, so 7779 and its holder are
  // not reached.
  EXPECT_EQ(reclaim_service_ports(now - 121s), ReclaimOutcome::budget_exhausted);
  EXPECT_EQ(killed_, (std::vector<std::uint32_t>{4242}));
  killed_.clear();
  const std::vector<std::uint16_t> last{8000};
  EXPECT_EQ(reclaim_ports(last, now - 121s), ReclaimOutcome::budget_exhausted) << "also after the last port";
  // A hundred seconds are still within the budget. The hook ends no process and the table is
  // unchanged, so 4242 is found a second time, now followed by 4243.
  EXPECT_EQ(reclaim_service_ports(now - 100s), ReclaimOutcome::completed);
  EXPECT_EQ(killed_, (std::vector<std::uint32_t>{4242, 4243}));
}

// The real process table and a real kill.
TEST(ReclaimRealProcessTest, CopyNamedLikeAServiceIsFoundAndKilled) {
  TempFolder temp;
  // The file name is what makes the program count as one of the services, so the helper is copied
  // under that name instead of being started from its own path.
  const fs::path copy = temp / "kivo_nllb";
  fs::copy_file(KIVO_LISTEN_HELPER_PATH, copy);
  fs::permissions(copy, fs::perms::owner_all);
  const pid_t pid = kivo::testing::spawn_program(copy, {}, {}, "/dev/null", temp / "out", temp / "err");
  ASSERT_GT(pid, 0);
  std::string out;
  // The newline shows that the whole number has arrived. Without waiting for it, a half-written
  // port could be read. The helper prints after its listen() has succeeded, so the port is already
  // held by then.
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] {
        out = kivo::testing::slurp(temp / "out");
        return out.find('\n') != std::string::npos;
      },
      10s));
  const auto port = static_cast<std::uint16_t>(std::stoul(out));
  log::Capture capture;
  EXPECT_EQ(reclaim_ports(std::vector<std::uint16_t>{port}, std::chrono::steady_clock::now()),
            ReclaimOutcome::completed);
  EXPECT_EQ(startup_lines(capture),
            (std::vector<std::string>{fmt::format("WARN [startup] Killing stale KIVO process PID {} on port {}", pid, port)}));
  int status = 0;
  // The helper is a child of this test and stays a zombie until it is waited for. WNOHANG keeps
  // the test from hanging in case the kill did not happen, since the helper itself pauses for
  // ever.
  bool reaped = kivo::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  // Ends and collects a helper that survived. This must come before the assertion, which leaves
  // the test on failure and would otherwise leave the process running.
  if (!reaped) ::kill(pid, SIGKILL), ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace kivo::startup
