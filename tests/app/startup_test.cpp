// The start-up status record, the event log it writes to, and the start-up thread with its
// failure path.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "platform/threads.hpp"
#include "shell_test_env.hpp"
#include "startup/event_log.hpp"
#include "startup/startup_sequence.hpp"
#include "startup/startup_state.hpp"

namespace kivo::startup {
namespace {

using app::testing::slurp;

// Takes the start-up status through its transitions and checks what they leave behind: the status
// snapshot, the captured log lines and the records in the event log file. The fixture gives each
// test its own data folder and a fresh state, so sequence numbers start again from 0 and the first
// transition gets 1. Failures are provoked by a step that throws and by injected thread or folder
// errors. The event log tests reuse the fixture but call the log directly, to check its line
// layout, its rotation and a folder that cannot be made.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : env_({{"KIVO_DATA_DIR", (temp_ / "data").string()}}) {}
  std::string event_log() const { return slurp(temp_ / "data" / "KIVO_install.log"); }

  // Built first because the initialiser of env_ reads its path, and destroyed last, after the
  // state and the variable.
  app::testing::TempFolder temp_;
  app::testing::ScopedEnv env_;
  ScopedStartupState state_;
};

TEST_F(StartupTest, InitialSnapshot) {
  EXPECT_EQ(startup_status(), (StartupStatus{.phase = "native_boot",
                                             .sequence = 0,
                                             .core_ready = false,
                                             .accepting_onboarding = false,
                                             .ready = false,
                                             .detail = "Starting KIVO",
                                             .warnings = {}}));
}

TEST_F(StartupTest, TransitionsCountWarningsAccumulateAndEachIsLoggedAndRecorded) {
  // Must exist before the first transition, since it is what collects the log lines checked below.
  log::Capture capture;
  // The three flags are core_ready, accepting_onboarding and ready, in that order; the event log
  // writes the last one as inference_ready.
  set_startup_phase("warming_models", "Loading installed model services", true, true, false);
  set_startup_phase("degraded", "One or more model services failed to warm", true, true, false, "nllb: timeout");
  set_startup_phase("ready", "KIVO startup and onboarding are complete", true, true, true);
  const StartupStatus status = startup_status();
  EXPECT_EQ(status.phase, "ready");
  EXPECT_EQ(status.sequence, 3u);
  EXPECT_TRUE(status.ready && status.core_ready && status.accepting_onboarding);
  // The third transition passes no warning, yet the earlier one stays in the status. The event log
  // differs: each record holds only its own call's warning, so the record for sequence 3 ends with
  // an empty value.
  EXPECT_EQ(status.warnings, std::vector<std::string>{"nllb: timeout"});
  EXPECT_TRUE(capture.contains(log::Level::info, "[startup:degraded] One or more model services failed to warm (sequence=2)"));

  // The time is matched by its shape alone, and the rest of the record word for word.
  const std::regex line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[STARTUP\] event=transition phase=degraded sequence=2 )"
      R"(core_ready=true onboarding=true inference_ready=false detail=One or more model services failed to warm )"
      R"(warning=nllb: timeout\n)");
  const std::string log_text = event_log();
  EXPECT_TRUE(std::regex_search(log_text, line)) << log_text;
  EXPECT_NE(log_text.find("phase=ready sequence=3 core_ready=true onboarding=true inference_ready=true detail=KIVO "
                          "startup and onboarding are complete warning=\n"),
            std::string::npos);
}

TEST_F(StartupTest, JsonKeepsTheRecordOrder) {
  set_startup_phase("failed", "Could not create sidecar identity", false, false, false, "disk \"full\"");
  // Compared as text, so the order of the keys counts as well as their values, and the quotes
  // inside the warning must come out escaped.
  EXPECT_EQ(startup_status_json(startup_status()),
            R"({"phase":"failed","sequence":1,"core_ready":false,"accepting_onboarding":false,"ready":false,)"
            R"("detail":"Could not create sidecar identity","warnings":["disk \"full\""]})");
}

// A writer that fails in the middle of a transition (here a step that throws between the log
// line and the event-log record) leaves the state unusable, and the log says why.
TEST_F(StartupTest, WriterThatThrowsLeavesTheStateUnusableAndLogsWhy) {
  struct Case {
    std::function<void()> fail;
    std::string cause;
  };
  // An exception with a message is reported by that message; a thrown int has none and gets a
  // fixed phrase.
  const Case cases[] = {
      {[] { throw std::runtime_error("event log: disk full"); }, "event log: disk full"},
      {[] { throw 42; }, "a non-standard exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    // Both cases use the same data folder, so the first one's records would otherwise satisfy or
    // spoil the second one's searches. Removing a file that is not there is no error.
    std::filesystem::remove(temp_ / "data" / "KIVO_install.log");
    // Stands in for the fixture's state during one case. Its hook is given the phase and throws
    // for identity only, so the transition before it completes.
    ScopedStartupState state([&](const std::string& phase) {
      if (phase == "identity") c.fail();
    });
    // Takes sequence 1 and is recorded normally. The capture starts after it, so the expected
    // lines begin with sequence 2.
    set_startup_phase("private_storage", "Securing local storage", false, false, false);
    log::Capture capture;
    // The hook's exception must not reach the caller: nothing here catches it, so an escape would
    // fail the test.
    set_startup_phase("identity", "Creating this launch's sidecar identity", false, false, false);
    set_startup_phase("ready", "KIVO startup is complete", true, true, true);
    // Once the state is unusable the answer is this fixed record, with sequence 0 instead of the 2
    // already reached and without the phase asked for last.
    EXPECT_EQ(startup_status(), (StartupStatus{.phase = "failed",
                                               .sequence = 0,
                                               .core_ready = false,
                                               .accepting_onboarding = false,
                                               .ready = false,
                                               .detail = "Startup state is unavailable",
                                               .warnings = {"Startup state lock was poisoned"}}));
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      lines.push_back(std::string(log::level_name(line.level)) + " " + line.target + ": " + line.message);
    }
    // Comparing the whole list also shows that the later ready transition logged nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO app_lib::startup: [startup:identity] Creating this launch's sidecar identity (sequence=2)",
                         "ERROR app_lib::startup: [startup] the start-up state is unusable from now on: publishing "
                         "identity failed: " + c.cause,
                     }));
    const std::string log_text = event_log();
    EXPECT_NE(log_text.find("phase=private_storage"), std::string::npos);
    // The hook runs after the log line and before the record, so identity appears in the log but
    // not in this file.
    EXPECT_EQ(log_text.find("phase=identity"), std::string::npos);
    EXPECT_EQ(log_text.find("phase=ready"), std::string::npos);
  }
}

TEST_F(StartupTest, TwoThreadsGetConsecutiveSequencesInLogOrder) {
  std::thread a([] { set_startup_phase("a", "A", false, false, false); });
  std::thread b([] { set_startup_phase("b", "B", false, false, false); });
  a.join();
  b.join();
  const std::string log_text = event_log();
  const auto first = log_text.find("sequence=1");
  const auto second = log_text.find("sequence=2");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // Either thread may come first; what counts is that the numbers follow the order in the file.
  // Taking a number and writing its record must therefore happen as one step, or 2 could be
  // written ahead of 1.
  EXPECT_LT(first, second);
}


TEST_F(StartupTest, StartupThreadIsNamedAndHasItsStack) {
  std::promise<std::pair<std::string, std::size_t>> seen;
  // The call returns only a bool and no thread to join, so the promise carries the values out and
  // get() below waits for them.
  EXPECT_TRUE(spawn_startup_thread([&] { seen.set_value({kivo::testing::current_thread_name(), kivo::testing::current_stack_size()}); }));
  auto [name, stack] = seen.get_future().get();
  EXPECT_EQ(name, "kivo-startup");
  // At least, not exactly, because the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kStartupThreadStack);
}

TEST_F(StartupTest, StartupThreadThatCannotStartIsLoggedAndFailsTheStatus) {
  // A returned error number makes the creation of that thread fail, and 0 lets other threads start
  // as usual.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "kivo-startup" ? EAGAIN : 0; });
  log::Capture capture;
  std::atomic<bool> ran{false};
  EXPECT_FALSE(spawn_startup_thread([&] { ran = true; }));
  const std::string error = platform::os_error_text(EAGAIN);
  EXPECT_TRUE(capture.contains(log::Level::error, "[startup] could not start the start-up thread: " + error));
  const StartupStatus status = startup_status();
  EXPECT_EQ(status.phase, "failed");
  EXPECT_EQ(status.detail, "Start-up thread could not be started");
  EXPECT_EQ(status.warnings, std::vector<std::string>{error});
  EXPECT_FALSE(status.core_ready || status.accepting_onboarding || status.ready);
  // Gives a thread that was started by mistake time to run, since there is no event to wait for
  // when nothing should happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran);
}

TEST(ContextThreadTest, RunsOnItsOwnStackAndWaits) {
  std::size_t stack = 0;
  // The plain variable can be read on the next line because the call returns only after the body
  // has finished. The size asked for is 8 times 2 to the power 20, or 8,388,608 bytes.
  ASSERT_TRUE(platform::run_on_new_thread("kivo-context", 8u << 20, [&] { stack = kivo::testing::current_stack_size(); }));
  EXPECT_GE(stack, 8u << 20);
  // Set only after the first run has succeeded; it refuses threads of whatever name.
  platform::ScopedThreadFault fault([](std::string_view) { return EAGAIN; });
  bool ran = false;
  auto refused = platform::run_on_new_thread("kivo-context", 8u << 20, [&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EAGAIN);
  EXPECT_FALSE(ran);
}

// ---- the event log

TEST(EventLogValueTest, SanitizeReplacesBreaksAndCutsByCodePoints) {
  EXPECT_EQ(sanitize_log_value("a\nb\tc\rd"), "a b c d");
  EXPECT_EQ(sanitize_log_value(""), "");
  EXPECT_EQ(sanitize_log_value(std::string(2000, 'x')), std::string(1500, 'x'));
  std::string wide;
  // The limit counts code points, not bytes: 1600 characters are cut to 1500, which at two bytes
  // each makes 3000 bytes. A limit in bytes would have kept only 750 of them.
  for (int i = 0; i < 1600; ++i) wide += "\u00e9";  // two bytes each
  const std::string cut = sanitize_log_value(wide);
  EXPECT_EQ(cut.size(), 3000u);
  EXPECT_EQ(cut, wide.substr(0, 3000));
}

class EventLogTest : public StartupTest {
 protected:
  std::filesystem::path current() const { return temp_ / "data" / "KIVO_install.log"; }
  std::filesystem::path previous() const { return temp_ / "data" / "KIVO_install.previous.log"; }
};

TEST_F(EventLogTest, LineLayoutWithEmptyValue) {
  // Fields are written in the order given, and an empty value keeps its key, so the line ends with
  // the bare error= and a line break.
  log_install_event("WARMUP", "step_ready", {{"model", "nllb"}, {"elapsed_ms", "5312"}, {"error", ""}});
  EXPECT_TRUE(std::regex_match(event_log(), std::regex(R"(\[[^\]]+\] \[WARMUP\] event=step_ready model=nllb )"
                                                      R"(elapsed_ms=5312 error=\n)")))
      << event_log();
}

TEST_F(EventLogTest, RotatesAtTwoMebibytes) {
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // The size is tested before the new line is added. One byte under the limit, the line still goes
  // into the same file and takes it past the limit; at exactly the limit, the file is moved aside
  // first.
  for (const Case c : {Case{kEventLogRotateBytes - 1, false}, Case{kEventLogRotateBytes, true}}) {
    SCOPED_TRACE(c.existing);
    std::filesystem::remove(previous());
    // Rotation replaces this older file instead of adding to it, which is why the size checked
    // below equals that of the moved file alone.
    app::testing::put(previous(), "older generation\n");
    app::testing::put(current(), std::string(c.existing, 'x'));
    log_install_event("APP", "session_start", {{"version", "1.2.22"}});
    const std::string now = slurp(current());
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(previous()), c.existing);
      EXPECT_EQ(now.front(), '[');
      // A single line break shows that the new file holds just the record that caused the
      // rotation.
      EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
    } else {
      EXPECT_EQ(slurp(previous()), "older generation\n");
      EXPECT_EQ(now.size() > c.existing, true);
      EXPECT_EQ(now.substr(0, c.existing), std::string(c.existing, 'x'));
    }
  }
}

TEST_F(EventLogTest, UnwritableDataDirectoryLosesTheRecordQuietly) {
  std::filesystem::remove_all(temp_ / "data");
  // With the folder gone the log has to create it, and only that operation is made to fail. The
  // call returns no error and must not throw, so the record is simply lost.
  platform::ScopedFault fault([](platform::Op op, const std::filesystem::path&) { return op == platform::Op::mkdir ? EACCES : 0; });
  log_install_event("APP", "session_start", {});
  EXPECT_FALSE(std::filesystem::exists(current()));
}

TEST_F(EventLogTest, SessionRecordNamesThisProcess) {
  log_session_start();
  // The record is written inside the test process, so its pid can be compared with getpid(). The
  // processor count must start with a digit from 1 to 9, which rules out 0.
  EXPECT_TRUE(std::regex_search(event_log(),
                                std::regex(R"(\] \[APP\] event=session_start version=1\.2\.22 pid=)" +
                                           std::to_string(::getpid()) + R"( os=linux arch=\S+ logical_cpus=[1-9]\d*\n)")))
      << event_log();
}

}  // namespace
}  // namespace kivo::startup
