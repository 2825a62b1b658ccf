// trigger_uninstall runs the registered uninstall command through pkexec detached and waits
// for nothing; the started program is reaped once it ends, and a failed start is only a log
// line. The key store and pkexec are a test root's.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "commands/distribution/distribution_commands.hpp"
#include "platform/fault.hpp"
#include "platform/key_store.hpp"
#include "platform/log.hpp"
#include "support/setup_support.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::slurp;

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KIVO Fieldkit";

struct TriggerUninstall : ::testing::Test {
  kivo::testing::TestSetupRoot root;
  kivo::testing::ScopedEnv env{root.env()};
  fs::path record = root / "pkexec.args";

  void register_command(const std::string& line) {
    auto key = platform::create_registry_key(platform::Hive::local_machine, kUninstallKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set("UninstallString", line));
  }
};

TEST_F(TriggerUninstall, RunsTheRegisteredCommandThroughPkexecDetachedAndReapsIt) {
  root.recorder("/usr/bin/pkexec", record);
  const std::string folder = (root / "opt/kivo").string();
  register_command("\"" + folder + "/uninstall\" --uninstall");
  log::Capture logs;
  trigger_uninstall();
  EXPECT_TRUE(logs.contains(log::Level::info, "Triggering uninstallation via ms-settings:appsfeatures"));
  ASSERT_TRUE(kivo::testing::wait_until([&] { return fs::exists(record); }, 10s));
  // The uninstaller itself, given the session's display for its boxes as an argument; the test
  // root stays behind.
  EXPECT_EQ(slurp(record), folder + "/uninstall\n--kivo-session=DISPLAY=:7\n--uninstall\n");
  EXPECT_TRUE(kivo::testing::wait_until([] { return zombie_children() == 0; }, 10s));
}

TEST_F(TriggerUninstall, NothingRunsWithoutARegisteredCommand) {
  root.recorder("/usr/bin/pkexec", record);
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"no uninstall entry", [] {}},
      {"an empty command", [&] { register_command(""); }},
      {"a command of spaces", [&] { register_command("   "); }},
      {"the start fails", [&] { register_command("/opt/kivo/uninstall --uninstall"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    platform::ScopedFault fault(platform::fail_nth(platform::Op::spawn, 1, EAGAIN));
    log::Capture logs;
    trigger_uninstall();
    EXPECT_TRUE(logs.contains(log::Level::info, "Triggering uninstallation via ms-settings:appsfeatures"));
    EXPECT_TRUE(logs.contains(log::Level::debug, "The uninstaller could not be started: "));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(record));
  }
}

}  // namespace
}  // namespace kivo::distribution
