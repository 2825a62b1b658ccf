// Environment, program path, random bytes, clock and error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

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
  // A null pointer becomes an empty optional, which unsets the variable, while "" is a real
  // pointer and so sets the variable to an empty text. The cases below depend on that difference.
  return {{name, value ? std::optional<std::string>(value) : std::nullopt}};
}

// read_env reports presence and encoding separately; env_text folds both into one answer, so an
// unset variable and a badly encoded one look the same through it.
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
    // The byte 0xff cannot occur in UTF-8, so the variable is set yet has no usable text.
    kivo::testing::ScopedEnv e(change("KIVO_TEST_VAR", "bad\xff"));
    auto var = read_env("KIVO_TEST_VAR");
    EXPECT_TRUE(var.present);
    EXPECT_FALSE(var.valid_utf8);
    EXPECT_FALSE(env_text("KIVO_TEST_VAR"));
  }
}

TEST(ProcessInfo, ExePathAndItsFault) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "kivo_platform_tests");
  // The hook counts from its installation, so the successful lookup above is not the first call it
  // sees; the next one is.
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
  // The fixed 4 is the version digit, and [89ab] is the variant, whose top two bits are 10.
  // Upper-case digits would not match.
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
  // A hook returns 0 to let a call through or an errno value to fail it. This one fails each
  // random call, because two are made below.
  ScopedFault fault([](Op op, const std::filesystem::path&) { return op == Op::random ? ENOSYS : 0; });
  std::uint8_t buf[32] = {};
  EXPECT_EQ(random_bytes(buf).error().code, ENOSYS);
  EXPECT_FALSE(random_uuid_v4());
}

// The seam's hook runs outside its lock: one thread held inside the hook (as a test holds a
// writer in the middle of a write) does not stall another thread's platform call.
TEST(FaultSeam, APausedHookDoesNotHoldUpOtherThreads) {
  std::mutex mutex;
  std::condition_variable cv;
  bool paused = false;
  bool release = false;
  ScopedFault fault([&](Op op, const std::filesystem::path&) {
    if (op == Op::random) return ENOSYS;
    if (op != Op::exe_path) return 0;
    std::unique_lock lock(mutex);
    paused = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return EACCES;
  });
  // The launch policy matters: a deferred task would first run at get(), and the wait for the
  // pause would time out.
  auto held = std::async(std::launch::async, [] { return current_exe_path(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return paused; }));
  }
  auto other = std::async(std::launch::async, [] {
    std::uint8_t buf[8] = {};
    return random_bytes(buf);
  });
  // The outcome is stored and asserted only after the release. A failed assertion here would leave
  // the test with the first thread still paused, and the destructor of its future would block on
  // it.
  const bool proceeded = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(proceeded) << "the second call waited for the paused hook";
  EXPECT_EQ(other.get().error().code, ENOSYS);
  EXPECT_EQ(held.get().error().code, EACCES);
}

TEST(FaultSeam, NestedHooksComeBackWithTheirState) {
  // Random calls in order: the first passes, the one under the inner hook is not counted here, the
  // next is the second and fails with EIO, and the last passes because only the second was to
  // fail.
  ScopedFault outer(fail_nth(Op::random, 2, EIO));
  std::uint8_t buf[4] = {};
  EXPECT_TRUE(random_bytes(buf));  // the outer hook's first call
  {
    ScopedFault inner([](Op op, const std::filesystem::path&) { return op == Op::random ? ENOSYS : 0; });
    EXPECT_EQ(random_bytes(buf).error().code, ENOSYS);
  }
  EXPECT_EQ(random_bytes(buf).error().code, EIO) << "the outer hook counts on from where it was";
  EXPECT_TRUE(random_bytes(buf));
}

TEST(Clock, TheSeamFixesNowWhileItLives) {
  using namespace std::chrono;
  SystemTime t = sys_days{2026y / 12 / 18} + 20h + 5min + 7s;
  {
    ScopedClock fixed([t] { return t; });
    EXPECT_EQ(now(), t);
  }
  // Once the fixed clock is destroyed, now() no longer returns the chosen instant.
  EXPECT_NE(now(), t);
}

TEST(OsError, TextCarriesMessageAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kivo::platform
