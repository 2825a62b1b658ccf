// The post-download warm-up runner and its two commands over stand-in probes: the step order
// and the skipping of packs that are not installed (a seam catalogue of one small file per
// pack), the two attempts and the pause (virtual here, real in one case), the failure texts,
// the three outputs of every report and their order, the running mark and the status.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/distribution/test_seam.hpp"
#include "commands/distribution/warmup_commands.hpp"
#include "commands/distribution/warmup_runner.hpp"
#include "commands/distribution/warmup_test_env.hpp"
#include "json/json_write.hpp"
#include "platform/os_error.hpp"
#include "platform/steady_clock.hpp"
#include "platform/threads.hpp"

namespace kivo::distribution {
namespace {

using namespace kivo::distribution::testing;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

// What each stand-in probe answers, attempt by attempt: "ok", "fail <text>", "throw", "exit"
// (the thread ends); an empty script answers "ok". Every call is recorded with its thread.
std::mutex g_mutex;
// Keyed by model name, such as "whisper", and used up from the front, one answer per probe call.
// g_mutex guards it because probes run on threads of their own while the test thread fills it.
std::map<std::string, std::vector<std::string>> g_script;
// One entry per call in call order, such as "whisper on warmup-whisper 8M".
std::vector<std::string> g_calls;
std::function<void()> g_during;  // run inside every probe call, before it answers

template <const char* Model>
Status scripted() {
  std::string answer = "ok";
  std::function<void()> during;
  {
    // The lock covers only the bookkeeping. It is released before the hook and the answer, so a
    // hook may start another warm-up or read the calls without blocking on g_mutex.
    std::lock_guard lock(g_mutex);
    // Records the thread's name and whether its stack is at least 8 MiB, so the tests can check
    // that a probe got its own named thread with a large stack.
    g_calls.push_back(std::string(Model) + " on " + kivo::testing::current_thread_name() +
                      (kivo::testing::current_stack_size() >= 8u * 1024 * 1024 ? " 8M" : " small"));
    // A model without a script gets an empty entry here, which leaves the answer at "ok".
    auto& script = g_script[Model];
    if (!script.empty()) {
      answer = script.front();
      script.erase(script.begin());
    }
    during = g_during;
  }
  // Runs on the probe's thread while the warm-up is still in progress; the tests use this to look
  // at the state in the middle of a step.
  if (during) during();
  if (answer == "throw") throw std::runtime_error("exploded");
  // The thread ends here without handing back a Status, so the runner has to notice the missing
  // result by itself.
  if (answer == "exit") ::pthread_exit(nullptr);
  // Drops the five characters of "fail ", so "fail model busy" fails with "model busy". Any other
  // text that gets this far counts as success.
  if (answer.starts_with("fail ")) return fail(answer.substr(5));
  return {};
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kWhisper[] = "whisper";
constexpr char kNllb[] = "nllb";
constexpr char kKokoro[] = "kokoro";
constexpr char kLlm[] = "llm";

// The real table's packs, models, percentages and labels, with the stand-ins as probes.
constexpr PostDownloadStep kSteps[] = {
    {"stt", "whisper", &scripted<kWhisper>, 0, 25, "Whisper"},
    {"translation", "nllb", &scripted<kNllb>, 25, 50, "nllb"},
    {"voice", "kokoro", &scripted<kKokoro>, 50, 75, "kokoro"},
    {"ai", "llm", &scripted<kLlm>, 75, 100, "llm"},
};

// A pack made of one file directly in the models folder. It counts as installed once install() has
// written that file.
PackSpec one_file(const std::string& name) { return PackSpec{"", {{name, 1}}, {name}, 1}; }

PackSeam catalogue_of(std::map<std::string, PackSpec, std::less<>> catalogue) {
  PackSeam seam;
  seam.catalogue = std::move(catalogue);
  return seam;
}

class WarmupRunnerTest : public ::testing::Test {
 protected:
  // The script, the calls and the hook are globals that outlive a test, so each test starts by
  // emptying them.
  WarmupRunnerTest() {
    std::lock_guard lock(g_mutex);
    g_script.clear();
    g_calls.clear();
    g_during = nullptr;
  }
  // A hook usually captures locals of the test body by reference. Dropping it here keeps a later
  // probe from calling into a finished test.
  ~WarmupRunnerTest() override {
    std::lock_guard lock(g_mutex);
    g_during = nullptr;
  }

  // Takes the pack's name, such as "stt", whereas script() takes the model's, such as "whisper".
  // The step table pairs the two.
  void install(const std::string& pack) { put(models_ / (pack + ".bin"), "x"); }
  // Replaces the model's whole script, including answers not yet used.
  void script(const std::string& model, std::vector<std::string> answers) {
    std::lock_guard lock(g_mutex);
    g_script[model] = std::move(answers);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding g_mutex.
  std::vector<std::string> calls() const {
    std::lock_guard lock(g_mutex);
    return g_calls;
  }
  Result<json::Value> warm() { return distribution_warmup(app_, kSteps); }
  // Folds success and failure into one text, so a single comparison checks both which of them came
  // back and what it said.
  std::string shown(const Result<json::Value>& result) const {
    return result ? json::write_compact(*result) : "error: " + result.error();
  }

  // Must stay ahead of the members below, whose initializers build their paths from it.
  TempFolder temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path models_ = temp_ / "models";
  ScopedEnv env_{{{"KIVO_DATA_DIR", data_.string()}, {"KIVO_MODELS_DIR", models_.string()}}};
  ScopedPackSeam seam_{catalogue_of({{"ai", one_file("ai.bin")},
                                     {"stt", one_file("stt.bin")},
                                     {"translation", one_file("translation.bin")},
                                     {"voice", one_file("voice.bin")}})};
  // Declared before the clock, whose sleep function appends to it.
  std::vector<long> pauses_;
  // Time is read from the real clock, but a sleep only notes its length in milliseconds. A
  // two-second pause therefore shows up as 2000 in pauses_ and costs the test no time.
  platform::ScopedSteadyClock clock_{[] { return std::chrono::steady_clock::now(); },
                                     [this](std::chrono::milliseconds d) { pauses_.push_back(static_cast<long>(d.count())); }};
  log::Capture capture_;
  WarmupApp app_;
};

TEST_F(WarmupRunnerTest, WithNoPackInstalledTheRunIsStartingThenComplete) {
  EXPECT_EQ(shown(warm()), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null})"}));
  EXPECT_EQ(event_log_lines(data_),
            (std::vector<std::string>{
                "[MODEL] event=onboarding_warmup model=all status=starting attempt=0 percent=0 error=",
                "[MODEL] event=onboarding_warmup model=all status=complete attempt=0 percent=100 error="}));
  EXPECT_EQ(warmup_log_lines(capture_), (std::vector<std::string>{"INFO [warmup] Post-download warmup starting...",
                                                                  "INFO [warmup] Post-download warmup complete."}));
  // A pack that is not installed is passed over before any probe thread is started for it.
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(WARMUP_RUNNING.load());
}

// The order comes from the step table, not from the order of installing: "voice" then "stt" still
// warms whisper before kokoro. Each step reports "loading" at its lower percentage and "done" at
// its upper one, and skipped packs do not shift them, so with only "ai" installed the first step
// starts at 75.
TEST_F(WarmupRunnerTest, InstalledPacksAreWarmedInTheFixedOrderAtTheirOwnPercentages) {
  struct Case {
    std::vector<std::string> packs;
    std::vector<std::string> calls;
    std::vector<std::string> events;  // between "starting" and "complete"
  };
  const Case cases[] = {
      {{"ai"},
       {"llm on warmup-llm 8M"},
       {R"(distribution-warmup {"active":true,"model":"llm","status":"loading","percent":75,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"llm","status":"done","percent":100,"attempt":0,"error":null})"}},
      {{"voice", "stt"},
       {"whisper on warmup-whisper 8M", "kokoro on warmup-kokoro 8M"},
       {R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"whisper","status":"done","percent":25,"attempt":0,"error":null})",
        R"(distribution-warmup {"active":true,"model":"kokoro","status":"loading","percent":50,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"kokoro","status":"done","percent":75,"attempt":0,"error":null})"}},
      {{"ai", "translation", "voice", "stt"},
       {"whisper on warmup-whisper 8M", "nllb on warmup-nllb 8M", "kokoro on warmup-kokoro 8M", "llm on warmup-llm 8M"},
       {R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"whisper","status":"done","percent":25,"attempt":0,"error":null})",
        R"(distribution-warmup {"active":true,"model":"nllb","status":"loading","percent":25,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"nllb","status":"done","percent":50,"attempt":0,"error":null})",
        R"(distribution-warmup {"active":true,"model":"kokoro","status":"loading","percent":50,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"kokoro","status":"done","percent":75,"attempt":0,"error":null})",
        R"(distribution-warmup {"active":true,"model":"llm","status":"loading","percent":75,"attempt":1,"error":null})",
        R"(distribution-warmup {"active":true,"model":"llm","status":"done","percent":100,"attempt":0,"error":null})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packs.size());
    // Packs of the previous case would otherwise still count as installed.
    fs::remove_all(models_);
    for (const auto& pack : c.packs) install(pack);
    // A fresh app per case, since the fixture's own would keep the events of earlier cases.
    WarmupApp app;
    {
      std::lock_guard lock(g_mutex);
      g_calls.clear();
    }
    ASSERT_TRUE(distribution_warmup(app, kSteps));
    std::vector<std::string> expected{
        R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back(
        R"(distribution-warmup {"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null})");
    EXPECT_EQ(app.events(), expected);
    EXPECT_EQ(calls(), c.calls);
  }
  // Three runs without a failure leave no pause at all: the wait belongs to a failed first
  // attempt, not to the gap between steps.
  EXPECT_TRUE(pauses_.empty());
}

// The "retrying" report already carries the number of the coming attempt, 2, together with the
// error of the one that failed, while the log line names the failed attempt, 1/2. A success on the
// second attempt leaves no trace of the error in the final report.
TEST_F(WarmupRunnerTest, AFailedFirstAttemptIsRetriedAfterThePause) {
  install("stt");
  script("whisper", {"fail model busy", "ok"});
  EXPECT_EQ(shown(warm()), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"retrying","percent":0,"attempt":2,"error":"model busy"})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"loading","percent":0,"attempt":2,"error":null})",
                R"(distribution-warmup {"active":true,"model":"whisper","status":"done","percent":25,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null})"}));
  EXPECT_EQ(pauses_, std::vector<long>{2000});
  // "retrying" has no log line of its own; the warning about the failed attempt stands in its
  // place.
  EXPECT_EQ(warmup_log_lines(capture_),
            (std::vector<std::string>{"INFO [warmup] Post-download warmup starting...",
                                      "INFO [warmup] Loading whisper (attempt 1/2)",
                                      "WARN [warmup] whisper attempt 1/2 failed: model busy",
                                      "INFO [warmup] Loading whisper (attempt 2/2)", "INFO [warmup] whisper ready",
                                      "INFO [warmup] Post-download warmup complete."}));
  EXPECT_EQ(event_log_lines(data_),
            (std::vector<std::string>{
                "[MODEL] event=onboarding_warmup model=all status=starting attempt=0 percent=0 error=",
                "[MODEL] event=onboarding_warmup model=whisper status=loading attempt=1 percent=0 error=",
                "[MODEL] event=onboarding_warmup model=whisper status=retrying attempt=2 percent=0 error=model busy",
                "[MODEL] event=onboarding_warmup model=whisper status=loading attempt=2 percent=0 error=",
                "[MODEL] event=onboarding_warmup model=whisper status=done attempt=0 percent=25 error=",
                "[MODEL] event=onboarding_warmup model=all status=complete attempt=0 percent=100 error="}));
}

// The message opens with the step's label and the event carries its model name, which differ for
// whisper: "Whisper failed after..." under model "whisper". Only the second attempt's error is
// quoted, and the steps after the failing one are not run.
TEST_F(WarmupRunnerTest, AModelThatFailsTwiceEndsTheRunUnderItsLabel) {
  struct Case {
    std::string model;
    std::string message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"whisper", "Whisper failed after 2 complete startup attempts: second", {"whisper", "whisper"}},
      {"nllb", "nllb failed after 2 complete startup attempts: second", {"whisper", "nllb", "nllb"}},
      {"kokoro", "kokoro failed after 2 complete startup attempts: second", {"whisper", "nllb", "kokoro", "kokoro"}},
      {"llm", "llm failed after 2 complete startup attempts: second", {"whisper", "nllb", "kokoro", "llm", "llm"}},
  };
  // With all four packs installed, the call list shows both halves of the rule: the models before
  // the failing one are called once, and those after it not at all.
  for (const char* pack : {"stt", "translation", "voice", "ai"}) install(pack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    {
      std::lock_guard lock(g_mutex);
      g_calls.clear();
      // Models without a script answer "ok", so only this case's model fails.
      g_script.clear();
    }
    // Two answers for the two attempts. They differ so that the final message shows which of them
    // it quotes.
    script(c.model, {"fail first", "fail second"});
    WarmupApp app;
    log::Capture capture;
    auto result = distribution_warmup(app, kSteps);
    EXPECT_EQ(shown(result), "error: " + c.message);
    std::vector<std::string> models;
    // Cuts "whisper on warmup-whisper 8M" at the first space, leaving "whisper".
    for (const auto& call : calls()) models.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(models, c.calls);
    const auto events = app.events();
    // The lookup of the last but one event needs this. The shortest run is whisper's with five
    // events: starting, loading, retrying, loading, error.
    ASSERT_GE(events.size(), 4u);
    // ... loading 2, then the error report; no "retrying" after the second failure.
    EXPECT_NE(events[events.size() - 2].find(R"("model":")" + c.model + R"(","status":"loading")"), std::string::npos)
        << events[events.size() - 2];
    // The error report falls back to 0 percent even for llm, whose step starts at 75, and keeps
    // the number of the last attempt.
    EXPECT_EQ(events.back(), R"(distribution-warmup {"active":false,"model":")" + c.model +
                                 R"(","status":"error","percent":0,"attempt":2,"error":")" + c.message + R"("})");
    const auto lines = warmup_log_lines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WARN [warmup] " + c.message);
    EXPECT_FALSE(WARMUP_RUNNING.load());
  }
}

TEST_F(WarmupRunnerTest, TheTranslationFailingTwiceGivesTheWholeSequence) {
  // "voice" comes after "translation" in the table. It is installed to show that the failure stops
  // the run before kokoro: the calls below name nllb only.
  install("translation");
  install("voice");
  script("nllb", {"fail NLLB warmup returned no text", "fail NLLB warmup returned no text"});
  EXPECT_EQ(shown(warm()), "error: nllb failed after 2 complete startup attempts: NLLB warmup returned no text");
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":true,"model":"nllb","status":"loading","percent":25,"attempt":1,"error":null})",
                R"(distribution-warmup {"active":true,"model":"nllb","status":"retrying","percent":25,"attempt":2,"error":"NLLB warmup returned no text"})",
                R"(distribution-warmup {"active":true,"model":"nllb","status":"loading","percent":25,"attempt":2,"error":null})",
                R"(distribution-warmup {"active":false,"model":"nllb","status":"error","percent":0,"attempt":2,"error":"nllb failed after 2 complete startup attempts: NLLB warmup returned no text"})"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"nllb on warmup-nllb 8M", "nllb on warmup-nllb 8M"}));
  EXPECT_EQ(pauses_, std::vector<long>{2000});
  // The failure stays readable through the status command after the run has ended.
  EXPECT_EQ(json::write_compact(distribution_warmup_status()),
            R"({"active":false,"attempt":2,"error":"nllb failed after 2 complete startup attempts: NLLB warmup returned no text","model":"nllb","percent":0,"status":"error"})");
}

// A thrown exception and a thread that ends early both count as a failed attempt and are retried
// like any other. The text of the exception, "exploded", is not passed on; the report says
// "whisper panicked" instead.
TEST_F(WarmupRunnerTest, AbnormalEndsOfAProbeAreFailedAttemptsWithTheirOwnTexts) {
  struct Case {
    std::string first;
    std::string retry_error;
    bool logged;  // "[warmup] <text>" at warning of its own
  };
  const Case cases[] = {
      {"throw", "whisper panicked", true},
      {"exit", "whisper thread crashed", true},
  };
  install("stt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    script("whisper", {c.first, "ok"});
    WarmupApp app;
    log::Capture capture;
    ASSERT_TRUE(distribution_warmup(app, kSteps));
    const auto events = app.events();
    // Starting, loading, retrying, loading, done, complete. The retry report read below is
    // therefore at index 2.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[2], R"(distribution-warmup {"active":true,"model":"whisper","status":"retrying","percent":0,"attempt":2,"error":")" +
                             c.retry_error + R"("})");
    const auto lines = warmup_log_lines(capture);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "WARN [warmup] " + c.retry_error);
    EXPECT_EQ(lines[3], "WARN [warmup] whisper attempt 1/2 failed: " + c.retry_error);
  }
}

TEST_F(WarmupRunnerTest, AProbeThreadThatCannotStartIsAFailedAttemptThatLogsNothingOfItsOwn) {
  install("ai");
  // Fails only the thread for the llm probe. The runner's own thread has another name and still
  // starts, so the failure is met inside the step, once per attempt.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "warmup-llm" ? EAGAIN : 0; });
  const std::string spawn = "Failed to spawn thread: " + platform::os_error_text(EAGAIN);
  EXPECT_EQ(shown(warm()), "error: llm failed after 2 complete startup attempts: " + spawn);
  EXPECT_TRUE(calls().empty());
  // Each attempt gives a single warning here, without the extra line that a thrown exception or an
  // ended thread adds.
  EXPECT_EQ(warmup_log_lines(capture_),
            (std::vector<std::string>{"INFO [warmup] Post-download warmup starting...",
                                      "INFO [warmup] Loading llm (attempt 1/2)",
                                      "WARN [warmup] llm attempt 1/2 failed: " + spawn,
                                      "INFO [warmup] Loading llm (attempt 2/2)",
                                      "WARN [warmup] llm attempt 2/2 failed: " + spawn,
                                      "WARN [warmup] llm failed after 2 complete startup attempts: " + spawn}));
}

TEST_F(WarmupRunnerTest, EveryReportUpdatesTheStatusThenTheEventLogThenSendsTheEvent) {
  std::vector<std::string> seen_at_event;
  // Reads the status and the last event log line at the moment the event arrives. Both already
  // showing this report proves that they were updated before the event was sent.
  app_.on_event([&](const std::string&) {
    const auto lines = event_log_lines(data_);
    seen_at_event.push_back(json::write_compact(distribution_warmup_status()) + " | " +
                            (lines.empty() ? std::string("no line") : lines.back()));
  });
  // The error has a line break on purpose. The status and the event keep it as an escaped \n,
  // while the event log turns it into a space so that one report stays one line.
  report_warmup_progress(app_, "nllb", "retrying", 25, 2, std::string("line one\nline two"));
  EXPECT_EQ(seen_at_event,
            std::vector<std::string>{
                R"({"active":true,"attempt":2,"error":"line one\nline two","model":"nllb","percent":25,"status":"retrying"})"
                " | [MODEL] event=onboarding_warmup model=nllb status=retrying attempt=2 percent=25 error=line one line two"});
  EXPECT_EQ(app_.events(),
            std::vector<std::string>{
                R"(distribution-warmup {"active":true,"model":"nllb","status":"retrying","percent":25,"attempt":2,"error":"line one\nline two"})"});

  // `active` follows the status text alone.
  struct Case {
    std::string status;
    bool active;
  };
  // The match is exact and case-sensitive: only "complete" and "error" clear the flag, so "Error"
  // and "completed" still count as active.
  const Case cases[] = {{"starting", true}, {"loading", true}, {"retrying", true}, {"done", true},
                        {"complete", false}, {"error", false}, {"Error", true}, {"completed", true}};
  // Removes the handler so that the reports below are not added to seen_at_event.
  app_.on_event(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    report_warmup_progress(app_, "all", c.status, 0, 0, std::nullopt);
    EXPECT_EQ(warmup_status_snapshot().active, c.active);
    EXPECT_EQ(app_.events().back(), std::string(R"(distribution-warmup {"active":)") + (c.active ? "true" : "false") +
                                        R"(,"model":"all","status":")" + c.status +
                                        R"(","percent":0,"attempt":0,"error":null})");
  }
}

// An application whose window refuses every event: the reports still reach the status and
// the event log, and the run goes on.
class RefusingApp final : public runtime::AppHandle {
 public:
  RefusingApp() : pool_(2) {}
  // Throws on the sending thread, so the report itself has to absorb the exception for the run to
  // go on.
  void emit_json_text(std::string_view, std::string_view) override { throw std::runtime_error("window gone"); }
  runtime::TaskPool& tasks() override { return pool_; }

 private:
  runtime::TaskPool pool_;
};

TEST_F(WarmupRunnerTest, AnEventThatCannotBeSentIsDropped) {
  install("ai");
  RefusingApp app;
  EXPECT_EQ(shown(distribution_warmup(app, kSteps)), R"({"status":"warmup_complete"})");
  // Starting, loading, done and complete, the same four as with a window that accepts events.
  EXPECT_EQ(event_log_lines(data_).size(), 4u);
  EXPECT_EQ(json::write_compact(distribution_warmup_status()),
            R"({"active":false,"attempt":0,"error":null,"model":"all","percent":100,"status":"complete"})");
}

TEST_F(WarmupRunnerTest, ASecondStartWhileOneRunsIsRefusedWithoutAnyReport) {
  install("stt");
  std::vector<std::string> during;
  {
    std::lock_guard lock(g_mutex);
    // The second start is made from inside the first run's probe, so the running mark is sure to
    // be set at that moment, with no timing involved.
    g_during = [&] {
      // Taken before the second start, so that even a single event or a status change caused by
      // the refusal would show.
      const std::size_t before = app_.count();
      const std::string status_before = json::write_compact(distribution_warmup_status());
      during.push_back(shown(distribution_warmup(app_, kSteps)));
      during.push_back(app_.count() == before ? "no event" : "an event");
      during.push_back(json::write_compact(distribution_warmup_status()) == status_before ? "status untouched"
                                                                                          : "status changed");
      during.push_back(status_before);
    };
  }
  EXPECT_EQ(shown(warm()), R"({"status":"warmup_complete"})");
  EXPECT_EQ(during, (std::vector<std::string>{
                        "error: Model warmup is already running", "no event", "status untouched",
                        R"({"active":true,"attempt":1,"error":null,"model":"whisper","percent":0,"status":"loading"})"}));
  // The refused start reached no probe; had it done so, the hook would have run again.
  EXPECT_EQ(calls().size(), 1u);
  // Starting, loading, done and complete of the first run, with nothing from the refused one.
  EXPECT_EQ(app_.count(), 4u);
}

TEST_F(WarmupRunnerTest, TheErrorReportIsMadeBeforeTheRunningMarkIsCleared) {
  install("ai");
  // Exactly two answers, so the script is used up by this run and the later one finds llm
  // answering "ok".
  script("llm", {"fail down", "fail still down"});
  std::vector<std::string> at_error;
  app_.on_event([&](const std::string& payload) {
    // Acts on the error report alone; the earlier reports of the run pass through without a nested
    // start.
    if (payload.find(R"("status":"error")") == std::string::npos) return;
    // If the mark were cleared first, another run could send "starting" and then be overtaken by
    // this run's error, leaving the status at "error" while a run is in progress.
    at_error.push_back(WARMUP_RUNNING.load() ? "mark set" : "mark clear");
    // A start that lands here must not begin a run whose "starting" the error report follows.
    at_error.push_back(shown(distribution_warmup(app_, kSteps)));
  });
  EXPECT_EQ(shown(warm()), "error: llm failed after 2 complete startup attempts: still down");
  EXPECT_EQ(at_error, (std::vector<std::string>{"mark set", "error: Model warmup is already running"}));
  EXPECT_FALSE(WARMUP_RUNNING.load());

  // Once the command has answered, a new run starts at once.
  app_.on_event(nullptr);
  // Shows that a failed run leaves nothing behind that blocks the next one.
  EXPECT_EQ(shown(warm()), R"({"status":"warmup_complete"})");
  EXPECT_EQ(app_.events().back(),
            R"(distribution-warmup {"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null})");
}

TEST_F(WarmupRunnerTest, ARunnerThatCannotStartIsAWorkerFailureReportedForAll) {
  install("ai");
  // Fails the runner's thread itself, before any step. No model is at fault, so the error is
  // reported for "all" with attempt 0, following the "starting" report that was already sent.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "warmup-runner" ? EAGAIN : 0; });
  const std::string message = "Warmup worker failed: the warm-up thread could not be started: " + platform::os_error_text(EAGAIN);
  EXPECT_EQ(shown(warm()), "error: " + message);
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{
                R"(distribution-warmup {"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null})",
                R"(distribution-warmup {"active":false,"model":"all","status":"error","percent":0,"attempt":0,"error":")" +
                    message + R"("})"}));
  EXPECT_TRUE(calls().empty());
  // The mark is cleared on this path too; left set, it would have every later start refused as
  // already running.
  EXPECT_FALSE(WARMUP_RUNNING.load());
}

TEST_F(WarmupRunnerTest, TheStatusCommandAnswersTheLastReportWithSortedKeys) {
  install("voice");
  std::vector<std::string> during;
  {
    std::lock_guard lock(g_mutex);
    // Called during the kokoro step, so it sees the "loading" report at that step's lower
    // percentage, 50, and not the final one.
    g_during = [&] { during.push_back(json::write_compact(distribution_warmup_status())); };
  }
  ASSERT_TRUE(warm());
  EXPECT_EQ(during, std::vector<std::string>{
                        R"({"active":true,"attempt":1,"error":null,"model":"kokoro","percent":50,"status":"loading"})"});
  EXPECT_EQ(json::write_compact(distribution_warmup_status()),
            R"({"active":false,"attempt":0,"error":null,"model":"all","percent":100,"status":"complete"})");

  // Checks the conversion by itself: quotes in the error are escaped.
  WarmupStatus status;
  status.active = true;
  status.model = "llm";
  status.status = "retrying";
  status.percent = 75;
  status.attempt = 2;
  status.error = "a \"quoted\" failure";
  EXPECT_EQ(json::write_compact(warmup_status_to_value(status)),
            R"({"active":true,"attempt":2,"error":"a \"quoted\" failure","model":"llm","percent":75,"status":"retrying"})");
  // A status that has had no report is "idle", with an empty model and a null error.
  EXPECT_EQ(json::write_compact(warmup_status_to_value(WarmupStatus{})),
            R"({"active":false,"attempt":0,"error":null,"model":"","percent":0,"status":"idle"})");
  // The fixed answer for a status that cannot be read has the same six keys as a normal one, so a
  // caller can handle both alike.
  EXPECT_EQ(json::write_compact(warmup_status_unavailable()),
            R"({"active":false,"attempt":0,"error":"Warmup status lock unavailable","model":"all","percent":0,"status":"error"})");
}

// The pause between the attempts, on the real clock: the second attempt starts no sooner than
// two seconds after the first failed.
TEST(WarmupRunnerRealTime, TheSecondAttemptStartsTwoSecondsAfterTheFirstFailed) {
  // Does not use the fixture, whose clock only records pauses; here the wait really takes place.
  TempFolder temp;
  ScopedEnv env{{{"KIVO_DATA_DIR", (temp / "data").string()}, {"KIVO_MODELS_DIR", (temp / "models").string()}}};
  ScopedPackSeam seam{catalogue_of({{"stt", one_file("stt.bin")}})};
  put(temp / "models" / "stt.bin", "x");
  // Static because the probe is a plain function of a local struct, which cannot use the test's
  // automatic variables.
  static std::vector<std::chrono::steady_clock::time_point> calls;
  static std::chrono::steady_clock::time_point first_failed;
  // Statics keep their contents if the test is repeated in one process.
  calls.clear();
  struct Timed {
    static Status probe() {
      calls.push_back(std::chrono::steady_clock::now());
      if (calls.size() == 1) {
        // Taken just before the failure is returned, so the measured gap starts no earlier than
        // the failure itself.
        first_failed = std::chrono::steady_clock::now();
        return fail("not yet");
      }
      return {};
    }
  };
  const PostDownloadStep steps[] = {{"stt", "whisper", &Timed::probe, 0, 25, "Whisper"}};
  WarmupApp app;
  // Calls the runner directly instead of going through the command.
  ASSERT_TRUE(run_post_download_warmup(app, steps));
  // Guards the use of calls[1] below.
  ASSERT_EQ(calls.size(), 2u);
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[1] - first_failed);
  EXPECT_GE(gap.count(), 2000);
  // One second of slack for thread start and scheduling, yet tight enough to catch a pause taken
  // twice, which would give at least 4000.
  EXPECT_LT(gap.count(), 3000);
}

}  // namespace
}  // namespace kivo::distribution
