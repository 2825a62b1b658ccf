// Environment, program path, random bytes, clock and error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fault.hpp"
#include "platform/os_error.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "support/test_support.hpp"

namespace kivo::platform {
namespace {

// One variable set (or unset, with nullptr) for a block of a test.
kivo::testing::EnvChanges change(const char* name, const char* value) {
  return {{name, value ? std::optional<std::string>(value) : std::nullopt}};
}

TEST(Env, PresenceAndUtf8AreToldApart) {
  {
    kivo::testing::ScopedEnv e(change("KIVO_TEST_VAR", nullptr));
    EXPECT_FALSE(read_env("KIVO_TEST_VAR").present);
    EXPECT_FALSE(env_text("KIVO_TEST_VAR"));
  }
  {
    kivo::testing::ScopedEnv e(change("KIVO_TEST_VAR", ""));
    EXPECT_TRUE(read_env("KIVO_TEST_VAR").present);
    EXPECT_EQ(env_text("KIVO_TEST_VAR"), "");
  }
  {
    kivo::testing::ScopedEnv e(change("KIVO_TEST_VAR", " caf\xc3\xa9 "));
    EXPECT_EQ(env_text("KIVO_TEST_VAR"), " caf\xc3\xa9 ");
  }
  {
    kivo::testing::ScopedEnv e(change("KIVO_TEST_VAR", "bad\xff"));
    auto var = read_env("KIVO_TEST_VAR");
    EXPECT_TRUE(var.present);
    EXPECT_FALSE(var.valid_utf8);
    EXPECT_FALSE(env_text("KIVO_TEST_VAR"));
  }
}

TEST(Env, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x9a\x91", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(ProcessInfo, ExePathAndItsFault) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "kivo_platform_tests");
  ScopedFault fault(fail_nth(Op::exe_path, 1, EACCES));
  EXPECT_EQ(current_exe_path().error().code, EACCES);
}

TEST(ProcessInfo, TempDirFollowsTmpdir) {
  {
    kivo::testing::ScopedEnv e(change("TMPDIR", "/var/tmp/x"));
    EXPECT_EQ(temp_dir(), "/var/tmp/x");
  }
  {
    kivo::testing::ScopedEnv e(change("TMPDIR", ""));
    EXPECT_EQ(temp_dir(), "/tmp");
  }
  {
    kivo::testing::ScopedEnv e(change("TMPDIR", nullptr));
    EXPECT_EQ(temp_dir(), "/tmp");
  }
}

TEST(Random, UuidsAreVersion4AndDistinct) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_uuid_v4().value();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, FailureIsReportedNotFilledIn) {
  ScopedFault fault([](Op op, const std::filesystem::path&) { return op == Op::random ? ENOSYS : 0; });
  std::uint8_t buf[32] = {};
  EXPECT_EQ(random_bytes(buf).error().code, ENOSYS);
  EXPECT_FALSE(random_uuid_v4());
}

TEST(Clock, Rfc3339InLocalTime) {
  using namespace std::chrono;
  SystemTime t = sys_days{2026y / 12 / 18} + 20h + 5min + 7s;
  {
    kivo::testing::ScopedEnv tz(change("TZ", "UTC-2"));  // POSIX sign: two hours east of UTC
    ::tzset();
    EXPECT_EQ(local_rfc3339(t), "2026-12-18T22:05:07+02:00");
    EXPECT_EQ(local_rfc3339(t + 250ms), "2026-12-18T22:05:07.250+02:00");
    EXPECT_EQ(local_rfc3339(t + 1us), "2026-12-18T22:05:07.000001+02:00");
    EXPECT_EQ(local_rfc3339(t + 5ns), "2026-12-18T22:05:07.000000005+02:00");
  }
  ::tzset();  // back to the zone the environment gives
  {
    ScopedClock fixed([t] { return t; });
    EXPECT_EQ(now(), t);
  }
  EXPECT_NE(now(), t);
}

TEST(OsError, TextCarriesMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kivo::platform
