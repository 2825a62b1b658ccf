// kivo-triage started as a shell user would, without a display, on a fresh data folder: the
// background start-up publishes its phases in order and ends waiting for the onboarding.
// Binds the system's fixed ports, so it runs under the kivo_ports lock.
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "app/shell_test_env.hpp"

namespace kivo::startup {
namespace {

using namespace std::chrono_literals;
using app::testing::Child;
using kivo::testing::slurp;
using kivo::testing::TempFolder;
using kivo::testing::wait_until;

const std::filesystem::path kTriage = KIVO_TRIAGE_PATH;

std::vector<std::string> phases(const std::string& log) {
  std::vector<std::string> out;
  const std::regex phase("phase=([a-z_]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), phase); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

TEST(StartupProcessTest, FreshDataFolderEndsAwaitingOnboarding) {
  TempFolder temp;
  const auto log_file = temp / "data" / "KIVO_install.log";
  Child triage(kTriage, {},
               {{"KIVO_DATA_DIR", (temp / "data").string()},
                {"KIVO_MODELS_DIR", (temp / "models").string()},
                {"XDG_DATA_HOME", (temp / "share").string()},
                {"LOCALAPPDATA", std::nullopt},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"TMPDIR", temp.path().string()}},
               temp.path());
  const bool ended = wait_until(
      [&] {
        const std::string log = slurp(log_file);
        return log.find("phase=awaiting_onboarding") != std::string::npos ||
               log.find("phase=failed") != std::string::npos;
      },
      30s);
  triage.signal(SIGTERM);
  EXPECT_EQ(triage.wait_exit(30s), 0) << triage.err();
  ASSERT_TRUE(ended) << slurp(log_file) << triage.out();
  EXPECT_EQ(phases(slurp(log_file)),
            (std::vector<std::string>{"private_storage", "identity", "receipt", "certificates", "ports", "services",
                                      "core_ready", "awaiting_onboarding"}))
      << slurp(log_file) << triage.out();
}

}  // namespace
}  // namespace kivo::startup
