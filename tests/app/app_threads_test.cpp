// The desktop application's own threads: the context builder, whose failure is logged with
// its cause, and the signal watcher, whose failed start is logged as an error.
#include "app/app_threads.hpp"

#include <pthread.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "shell_test_env.hpp"

namespace kivo::app {
namespace {


// Flattens each captured line to "LEVEL target: message", so one string comparison checks all
// three parts.
std::vector<std::string> leveled_lines_of(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    lines.push_back(std::string(log::level_name(line.level)) + " " + line.target + ": " + line.message);
  }
  return lines;
}

// The build writes name and stack from the other thread through references, and they are read only
// after the call has handed back the context. The empty capture shows that a successful build logs
// nothing.
TEST(ContextBuildTest, RunsOnTheContextThreadAndAnswersTheContext) {
  std::string name;
  std::size_t stack = 0;
  log::Capture capture;
  auto context = build_context_on_thread([&] {
    name = kivo::testing::current_thread_name();
    stack = kivo::testing::current_stack_size();
    AppContext built;
    built.window.title = "built here";
    return built;
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(context->window.title, "built here");
  EXPECT_EQ(name, "kivo-context");
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_TRUE(capture.lines().empty());
}

// Covers the three kinds of thrown value: an exception with its own text, a standard one with the
// library's text, and an int, which has no what() and so gets a fixed phrase.
TEST(ContextBuildTest, BuildThatThrowsAnswersNothingAndLogsItsCause) {
  struct Case {
    std::function<AppContext()> build;
    std::string line;
  };
  const Case cases[] = {
      {[]() -> AppContext { throw std::runtime_error("asset table: /index.html missing"); },
       "ERROR kivo_triage: [KIVO] the generated application context failed during creation: asset table: "
       "/index.html missing"},
      {[]() -> AppContext { throw std::bad_alloc(); },
       "ERROR kivo_triage: [KIVO] the generated application context failed during creation: std::bad_alloc"},
      {[]() -> AppContext { throw 101; },
       "ERROR kivo_triage: [KIVO] the generated application context failed during creation: a non-standard "
       "exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh capture for each case, since the comparison expects exactly one line and earlier
    // failures would otherwise add to it.
    log::Capture capture;
    EXPECT_FALSE(build_context_on_thread(c.build));
    EXPECT_EQ(leveled_lines_of(capture), std::vector<std::string>{c.line});
  }
}

TEST(ContextBuildTest, ContextThreadThatCannotStartIsAFatalFault) {
  // The threadsafe style runs the test again in a new process instead of only forking, which
  // matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempFolder temp;
  testing::ScopedEnv env({{"TMPDIR", temp.path().string()}});
  // The fault is set inside the death statement, so it acts only in the child process, and it
  // refuses only the thread named "kivo-context". The builder aborts: if it were run after all,
  // the child would die by a signal and not with exit code 101.
  EXPECT_EXIT(
      {
        platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-context" ? EAGAIN : 0; });
        (void)build_context_on_thread([]() -> AppContext { std::abort(); });
      },
      ::testing::ExitedWithCode(101),
      "=== PANIC DETECTED ===\npanicked at [^\n]*:\nunable to create thread with 8MiB stack: Resource temporarily "
      "unavailable \\(os error 11\\)\n");
}

TEST(SignalThreadTest, StartsTheWatcherOnItsNamedThread) {
  std::promise<std::string> seen;
  EXPECT_TRUE(spawn_signal_thread([&] { seen.set_value(kivo::testing::current_thread_name()); }));
  // The watcher may run after spawn_signal_thread has returned, so the future waits for the name
  // instead of reading a shared variable too early.
  EXPECT_EQ(seen.get_future().get(), "kivo-signals");
}

// A refused start must return false to the caller, log one error with the system's cause, and
// leave the watcher uncalled; the ran flag would reveal a fallback that ran it on the calling
// thread.
TEST(SignalThreadTest, WatcherThatCannotStartIsLoggedAsAnError) {
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-signals" ? EAGAIN : 0; });
  log::Capture capture;
  bool ran = false;
  EXPECT_FALSE(spawn_signal_thread([&] { ran = true; }));
  EXPECT_EQ(leveled_lines_of(capture),
            std::vector<std::string>{"ERROR kivo_triage: [KIVO] could not start the signal thread: Resource temporarily "
                                     "unavailable (os error 11); SIGINT and SIGTERM will not close the window"});
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kivo::app
