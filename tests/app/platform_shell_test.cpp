// The platform pieces of the desktop shell: the display check and the sandbox decision.
#include <gtest/gtest.h>

#include "platform/self_process.hpp"
#include "platform/webview/webview_env.hpp"
#include "shell_test_env.hpp"

namespace kivo::platform {
namespace {

using app::testing::ScopedEnv;

// Checks the display test and the sandbox decision by setting environment variables for one scope
// and reading the answer or the changed variables. A display counts as present when at least one
// of its two variables is set and not empty. settle_webview_sandbox edits the environment in
// place: for root it sets the switch that disables the sandbox, and for another user it removes
// that switch and filters the flags as without_no_sandbox does.
TEST(WebviewEnvTest, DisplayIsThereWhenEitherVariableHasAValue) {
  struct Case {
    std::optional<std::string> x11;
    std::optional<std::string> wayland;
    bool available;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"", "", false},          {":0", std::nullopt, true},
      {std::nullopt, "wayland-0", true},   {"", "wayland-0", true},  {":99", "", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"DISPLAY", c.x11}, {"WAYLAND_DISPLAY", c.wayland}});
    EXPECT_EQ(display_available(), c.available) << c.x11.value_or("<unset>") << " " << c.wayland.value_or("<unset>");
  }
}

TEST(WebviewEnvTest, NoSandboxWordIsDropped) {
  EXPECT_EQ(without_no_sandbox("--no-sandbox"), "");
  // The text is split at white space and joined again with single spaces, so the double space
  // disappears too.
  EXPECT_EQ(without_no_sandbox("--a  --no-sandbox --b"), "--a --b");
  // The whole name before any equals sign must match: the form with a value goes, the longer name
  // stays.
  EXPECT_EQ(without_no_sandbox("--no-sandboxes --no-sandbox=1"), "--no-sandboxes");
  EXPECT_EQ(without_no_sandbox("-no-sandbox\t--x\n--disable-setuid-sandbox --disable-seccomp-filter-sandbox=1"),
            "--x");
  EXPECT_EQ(without_no_sandbox("no-sandbox ---no-sandbox"), "no-sandbox ---no-sandbox");
}

TEST(WebviewEnvTest, SandboxIsSwitchedOffForRootOnly) {
  {
    ScopedEnv env({{"QTWEBENGINE_DISABLE_SANDBOX", std::nullopt}, {"QTWEBENGINE_CHROMIUM_FLAGS", "--x"}});
    ScopedEffectiveUser root(0);
    EXPECT_TRUE(settle_webview_sandbox());
    EXPECT_STREQ(std::getenv("QTWEBENGINE_DISABLE_SANDBOX"), "1");
  }
  {
    ScopedEnv env({{"QTWEBENGINE_DISABLE_SANDBOX", "1"}, {"QTWEBENGINE_CHROMIUM_FLAGS", "--a --no-sandbox"}});
    ScopedEffectiveUser user(1000);
    EXPECT_FALSE(settle_webview_sandbox());
    EXPECT_EQ(std::getenv("QTWEBENGINE_DISABLE_SANDBOX"), nullptr) << "an inherited switch is not honoured";
    EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--a");
  }
  {
    // Set even when absent, so the engine does not take switches from the command line.
    ScopedEnv env({{"QTWEBENGINE_CHROMIUM_FLAGS", std::nullopt}});
    ScopedEffectiveUser user(1000);
    EXPECT_FALSE(settle_webview_sandbox());
    // EXPECT_STREQ tells an empty string from a null pointer, so this fails if the variable is
    // left unset.
    EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "");
  }
}

}  // namespace
}  // namespace kivo::platform
