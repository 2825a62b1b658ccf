// The real kivo_setup carrying the five programs (kivo_setup_e2e) under a desktop-like test
// root: a normal install starts the real kivo-triage headless (no display) as alice, which makes
// its data folder; the uninstall then stops it, removes what it made and leaves the root as it
// was but for what an uninstall keeps.
#include <chrono>

#include <gtest/gtest.h>

#include "support/setup_support.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::run_under_setup_root;
using kivo::testing::slurp;
using kivo::testing::unstamped;

struct EndToEnd : ::testing::Test, kivo::testing::DesktopSetupRoot {};

TEST_F(EndToEnd, InstallRunsTheDesktopProgramAsAliceAndUninstallLeavesNothing) {
  const std::set<std::string> before = listing();
  auto installed = run_under_setup_root(KIVO_SETUP_E2E_PATH, {}, env());
  ASSERT_EQ(installed.exit_code, 0) << installed.err << slurp(root.log_path());
  const std::string durable = unstamped(durable_log());
  const std::string launched = "[INFO] Launched " + r + "/opt/kivo/kivo-triage pid=";
  const auto at = durable.find(launched);
  ASSERT_NE(at, std::string::npos) << durable;
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(durable.substr(at + launched.size())));

  // kivo-triage, headless, keeps its records in alice's data folder and runs as her.
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] { return slurp(data / "KIVO_install.log").find("[APP] event=session_start") != std::string::npos; }, 60s))
      << slurp(data / "KIVO_install.log");
  ASSERT_TRUE(running(pid));
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const std::string id = std::to_string(alice);
  EXPECT_NE(status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;

  auto removed = run_under_setup_root(KIVO_SETUP_E2E_PATH, {"--uninstall", "/S"}, env());
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  const std::string lines = unstamped(slurp(root.log_path()));
  EXPECT_NE(lines.find("[INFO] Stop kivo-triage: exit code: 0\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[INFO] Removed account-scoped patient data: " + data.string() + "\n"), std::string::npos);
  EXPECT_TRUE(lines.ends_with("[INFO] ===== KIVO Uninstaller finished =====\n")) << lines;
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !running(pid); }, 10s));
  // The removal starts once the uninstaller has ended and takes as long as the machine needs.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return !fs::exists(root / "opt/kivo"); }, 120s));

  std::set<std::string> expected = before;
  expected.merge(kept_by_uninstall());
  // Its models folder goes with its records, and the log says which way it went.
  const std::string models = home.string() + "/.local/share/Velmora Labs/KIVO/models\n";
  EXPECT_TRUE(lines.find("[INFO] Removed downloaded models: " + models) != std::string::npos ||
              lines.find("[INFO] Downloaded models not found: " + models) != std::string::npos)
      << lines;
  EXPECT_FALSE(fs::exists(home / ".local/share/Velmora Labs/KIVO/models"));
  std::set<std::string> after = listing();
  // A cache kivo-triage's window may have made stays; nothing else may.
  for (auto it = after.begin(); it != after.end();) {
    it = it->starts_with("home/alice/.cache") && !expected.count(*it) ? after.erase(it) : std::next(it);
  }
  EXPECT_EQ(after, expected);
}

}  // namespace
}  // namespace kivo::installer
