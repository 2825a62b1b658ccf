// The onboarding marker and flag: which codes are stored, what the status reports before and
// after the start-up read the marker, and how failed writes and removals leave things.
#include "commands/setup/onboarding.hpp"

#include <cerrno>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "setup_test_env.hpp"

namespace kivo::setup {
namespace {

using namespace testing;

std::string compact(const Result<json::Value>& result) {
  return result ? json::write_compact(*result) : "error: " + result.error();
}

class Onboarding : public SetupTest {
 protected:
  fs::path marker() const { return data() / ".onboarding_complete"; }
};

TEST_F(Onboarding, CompleteStoresTheCodeOrEnglish) {
  const struct {
    std::optional<std::string> language;
    const char* marker;
  } cases[] = {
      {"pt-BR", R"({"language":"pt-BR","version":1})"},
      {"pt_BR", R"({"language":"en","version":1})"},
      {"abcdefghijklmnop", R"({"language":"abcdefghijklmnop","version":1})"},  // 16 bytes
      {"abcdefghijklmnopq", R"({"language":"en","version":1})"},               // 17 bytes
      {"", R"({"language":"","version":1})"},
      {std::nullopt, R"({"language":"en","version":1})"},
      {"fr FR", R"({"language":"en","version":1})"},
      {"d\xC3\xA9", R"({"language":"en","version":1})"},
      {"zh-Hant-2", R"({"language":"zh-Hant-2","version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("(absent)"));
    ONBOARDING_COMPLETE.store(false);
    EXPECT_EQ(compact(onboarding_complete(c.language)), R"({"status":"complete"})");
    EXPECT_EQ(slurp(marker()), c.marker);
    EXPECT_TRUE(ONBOARDING_COMPLETE.load());
  }
}

TEST_F(Onboarding, CompletePublishesReadyAndLogs) {
  log::Capture capture;
  ASSERT_TRUE(onboarding_complete(std::string("de")));
  const startup::StartupStatus status = startup::startup_status();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.detail, "KIVO startup and onboarding are complete");
  EXPECT_TRUE(status.core_ready);
  EXPECT_TRUE(status.accepting_onboarding);
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(status.warnings.empty());
  EXPECT_TRUE(capture.contains(log::Level::info, "[onboarding] Onboarding completed \xE2\x80\x94 marker written"));
}

TEST_F(Onboarding, AFailedMarkerWriteChangesNothing) {
  const startup::StartupStatus before = startup::startup_status();
  {
    platform::ScopedFault fault(platform::fail_nth(platform::Op::create, 1, ENOSPC));
    const auto result = onboarding_complete(std::string("pt-BR"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::regex_match(
        result.error(), std::regex("Could not write onboarding marker: Failed to create .*/\\.\\.onboarding_complete\\."
                                   "[0-9a-f-]{36}\\.tmp: No space left on device \\(os error 28\\)")))
        << result.error();
  }
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(ONBOARDING_COMPLETE.load());
  EXPECT_EQ(startup::startup_status(), before);
}

TEST_F(Onboarding, TheFlagComesFromTheMarkerOnlyAtTheReceiptStep) {
  put(marker(), R"({"language":"pt-BR","version":1})");
  EXPECT_EQ(json::write_compact(onboarding_status()), R"({"complete":false,"language":"pt-BR"})");
  log::Capture capture;
  load_onboarding_receipt();
  EXPECT_TRUE(capture.contains(log::Level::info, "[onboarding] Marker found \xE2\x80\x94 onboarding previously completed"));
  EXPECT_EQ(json::write_compact(onboarding_status()), R"({"complete":true,"language":"pt-BR"})");
  // The file is gone now, the flag stays for this launch.
  fs::remove(marker());
  EXPECT_EQ(json::write_compact(onboarding_status()), R"({"complete":true,"language":"en"})");
}

TEST_F(Onboarding, NoMarkerLeavesTheFlagAsItIs) {
  log::Capture capture;
  load_onboarding_receipt();
  EXPECT_FALSE(ONBOARDING_COMPLETE.load());
  EXPECT_TRUE(
      capture.contains(log::Level::info, "[onboarding] No marker \xE2\x80\x94 waiting for user to complete onboarding"));
  ONBOARDING_COMPLETE.store(true);
  load_onboarding_receipt();
  EXPECT_TRUE(ONBOARDING_COMPLETE.load());
}

TEST_F(Onboarding, StatusReadsTheLanguageOrFallsBackToEnglish) {
  const struct {
    const char* what;
    std::optional<std::string> marker;  // nullopt: no file
    const char* language;
  } cases[] = {
      {"no marker", std::nullopt, "en"},
      {"an empty file", "", "en"},
      {"not JSON", "done", "en"},
      {"a number as language", R"({"language":5,"version":1})", "en"},
      {"no language key", R"({"version":1})", "en"},
      {"an array", R"(["pt-BR"])", "en"},
      {"a language the command would refuse", R"({"language":"pt_BR"})", "pt_BR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(marker());
    if (c.marker) put(marker(), *c.marker);
    EXPECT_EQ(json::write_compact(onboarding_status()),
              std::string(R"({"complete":false,"language":")") + c.language + "\"}");
  }
}

TEST_F(Onboarding, ResetClearsTheFlagAndTheMarker) {
  ASSERT_TRUE(onboarding_complete(std::string("pt-BR")));
  log::Capture capture;
  EXPECT_EQ(compact(reset_onboarding()), R"({"status":"reset"})");
  EXPECT_FALSE(ONBOARDING_COMPLETE.load());
  EXPECT_FALSE(fs::exists(marker()));
  // Without a marker it still answers and logs.
  EXPECT_EQ(compact(reset_onboarding()), R"({"status":"reset"})");
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const log::Captured& line) {
                            return line.message == "[onboarding] Onboarding reset \xE2\x80\x94 marker removed";
                          }),
            2);
  // Reset does not move the start-up phase back.
  EXPECT_EQ(startup::startup_status().phase, "ready");
}

TEST_F(Onboarding, AFailedRemovalKeepsTheFileButClearsTheFlag) {
  ASSERT_TRUE(onboarding_complete(std::string("pt-BR")));
  platform::ScopedFault fault(platform::fail_nth(platform::Op::remove, 1, EBUSY));
  EXPECT_EQ(compact(reset_onboarding()),
            "error: Could not remove onboarding marker: Device or resource busy (os error 16)");
  EXPECT_FALSE(ONBOARDING_COMPLETE.load());
  EXPECT_EQ(slurp(marker()), R"({"language":"pt-BR","version":1})");
}

}  // namespace
}  // namespace kivo::setup
