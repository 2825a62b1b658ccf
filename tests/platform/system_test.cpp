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

namespace kivo::platform {
namespace {

// Sets (or unsets, with nullptr) a variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Env, PresenceAndUtf8AreToldApart) {
  {
    ScopedEnv e("KIVO_TEST_VAR", nullptr);
    EXPECT_FALSE(read_env("KIVO_TEST_VAR").present);
    EXPECT_FALSE(env_text("KIVO_TEST_VAR"));
  }
  {
    ScopedEnv e("KIVO_TEST_VAR", "");
    EXPECT_TRUE(read_env("KIVO_TEST_VAR").present);
    EXPECT_EQ(env_text("KIVO_TEST_VAR"), "");
  }
  {
    ScopedEnv e("KIVO_TEST_VAR", " caf\xc3\xa9 ");
    EXPECT_EQ(env_text("KIVO_TEST_VAR"), " caf\xc3\xa9 ");
  }
  {
    ScopedEnv e("KIVO_TEST_VAR", "bad\xff");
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
    ScopedEnv e("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(temp_dir(), "/var/tmp/x");
  }
  {
    ScopedEnv e("TMPDIR", "");
    EXPECT_EQ(temp_dir(), "/tmp");
  }
  {
    ScopedEnv e("TMPDIR", nullptr);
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
  ScopedEnv tz("TZ", "UTC-2");  // POSIX sign: two hours east of UTC
  ::tzset();
  using namespace std::chrono;
  SystemTime t = sys_days{2026y / 12 / 18} + 20h + 5min + 7s;
  EXPECT_EQ(local_rfc3339(t), "2026-12-18T22:05:07+02:00");
  EXPECT_EQ(local_rfc3339(t + 250ms), "2026-12-18T22:05:07.250+02:00");
  EXPECT_EQ(local_rfc3339(t + 1us), "2026-12-18T22:05:07.000001+02:00");
  EXPECT_EQ(local_rfc3339(t + 5ns), "2026-12-18T22:05:07.000000005+02:00");
  {
    ScopedClock fixed([t] { return t; });
    EXPECT_EQ(now(), t);
  }
  EXPECT_NE(now(), t);
  ::unsetenv("TZ");
  ::tzset();
}

TEST(OsError, TextCarriesMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kivo::platform
