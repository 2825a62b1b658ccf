// Child processes as the model supervision starts them: what the child inherits and what it
// does not, where its output goes (and how private those files are), how it ended, and that
// every child is reaped; ending this account's copies of a program by its file name, read
// from a process table the test lays out; a private file written in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/fault.hpp"
#include "platform/image_kill.hpp"
#include "platform/port_holders.hpp"
#include "platform/private_overwrite.hpp"
#include "platform/process_kill.hpp"
#include "platform/self_process.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;
using kivo::testing::wait_until;

void write_script(const fs::path& path, std::string_view text) {
  put(path, text);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

class ChildTest : public ::testing::Test {
 protected:
  ChildSpec spec(std::string_view script, std::vector<std::pair<std::string, std::string>> env = {}) {
    write_script(temp_ / "program", script);
    return {temp_ / "program", std::move(env), temp_ / "out.log", temp_ / "err.log"};
  }
  ExitStatus wait_for(ChildProcess& child) {
    std::optional<ExitStatus> status;
    EXPECT_TRUE(wait_until(
        [&] {
          status = child.try_wait().value();
          return status.has_value();
        },
        10s));
    return status.value_or(ExitStatus{});
  }
  TempFolder temp_;
};

TEST_F(ChildTest, TheChildGetsTheEnvironmentAndTheTwoFilesAndNothingElse) {
  // A descriptor of this process without close-on-exec must not reach the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(stray, 77), 0);
  kivo::testing::ScopedEnv env({{"KIVO_INHERITED", "yes"}, {"KIVO_PORT_TEST", "old"}});
  auto child = ChildProcess::spawn(spec(
      "#!/bin/sh\n"
      "echo \"inherited=$KIVO_INHERITED port=$KIVO_PORT_TEST tier=$KIVO_TIER_TEST\"\n"
      "read line; echo \"stdin=$?\"\n"
      "[ -e /proc/$$/fd/77 ] && echo leaked || echo \"no stray descriptor\"\n"
      "echo \"session leader: $(cut -d' ' -f6 /proc/$$/stat) of $$\" >&2\n"
      "exit 3\n",
      {{"KIVO_PORT_TEST", "8000"}, {"KIVO_TIER_TEST", "low"}}));
  ::close(77);
  ::close(stray);
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for(*child).text(), "exit code: 3");
  EXPECT_EQ(slurp(temp_ / "out.log"), "inherited=yes port=8000 tier=low\nstdin=1\nno stray descriptor\n");
  const std::string pid = std::to_string(child->pid());
  EXPECT_EQ(slurp(temp_ / "err.log"), "session leader: " + pid + " of " + pid + "\n");
  EXPECT_EQ(child->try_wait().value()->text(), "exit code: 3");  // the same answer again
}

TEST_F(ChildTest, OutputFilesArePrivateEmptiedAndNeverFollowedThroughALink) {
  put(temp_ / "out.log", "an earlier run's text about a patient\n");
  fs::permissions(temp_ / "out.log", fs::perms(0644), fs::perm_options::replace);
  put(temp_ / "elsewhere", "not ours to touch\n");
  fs::create_symlink(temp_ / "elsewhere", temp_ / "err.log");
  auto child = ChildProcess::spawn(spec("#!/bin/sh\necho out\necho err >&2\n"));
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for(*child).text(), "exit code: 0");
  EXPECT_EQ(slurp(temp_ / "out.log"), "out\n");
  EXPECT_EQ(mode_of(temp_ / "out.log"), 0600u);
  EXPECT_EQ(slurp(temp_ / "elsewhere"), "not ours to touch\n");  // the link was refused: /dev/null instead
  // A fresh file is private too.
  fs::remove(temp_ / "err.log");
  auto again = ChildProcess::spawn(spec("#!/bin/sh\necho err >&2\n"));
  ASSERT_TRUE(again);
  (void)wait_for(*again);
  EXPECT_EQ(mode_of(temp_ / "err.log"), 0600u);
  EXPECT_EQ(slurp(temp_ / "err.log"), "err\n");
}

TEST_F(ChildTest, AChildStartsWithNoSignalBlocked) {
  // This thread blocks SIGTERM, as the program's signal thread arrangement does.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  auto child = ChildProcess::spawn(spec("#!/bin/sh\nkill -TERM $$\nsleep 5\nexit 0\n"));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for(*child).text(), "signal: 15");
}

TEST_F(ChildTest, KillingWaitsAndADroppedChildIsStillReaped) {
  auto child = ChildProcess::spawn(spec("#!/bin/sh\nexec sleep 100000\n"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  const std::string proc = "/proc/" + std::to_string(child->pid());
  child->kill_and_wait();
  EXPECT_FALSE(fs::exists(proc));  // gone, not a zombie
  child->kill_and_wait();          // nothing left to do
  EXPECT_EQ(child->try_wait().value()->text(), "signal: 9");

  // Dropped while it runs: it ends on its own later and no zombie is left behind.
  std::string dropped;
  {
    auto short_lived = ChildProcess::spawn(spec("#!/bin/sh\nsleep 0.2\n"));
    ASSERT_TRUE(short_lived);
    dropped = "/proc/" + std::to_string(short_lived->pid());
  }
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dropped); }, 10s));
}

TEST_F(ChildTest, AProgramThatCannotStartIsTheSystemsError) {
  auto missing = ChildProcess::spawn({temp_ / "absent", {}, temp_ / "out.log", temp_ / "err.log"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  fs::remove(temp_ / "out.log");
  ScopedFault fault(fail_nth(Op::spawn, 1, EAGAIN));
  auto refused = ChildProcess::spawn(spec("#!/bin/sh\nexit 0\n"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EAGAIN);
  EXPECT_FALSE(fs::exists(temp_ / "out.log"));  // nothing was prepared
}

TEST_F(ChildTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    if (auto started = ChildProcess::spawn(spec("#!/bin/sh\nexec sleep 100000\n"))) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // Once the thread is wholly gone, a signal tied to it would have been sent.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter)); }, 10s));
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  child->kill_and_wait();
  EXPECT_EQ(child->try_wait().value()->text(), "signal: 9");
}

TEST_F(ChildTest, AChildOfAKilledParentIsKilledUnlessItWasStartedDetached) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const ChildSpec sleeper = spec("#!/bin/sh\nexec sleep 100000\n");
  struct Case {
    bool ends_with_parent;
    bool killed;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ChildSpec copy = sleeper;
      copy.ends_with_parent = c.ends_with_parent;
      pid_t grandchild = -1;
      std::thread([&] {
        if (auto child = ChildProcess::spawn(copy)) grandchild = static_cast<pid_t>(child->pid());
      }).join();
      (void)::write(ids[1], &grandchild, sizeof grandchild);
      for (;;) ::pause();
    }
    ::close(ids[1]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(ids[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(ids[0]);
    ASSERT_GT(grandchild, 0);
    ::kill(middle, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    if (c.killed) {
      // Orphaned to this test (the subreaper) and killed by the system: wait for it.
      ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(::waitpid(grandchild, &status, WNOHANG), 0);  // still running
      ::kill(grandchild, SIGKILL);
      ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ImageKillTest, OnlyThisAccountsProcessesOfExactlyThatProgramFile) {
  TempFolder temp;
  const fs::path proc = temp / "proc";
  const std::string uid = std::to_string(effective_user_id());
  auto process = [&](std::string pid, std::string exe, std::string owner, std::string cmdline = "") {
    fs::create_directories(proc / pid);
    if (!exe.empty()) fs::create_symlink(exe, proc / pid / "exe");
    put(proc / pid / "status", "Name:\tx\nUid:\t" + owner + "\t" + owner + "\t" + owner + "\t" + owner + "\n");
    put(proc / pid / "cmdline", cmdline);
  };
  process("101", "/opt/kivo/kivo_inference", uid);
  process("102", "/opt/kivo/kivo_inference (deleted)", uid);        // replaced on disk, still running
  process("103", "/opt/kivo/kivo_inference_gpu", uid);              // another program
  process("104", "/usr/bin/python3", uid, "kivo_inference\0--port\0"); // only its arguments match
  process("105", "/opt/kivo/kivo_inference", uid == "0" ? "1000" : "0");  // another account's
  process("106", "/opt/kivo/KIVO_INFERENCE", uid);                  // letter case differs
  process("107", "", uid);                                          // exe unreadable
  process(std::to_string(::getpid()), "/opt/kivo/kivo_inference", uid);  // this process itself
  fs::create_directories(proc / "self");
  fs::create_directories(proc / "net");

  std::vector<std::uint32_t> sent;
  ScopedProcRoot root(proc);
  ScopedKillHook hook([&](std::uint32_t pid) {
    sent.push_back(pid);
    return pid == 102 ? ESRCH : 0;  // gone meanwhile
  });
  EXPECT_EQ(kill_processes_by_image_name("kivo_inference"), 1u);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{101, 102}));
  EXPECT_EQ(kill_processes_by_image_name(""), 0u);
}

TEST(PrivateOverwriteTest, WritesInPlaceOnlyIntoAPrivateFileOfOurs) {
  TempFolder temp;
  const fs::path file = temp / "setting";
  ASSERT_TRUE(overwrite_private_file(file, "high"));
  EXPECT_EQ(slurp(file), "high");
  EXPECT_EQ(mode_of(file), 0600u);

  fs::permissions(file, fs::perms(0664), fs::perm_options::replace);
  ASSERT_TRUE(overwrite_private_file(file, "low"));
  EXPECT_EQ(slurp(file), "low");  // emptied first: no tail of the longer word
  EXPECT_EQ(mode_of(file), 0600u);

  put(temp / "target", "keep");
  fs::create_symlink(temp / "target", temp / "link");
  EXPECT_EQ(overwrite_private_file(temp / "link", "x").error().code, ELOOP);
  EXPECT_EQ(slurp(temp / "target"), "keep");

  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(overwrite_private_file(temp / "fifo", "x").error().code, ENXIO);  // no wait for a reader

  {
    ScopedEffectiveUser stranger(effective_user_id() + 1);
    EXPECT_EQ(overwrite_private_file(file, "high").error().code, EPERM);
  }
  EXPECT_EQ(slurp(file), "low");

  ScopedFault fault(fail_nth(Op::write, 1, EIO));
  EXPECT_EQ(overwrite_private_file(file, "high").error().code, EIO);
}

}  // namespace
}  // namespace kivo::platform
