// trigger_uninstall starts the installation's uninstall entry detached and waits for nothing;
// the started program is reaped once it ends, and a failed start is only a log line.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "commands/distribution/distribution_commands.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "support/test_support.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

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

TEST(TriggerUninstall, StartsTheUninstallEntryDetachedAndReapsIt) {
  TempFolder install;
  const fs::path marker = install / "ran";
  put(install / "kivo_setup", "#!/bin/sh\necho \"$# $*\" > '" + marker.string() + ".tmp'\nmv '" + marker.string() +
                                  ".tmp' '" + marker.string() + "'\n");
  fs::permissions(install / "kivo_setup", fs::perms::owner_all);
  log::Capture logs;
  trigger_uninstall_from(install.path());
  EXPECT_TRUE(logs.contains(log::Level::info, "Triggering uninstallation via ms-settings:appsfeatures"));
  ASSERT_TRUE(kivo::testing::wait_until([&] { return fs::exists(marker); }, 10s));
  EXPECT_EQ(slurp(marker), "1 --uninstall\n");
  EXPECT_TRUE(kivo::testing::wait_until([] { return zombie_children() == 0; }, 10s));
}

TEST(TriggerUninstall, AFailedStartIsIgnored) {
  struct Case {
    std::string name;
    bool fault;
  };
  for (const Case& c : std::vector<Case>{{"no uninstaller there", false}, {"the start fails", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder install;
    if (c.fault) {
      put(install / "kivo_setup", "#!/bin/sh\ntouch '" + (install / "ran").string() + "'\n");
      fs::permissions(install / "kivo_setup", fs::perms::owner_all);
    }
    platform::ScopedFault fault(platform::fail_nth(platform::Op::spawn, 1, EAGAIN));
    log::Capture logs;
    trigger_uninstall_from(install.path());
    EXPECT_TRUE(logs.contains(log::Level::info, "Triggering uninstallation via ms-settings:appsfeatures"));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(install / "ran"));
  }
}

}  // namespace
}  // namespace kivo::distribution
