// The speech-to-text supervision against stand-in programs and a stand-in service on 7783 in
// the test's own network, with the virtual clock: reuse only of a service that names itself,
// the checks before a start, the program search, a child that ends or never answers, the
// excerpt of its error log, and two first calls at once.
#include <signal.h>

#include <cerrno>
#include <thread>

#include "platform/fault.hpp"

#include "models/whisper_sidecar/whisper_fixture.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// Appends a line to <folder>/starts each time it starts, then runs until killed.
std::string counting_program(const fs::path& folder) {
  // The exec hands the shell's PID to sleep, so killing the recorded PID ends the sleeper itself.
  // The line in starts is written before that, so a count of 1 means the child is already running.
  return "#!/bin/sh\necho started >> '" + (folder / "starts").string() + "'\necho \"port=$KIVO_WHISPER_PORT\"\nexec sleep 100000\n";
}

// Counts newlines, one for each start; a file that was never created means the program never ran
// and gives 0.
std::size_t starts(const fs::path& folder) {
  const std::string text = fs::exists(folder / "starts") ? slurp(folder / "starts") : std::string();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// "ok: <label>" or "error: <text>", so a mismatch prints readably.
std::string outcome(const Result<std::string>& result) { return result ? "ok: " + *result : "error: " + result.error(); }

// Signal 0 delivers nothing and only asks whether the PID exists. A zombie still exists, so false
// after a stop shows that the child was reaped as well as killed. PID 0 is ruled out first because
// kill would take it as the caller's own process group and succeed.
bool pid_alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Takes the process mutex because a test may poll this from a second thread while ensure_whisper
// runs; 0 stands for no recorded child.
std::uint32_t recorded_pid() {
  std::lock_guard lock(WHISPER_PROCESS.mutex);
  return WHISPER_PROCESS.child ? WHISPER_PROCESS.child->pid() : 0;
}

class WhisperSupervisor : public WhisperFixture {};

TEST_F(WhisperSupervisor, AReadyFlagAnswersWithoutAProbe) {
  FakeInferenceService service(7783);
  WHISPER_READY.store(true);
  EXPECT_EQ(outcome(ensure_whisper()), "ok: kivo_whisper:7783");
  // An empty request list shows that the flag alone decided: not even /health was asked.
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(WhisperSupervisor, AServiceThatNamesItselfIsReusedAndOutlivesTheStop) {
  FakeInferenceService service(7783);
  service.set_health({200, std::string(kWhisperReadyHealth)});
  // No model file and no program: a reused service needs neither.
  EXPECT_EQ(outcome(ensure_whisper()), "ok: kivo_whisper:7783");
  EXPECT_TRUE(WHISPER_READY.load());
  EXPECT_EQ(lines_of(capture_, kWhisperLog),
            (std::vector<std::string>{"INFO [whisper] External subprocess already running on port 7783"}));
  // A reused service is not recorded as a child, which leaves the stop below with nothing to kill:
  // it clears the flag and the service keeps answering.
  EXPECT_EQ(recorded_pid(), 0u);
  stop_whisper();
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_TRUE(whisper_health_ok());
}

TEST_F(WhisperSupervisor, AnAnswerThatIsNotAReadyKivoWhisperIsNoService) {
  // Each reply breaks one condition: another service's name, no name, ready false, ready as a
  // string instead of a boolean, and a body that is not JSON.
  const CannedReply replies[] = {
      {200, R"({"ready":true,"service":"kivo_nllb"})"},
      {200, R"({"ready":true})"},
      {200, R"({"ready":false,"service":"kivo_whisper"})"},
      {200, R"({"ready":"true","service":"kivo_whisper"})"},
      {200, "ready"},
  };
  FakeInferenceService service(7783);
  for (const CannedReply& reply : replies) {
    SCOPED_TRACE(reply.body);
    service.set_health(reply);
    EXPECT_FALSE(whisper_health_ok());
  }
  service.set_health({503, std::string(kWhisperReadyHealth)});
  EXPECT_TRUE(whisper_health_ok());  // the status is not what counts
}

TEST_F(WhisperSupervisor, AForeignHolderOfThePortIsNeverReusedAndGetsNoToken) {
  FakeInferenceService service(7783);
  service.set_health({200, R"({"ready":true,"service":"something_else"})"});
  add_model();
  // The holder is not accepted as the service, so a start goes ahead; this program fails as one
  // would that finds the port taken.
  write_program(exe_dir_ / "kivo_whisper", "#!/bin/sh\necho 'address in use' >&2\nexit 1\n");
  EXPECT_EQ(outcome(ensure_whisper()), "error: kivo_whisper exited before becoming ready (exit code: 1). Whisper stderr: address in use");
  EXPECT_FALSE(WHISPER_READY.load());
  // Covers what the holder saw during the whole start: health probes alone, without the
  // Authorization header that carries the token.
  for (const auto& request : service.seen()) {
    EXPECT_EQ(request.target, "/health");
    EXPECT_EQ(request.authorization, std::nullopt);
  }
}

TEST_F(WhisperSupervisor, TheChecksBeforeAStart) {
  // The program is in place but no model is, so the error and the zero starts show that the model
  // check stops the start before anything is run.
  write_program(exe_dir_ / "kivo_whisper", counting_program(temp_.path()));
  EXPECT_EQ(outcome(ensure_whisper()), "error: No ggml Whisper model found in MODELS_DIR");
  EXPECT_EQ(starts(temp_.path()), 0u);

  fs::remove(exe_dir_ / "kivo_whisper");
  add_model("ggml-small.bin");
  auto missing = ensure_whisper();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "kivo_whisper binary not found. Build it with `cmake --build <build folder> --target kivo_whisper` and keep "
            "it beside kivo-triage (searched " +
                exe_dir_.string() + " and the release and debug folders of its parent).");
  write_program(exe_dir_ / "kivo_whisper", counting_program(temp_.path()));
  {
    // The hook returns an errno for the operation it wants to fail and 0 to let others through, so
    // just the spawn is refused. EAGAIN is 11 on Linux, the number in the expected text.
    platform::ScopedFault refused([](platform::Op op, const fs::path&) { return op == platform::Op::spawn ? EAGAIN : 0; });
    EXPECT_EQ(outcome(ensure_whisper()),
              "error: Failed to spawn kivo-whisper: Resource temporarily unavailable (os error 11)");
  }
  EXPECT_EQ(starts(temp_.path()), 0u);
  EXPECT_EQ(recorded_pid(), 0u);
}

TEST_F(WhisperSupervisor, TheProgramIsLookedForUnderBothNamesInThreePlaces) {
  add_model("ggml-base.en.bin");
  fs::create_directories(install_ / "release");
  fs::create_directories(install_ / "debug");
  // The first name everywhere before the second; beside kivo-triage, then release, then debug.
  write_program(install_ / "debug" / "kivo_whisper", "#!/bin/sh\necho debug-first >&2\nexit 4\n");
  // The hyphenated name sits in the first place searched, yet the underscore name in debug, the
  // last place, must win: exit code 4 and not 5 proves that the name outranks the folder.
  write_program(exe_dir_ / "kivo-whisper", "#!/bin/sh\necho beside-second >&2\nexit 5\n");
  // Writable by others: passed over as if it were not there.
  write_program(install_ / "release" / "kivo_whisper", "#!/bin/sh\necho planted >&2\nexit 6\n", 0777);
  EXPECT_EQ(ensure_whisper().error(), "kivo_whisper exited before becoming ready (exit code: 4). Whisper stderr: debug-first");
  // With debug gone, the one underscore file left is the refused one in release, so the search
  // falls through to the hyphenated name and exit code 5.
  fs::remove(install_ / "debug" / "kivo_whisper");
  EXPECT_EQ(ensure_whisper().error(), "kivo_whisper exited before becoming ready (exit code: 5). Whisper stderr: beside-second");
  const auto lines = lines_of(capture_, kWhisperLog);
  // Two searches were made and both passed the refused file, hence two warnings. Had it been run,
  // the exit code would have been 6.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN [whisper]   candidate " + (install_ / "release" / "kivo_whisper").string() +
                           " refused: writable by group or others"),
            2);
}

TEST_F(WhisperSupervisor, AChildThatEndsBeforeItIsReady) {
  add_model();
  write_program(exe_dir_ / "kivo_whisper", "#!/bin/sh\necho \"port=$KIVO_WHISPER_PORT\"\necho boom >&2\nexit 2\n");
  VirtualClock clock;
  EXPECT_EQ(outcome(ensure_whisper()), "error: kivo_whisper exited before becoming ready (exit code: 2). Whisper stderr: boom");
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_EQ(recorded_pid(), 0u);  // forgotten, and reaped
  // The child learns its port from KIVO_WHISPER_PORT, and its standard output lands in the log
  // file.
  EXPECT_EQ(slurp(whisper_stdout_log()), "port=7783\n");
  EXPECT_EQ(mode_of(whisper_stdout_log()), 0600u);
  EXPECT_EQ(mode_of(whisper_stderr_log()), 0600u);
  const auto lines = lines_of(capture_, kWhisperLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO [whisper] Spawning subprocess: " + (exe_dir_ / "kivo_whisper").string());
  // The captured message holds the real PID; lines_of puts N in its place so that the line can be
  // compared.
  EXPECT_EQ(lines[1], "INFO [whisper] Subprocess spawned (PID: N)");

  // The next start empties both log files again.
  write_program(exe_dir_ / "kivo_whisper", "#!/bin/sh\nexit 7\n");
  // The earlier "boom" must not show up here: an error log left over from the last start would be
  // blamed on this one.
  EXPECT_EQ(ensure_whisper().error(),
            "kivo_whisper exited before becoming ready (exit code: 7). Whisper stderr was empty (" +
                whisper_stderr_log().string() + ")");
  EXPECT_EQ(slurp(whisper_stdout_log()), "");
}

TEST_F(WhisperSupervisor, AChildThatNeverAnswersIsKilledAfterSixtyOnePolls) {
  add_model();
  write_program(exe_dir_ / "kivo_whisper", "#!/bin/sh\necho 'loading' >&2\nexec sleep 100000\n");
  VirtualClock clock;
  std::uint32_t pid = 0;
  // The child is forgotten by the time ensure_whisper returns, so a second thread has to catch its
  // PID during the start. The PID is read here only after the join.
  std::thread watcher([&] { wait_until([&] { return (pid = recorded_pid()) != 0; }, 20s); });
  auto result = ensure_whisper();
  watcher.join();
  EXPECT_EQ(outcome(result), "error: kivo_whisper did not become ready within 30s. Whisper stderr: loading");
  // Five short polls, then 56 long ones: 5 x 200 ms + 56 x 500 ms = 29,000 ms, all on the virtual
  // clock.
  std::vector<long> expected(5, 200);
  expected.resize(61, 500);
  EXPECT_EQ(clock.sleeps_ms(), expected);
  EXPECT_EQ(recorded_pid(), 0u);
  EXPECT_FALSE(pid_alive(pid));
  std::vector<std::string> waits;
  for (const auto& line : lines_of(capture_, kWhisperLog)) {
    if (line.find("Waiting") != std::string::npos) waits.push_back(line);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"INFO [whisper] Waiting for kivo-whisper subprocess... (5s)",
                                             "INFO [whisper] Waiting for kivo-whisper subprocess... (10s)",
                                             "INFO [whisper] Waiting for kivo-whisper subprocess... (15s)",
                                             "INFO [whisper] Waiting for kivo-whisper subprocess... (20s)",
                                             "INFO [whisper] Waiting for kivo-whisper subprocess... (25s)",
                                             "INFO [whisper] Waiting for kivo-whisper subprocess... (30s)"}));
}

TEST_F(WhisperSupervisor, AStartedChildThatAnswersIsReadyAndTheStopKillsIt) {
  add_model();
  write_program(exe_dir_ / "kivo_whisper", counting_program(temp_.path()));
  // Declared out here so that the thread below can create the service while it lives on until the
  // end of the test.
  std::optional<FakeInferenceService> service;
  // The service "comes up" once the child runs.
  std::thread up([&] {
    if (wait_until([&] { return starts(temp_.path()) == 1; }, 20s)) {
      service.emplace(7783);
      service->set_health({200, std::string(kWhisperReadyHealth)});
    }
  });
  // Two first calls at once: one start, both answered.
  Result<std::string> first = fail(""), second = fail("");
  std::thread other([&] { second = ensure_whisper(); });
  first = ensure_whisper();
  other.join();
  up.join();
  EXPECT_EQ(outcome(first), "ok: kivo_whisper:7783");
  EXPECT_EQ(outcome(second), "ok: kivo_whisper:7783");
  // The second caller must share the first one's start; a second spawn would add another line to
  // the file.
  EXPECT_EQ(starts(temp_.path()), 1u);
  const std::uint32_t pid = recorded_pid();
  ASSERT_TRUE(pid_alive(pid));
  stop_whisper();
  EXPECT_FALSE(WHISPER_READY.load());
  EXPECT_EQ(recorded_pid(), 0u);
  EXPECT_FALSE(pid_alive(pid));
  stop_whisper();  // nothing left: only the flag
}

TEST_F(WhisperSupervisor, TheExcerptOfTheErrorLog) {
  const fs::path path = whisper_stderr_log();
  // No start has created the log yet, which is reported as unavailable with the system's error,
  // unlike a log that exists but is empty.
  EXPECT_EQ(whisper_stderr_excerpt(),
            "Whisper stderr unavailable at " + path.string() + ": No such file or directory (os error 2)");
  struct Case {
    std::string content;
    std::string excerpt;
  };
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\r\n";
  // A lone newline counts as empty, a blank line between two others stays as an empty piece, and a
  // final newline adds none. One invalid UTF-8 byte makes the whole log unavailable; it is not
  // replaced or skipped.
  const Case cases[] = {
      {"", "Whisper stderr was empty (" + path.string() + ")"},
      {"\n", "Whisper stderr was empty (" + path.string() + ")"},
      {"one\ntwo", "Whisper stderr: one | two"},
      {twenty, "Whisper stderr: line 9 | line 10 | line 11 | line 12 | line 13 | line 14 | line 15 | line 16 | line 17 | "
               "line 18 | line 19 | line 20"},
      {"a\n\nb\n", "Whisper stderr: a |  | b"},
      {"bad \xff\n", "Whisper stderr unavailable at " + path.string() + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put(path, c.content);
    EXPECT_EQ(whisper_stderr_excerpt(), c.excerpt);
  }
}

}  // namespace
}  // namespace kivo::models
