// The model warm-up runner: order, one named 8 MiB worker per step, the first failure ends
// the run, the runner's own error texts, and the WARMUP records of the event log.
#include <pthread.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "startup/warmup.hpp"
#include "support/test_support.hpp"

namespace kivo::startup {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

// What the steps saw; the steps are plain functions, so they report through these.
std::vector<std::string> g_seen;


// Model is a pointer template argument, so it needs an array with a constant address. It gives
// each step a distinct plain function, since a step takes no parameters that could tell it which
// model it stands for.
template <const char* Model>
Status succeeds() {
  // This runs inside the step, so the thread name and stack size are those of the worker. A stack
  // of at least kWarmupThreadStack is noted as " 8M", giving for example "whisper on
  // warmup-whisper 8M". g_seen has no lock and relies on steps running one at a time.
  g_seen.push_back(std::string(Model) + " on " + kivo::testing::current_thread_name() + (kivo::testing::current_stack_size() >= kWarmupThreadStack ? " 8M" : " small"));
  return {};
}
// The text already names the model. The expected error is this same text, so the runner must pass
// it on without a prefix of its own.
Status fails_with_text() { return fail("nllb: model file unreadable"); }
// The exception's text must not reach the result; the runner answers with its own "nllb panicked
// during warmup".
Status throws() { throw std::runtime_error("phonemizer exploded"); }
// Ends the calling thread without ever producing a Status, so the runner has to notice that no
// result was left. It must only run on a worker, as it would end the test's own thread too.
Status ends_thread() { ::pthread_exit(nullptr); }

// Named arrays, because a string literal cannot be a template argument.
constexpr char kWhisper[] = "whisper";
constexpr char kNllb[] = "nllb";
constexpr char kKokoro[] = "kokoro";
constexpr char kLlm[] = "llm";

class WarmupTest : public ::testing::Test {
 protected:
  // g_seen is global and outlives a test, so entries of an earlier test must go before the next
  // one compares it.
  WarmupTest() { g_seen.clear(); }

  // The event log's records without their time stamps.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::ifstream in(temp_ / "data" / "KIVO_install.log");
    // Matches a prefix such as "[2025-06-15 15:06:40.123] ". A line without it is reported but
    // still collected unchanged, so the comparison that follows shows it.
    const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      out.push_back(std::regex_replace(line, stamp, ""));
    }
    return out;
  }
  // elapsed_ms values are whatever they were; the rest of each record is exact.
  std::vector<std::string> records_without_elapsed() const {
    std::vector<std::string> out;
    // Turns "elapsed_ms=137 " into "elapsed_ms=N ". A record with no digits there does not match
    // and stays as it is, so a missing time still fails the comparison.
    for (auto& r : records()) out.push_back(std::regex_replace(r, std::regex(R"(elapsed_ms=\d+ )"), "elapsed_ms=N "));
    return out;
  }

  // Declared before env_, whose initializer takes the path from it. Members are destroyed in
  // reverse order, so env_ goes before the folder it points to.
  TempFolder temp_;
  ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_ / "data").string()}}};
};

TEST_F(WarmupTest, AllStepsInOrderEachOnItsOwnWorker) {
  const WarmupStep steps[] = {
      {kWhisper, "[warmup] W", &succeeds<kWhisper>},
      {kNllb, "[warmup] N", &succeeds<kNllb>},
      {kKokoro, "[warmup] K", &succeeds<kKokoro>},
      {kLlm, "[warmup] L", &succeeds<kLlm>},
  };
  log::Capture capture;
  EXPECT_TRUE(run_model_warmup(steps));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"whisper on warmup-whisper 8M", "nllb on warmup-nllb 8M",
                                              "kokoro on warmup-kokoro 8M", "llm on warmup-llm 8M"}));
  // Each step writes a start record and then a ready record before the next step starts. A
  // successful record still ends in "error=" with nothing after it.
  EXPECT_EQ(records_without_elapsed(), (std::vector<std::string>{
                                           "[WARMUP] event=step_start model=whisper",
                                           "[WARMUP] event=step_ready model=whisper elapsed_ms=N error=",
                                           "[WARMUP] event=step_start model=nllb",
                                           "[WARMUP] event=step_ready model=nllb elapsed_ms=N error=",
                                           "[WARMUP] event=step_start model=kokoro",
                                           "[WARMUP] event=step_ready model=kokoro elapsed_ms=N error=",
                                           "[WARMUP] event=step_start model=llm",
                                           "[WARMUP] event=step_ready model=llm elapsed_ms=N error=",
                                       }));
  std::vector<std::string> lines;
  // Only info lines are compared, so records of other levels cannot disturb the exact list. The
  // list is one label per step and then the closing line.
  for (const auto& l : capture.lines()) {
    if (l.level == log::Level::info) lines.push_back(l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[warmup] W", "[warmup] N", "[warmup] K", "[warmup] L",
                                             "[warmup] Model warmup complete."}));
}

TEST_F(WarmupTest, FirstFailureEndsTheRunWithItsText) {
  struct Case {
    const char* name;
    Status (*nllb)();
    std::string error;
  };
  // The failing step is always the middle one of three: whisper before it must have run, and
  // kokoro after it must not.
  const Case cases[] = {
      {"error result", &fails_with_text, "nllb: model file unreadable"},
      {"exception", &throws, "nllb panicked during warmup"},
      {"thread ended without a result", &ends_thread, "nllb worker crashed during warmup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is built once for all three cases. Without removing the log and clearing g_seen,
    // the second case would also find the records of the first.
    std::filesystem::remove(temp_ / "data" / "KIVO_install.log");
    g_seen.clear();
    const WarmupStep steps[] = {
        {kWhisper, "[warmup] W", &succeeds<kWhisper>},
        {kNllb, "[warmup] N", c.nllb},
        {kKokoro, "[warmup] K", &succeeds<kKokoro>},
    };
    log::Capture capture;
    auto result = run_model_warmup(steps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(g_seen, std::vector<std::string>{"whisper on warmup-whisper 8M"});
    // The failure record carries the same text as the returned error, and no record for kokoro
    // follows it.
    EXPECT_EQ(records_without_elapsed(), (std::vector<std::string>{
                                             "[WARMUP] event=step_start model=whisper",
                                             "[WARMUP] event=step_ready model=whisper elapsed_ms=N error=",
                                             "[WARMUP] event=step_start model=nllb",
                                             "[WARMUP] event=step_failed model=nllb elapsed_ms=N error=" + c.error,
                                         }));
    // The label of a failed step is not logged at info level, so seeing a label means that its
    // step succeeded.
    EXPECT_FALSE(capture.contains(log::Level::info, "[warmup] N"));
    EXPECT_FALSE(capture.contains(log::Level::info, "Model warmup complete"));
  }
}

TEST_F(WarmupTest, WorkerThatCannotStart) {
  // The function returns the error number a thread's start should fail with. Only the kokoro
  // worker gets EAGAIN; 0 lets the others start.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "warmup-kokoro" ? EAGAIN : 0; });
  const WarmupStep steps[] = {
      {kKokoro, "[warmup] K", &succeeds<kKokoro>},
      {kLlm, "[warmup] L", &succeeds<kLlm>},
  };
  auto result = run_model_warmup(steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "kokoro worker could not start: " + platform::os_error_text(EAGAIN));
  // The kokoro step never ran because it had no worker, and llm did not run because the run had
  // ended.
  EXPECT_TRUE(g_seen.empty());
}

// A slow step is timed from its own start.
Status slow() {
  ::usleep(120'000);
  // It fails after a sleep of 120,000 microseconds, or 120 ms, which is the least time the failure
  // record may show.
  return fail("late");
}

TEST_F(WarmupTest, ElapsedIsCountedPerStepForFailuresToo) {
  const WarmupStep steps[] = {{kWhisper, "[warmup] W", &slow}};
  ASSERT_FALSE(run_model_warmup(steps));
  const auto recs = records();
  // Two records are expected, start and failure, so recs[1] below is the one with the time.
  ASSERT_EQ(recs.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(recs[1], m, std::regex(R"(\[WARMUP\] event=step_failed model=whisper elapsed_ms=(\d+) error=late)")))
      << recs[1];
  const long ms = std::stol(m[1]);
  // A sleep may last longer than asked but not shorter, so 120 is a firm lower bound. The upper
  // bound is wide to allow for a busy machine.
  EXPECT_GE(ms, 120);
  EXPECT_LT(ms, 5000);
}

TEST_F(WarmupTest, TheBuiltInStepsStopAtTheFirstModelThatIsMissing) {
  // An empty folder makes the first built-in step fail, whatever models the machine really has.
  const TempFolder models_dir;
  const ScopedEnv models_env{{{"KIVO_MODELS_DIR", models_dir.path().string()}}};
  std::vector<std::string> models;
  for (const auto& step : warmup_steps()) models.emplace_back(step.model);
  EXPECT_EQ(models, (std::vector<std::string>{"whisper", "nllb", "kokoro", "llm"}));
  auto result = run_model_warmup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No ggml Whisper model found in MODELS_DIR");
  EXPECT_EQ(records_without_elapsed(),
            (std::vector<std::string>{"[WARMUP] event=step_start model=whisper",
                                      "[WARMUP] event=step_failed model=whisper elapsed_ms=N error=No ggml Whisper "
                                      "model found in MODELS_DIR"}));
}

TEST_F(WarmupTest, EachBuiltInStepIsItsModelsProbe) {
  // Run alone over an empty models folder, each probe stops at its own missing model.
  const TempFolder models_dir;
  const ScopedEnv models_env{{{"KIVO_MODELS_DIR", models_dir.path().string()}}};
  const std::string expected[] = {"No ggml Whisper model found in MODELS_DIR", "NLLB model not found in MODELS_DIR",
                                  "Kokoro ONNX model not found"};
  // Goes by the number of texts, three, so it covers whisper, nllb and kokoro out of the four
  // built-in steps.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const WarmupStep& step = warmup_steps()[i];
    SCOPED_TRACE(step.model);
    // A span of one element runs this step alone. In the full list whisper would fail first and
    // the later probes would never be reached.
    auto result = run_model_warmup(std::span(&step, 1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected[i]);
  }
}

}  // namespace
}  // namespace kivo::startup
