// What the translation and synthesis probes make of an answer, and the guarded probe thread
// both warm-up runners stand on.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/warmup/probe_thread.hpp"
#include "models/warmup/probes.hpp"
#include "platform/child_process.hpp"
#include "platform/os_error.hpp"
#include "platform/threads.hpp"
#include "support/test_support.hpp"
#include "text/base64.hpp"

namespace kivo::models::warmup {
namespace {

std::string shown(const Status& status) { return status ? "ok" : "error: " + status.error(); }

TEST(ProbeChecks, TranslationTextIsBlankOnlyWhenNothingVisibleRemains) {
  struct Case {
    std::string translated;
    std::string expected;
  };
  const Case cases[] = {
      {"", "error: NLLB warmup returned no text"},
      {" \n", "error: NLLB warmup returned no text"},
      {"\t\r\n \u00a0\u2003\u3000", "error: NLLB warmup returned no text"},  // Unicode white space too
      {"Listo", "ok"},
      {"  x  ", "ok"},
      {"\u00bfListo?", "ok"},
      {"\u200b", "ok"},  // a zero-width space is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.translated);
    EXPECT_EQ(shown(check_nllb_warmup_text(c.translated)), c.expected);
  }
}

TEST(ProbeChecks, SynthesisAudioMustDecodeToMoreThanAHeader) {
  // Filler rather than a real header: the cases below show that the decoded size decides, not the
  // content. 44 bytes are refused and 45 pass.
  const std::string header44(44, 'h');
  struct Case {
    std::string name;
    std::string audio;
    std::string expected;
  };
  // The malformed cases expect the decode error, which comes ahead of the size check: "QUJDQQ"
  // stands for just 4 bytes, yet it is not reported as missing audio. The 60 dashes have a valid
  // length and would make 45 bytes, enough to pass, so only their alphabet can get them refused.
  const Case cases[] = {
      {"header only, with the prefix", "data:audio/wav;base64," + text::base64_encode(header44),
       "error: Kokoro warmup returned no audio"},
      {"one sample byte more", "data:audio/wav;base64," + text::base64_encode(header44 + "s"), "ok"},
      {"no prefix: decoded whole", text::base64_encode(header44 + "s"), "ok"},
      {"no prefix, header only", text::base64_encode(header44), "error: Kokoro warmup returned no audio"},
      {"empty data", "data:audio/wav;base64,", "error: Kokoro warmup returned no audio"},
      {"another prefix is part of the text", "data:audio/mp3;base64," + text::base64_encode(header44 + "s"),
       "error: Kokoro warmup audio decode failed: Invalid base64 text"},
      {"outside the alphabet", "data:audio/wav;base64," + text::base64_encode(header44 + "s") + "*",
       "error: Kokoro warmup audio decode failed: Invalid base64 text"},
      {"padding missing", "data:audio/wav;base64," + std::string("QUJD") + "QQ",
       "error: Kokoro warmup audio decode failed: Invalid base64 text"},
      {"URL-safe alphabet", "data:audio/wav;base64," + std::string(60, '-'),
       "error: Kokoro warmup audio decode failed: Invalid base64 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(check_kokoro_warmup_audio(c.audio)), c.expected);
  }
}

// What the probes saw of their thread; the probes are plain functions.
std::string g_seen;

Status succeeds() {
  // Written on the probe's thread and read by the test once the run has returned. The stack is
  // reported as a threshold, so a larger one passes too.
  g_seen = kivo::testing::current_thread_name() +
           (kivo::testing::current_stack_size() >= 8u * 1024 * 1024 ? " 8M" : " small");
  return {};
}
Status fails() { return fail("model file unreadable"); }
Status throws_standard() { throw std::runtime_error("phonemizer exploded"); }
// Not derived from std::exception, so a handler for that type alone would let it escape the
// thread.
Status throws_other() { throw 42; }
// Leaves the thread without returning a status or throwing an exception of its own, so the runner
// has to notice that no result was left behind.
Status ends_thread() { ::pthread_exit(nullptr); }

// Text is shown for failed and not_started only; for a panic the tests compare just the kind.
std::string shown(const ProbeThreadOutcome& outcome) {
  using Kind = ProbeThreadOutcome::Kind;
  switch (outcome.kind) {
    case Kind::succeeded: return "succeeded";
    case Kind::failed: return "failed: " + outcome.text;
    case Kind::panicked: return "panicked";
    case Kind::no_outcome: return "no outcome";
    case Kind::not_started: return "not started: " + outcome.text;
  }
  return "?";
}

TEST(ProbeThread, OutcomesOfAProbeOnItsOwnThread) {
  struct Case {
    Probe probe;
    std::string expected;
  };
  const Case cases[] = {
      {&succeeds, "succeeded"},
      {&fails, "failed: model file unreadable"},
      {&throws_standard, "panicked"},
      {&throws_other, "panicked"},
      {&ends_thread, "no outcome"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(shown(run_probe_on_thread("warmup-whisper", c.probe)), c.expected);
  }
  // The table above has already run this probe under another name, so its record is cleared before
  // the name and stack are checked.
  g_seen.clear();
  ASSERT_EQ(shown(run_probe_on_thread("warmup-kokoro", &succeeds)), "succeeded");
  EXPECT_EQ(g_seen, "warmup-kokoro 8M");
}

TEST(ProbeThread, AThreadThatCannotStartRunsNothing) {
  // The fault answers EAGAIN for this one thread name and 0 for others; the runner must hand that
  // error's text back in its outcome.
  platform::ScopedThreadFault fault([](std::string_view name) { return name == "warmup-llm" ? EAGAIN : 0; });
  // Cleared so that an empty record afterwards proves the probe's body never ran.
  g_seen.clear();
  EXPECT_EQ(shown(run_probe_on_thread("warmup-llm", &succeeds)), "not started: " + platform::os_error_text(EAGAIN));
  EXPECT_EQ(g_seen, "");
}

// A probe that keeps trying to start a service (a program that does not exist, so nothing
// runs) until the closing program refuses it.
Status probe_until_refused() {
  for (;;) {
    auto child = platform::ChildProcess::spawn({"/nonexistent/kivo-service", {}, {}, {}});
    // Any other error, such as the missing program's ENOENT, keeps the loop going; only ECANCELED,
    // the refusal after the stop, ends it.
    if (!child && child.error().code == ECANCELED) return {};
  }
}

// Exits the whole process at once, so a probe started after the stop shows up as exit code 3. The
// codes 4, 5 and 6 below mark the other checks.
Status probe_that_must_not_run() { std::_Exit(3); }

// The exit clean-up's stop is for good, so it runs in a process of its own.
void stop_waits_for_the_running_probe_and_refuses_the_rest() {
  ProbeThreadOutcome running;
  std::thread runner([&] { running = run_probe_on_thread("warmup-test", &probe_until_refused); });
  // Whether the probe had begun or not, it cannot end before the stop closed the gate.
  stop_warmup_probes(std::chrono::minutes(5));
  runner.join();
  // Both orders are valid: a probe already looping sees the refusal and succeeds, while one that
  // comes after the stop fails with the stopped text. The join above makes the outcome complete
  // before it is read.
  if (running.kind != ProbeThreadOutcome::Kind::succeeded &&
      !(running.kind == ProbeThreadOutcome::Kind::failed && running.text == kWarmupStoppedText)) {
    std::_Exit(4);
  }
  const ProbeThreadOutcome later = run_probe_on_thread("warmup-later", &probe_that_must_not_run);
  // The message is spelled out here instead of taken from the constant, so a change of wording
  // fails the test.
  if (later.kind != ProbeThreadOutcome::Kind::failed || later.text != "warm-up stopped: the program is closing") {
    std::_Exit(5);
  }
  // A detached helper (the uninstaller) may still start.
  auto detached = platform::ChildProcess::spawn({"/nonexistent/kivo-helper", {}, {}, {}, {}, false});
  // ENOENT shows that the start was really tried and found no program; a refusal would have given
  // ECANCELED.
  if (detached || detached.error().code != ENOENT) std::_Exit(6);
  std::_Exit(0);
}

TEST(ProbeThread, AfterTheExitsStopNoProbeAndNoServiceStarts) {
  // This style runs the test binary afresh for the child instead of only forking, which matters
  // because the statement starts threads. The lasting stop stays in that child and cannot reach
  // other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_waits_for_the_running_probe_and_refuses_the_rest(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::models::warmup
