// The translation supervision against stand-in programs and a stand-in service on 7781 in the
// test's own network, with the virtual clock: the model-folder check first, reuse only of a
// service that names itself, a child that ends or never answers (and is waited for again, not
// started twice), the program search, and two first calls at once starting one child.
#include <signal.h>

#include <cerrno>
#include <thread>

#include "platform/fault.hpp"

#include "models/nllb_sidecar/nllb_fixture.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// Appends a line to <folder>/starts each time it starts; then `rest` of the script.
std::string counting_program(const fs::path& folder, std::string_view rest = "exec sleep 100000\n") {
  // The port goes to standard output so that a test can see which one the child was given. The
  // default ending uses exec, so the sleep takes over the shell's pid and killing the recorded pid
  // leaves no sleeping process behind.
  return "#!/bin/sh\necho started >> '" + (folder / "starts").string() + "'\necho \"port=$KIVO_NLLB_PORT\"\n" +
         std::string(rest);
}

// A missing file means that the program never ran and counts as zero.
std::size_t starts(const fs::path& folder) {
  const std::string text = fs::exists(folder / "starts") ? slurp(folder / "starts") : std::string();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Signal 0 only asks whether the process exists. An ended child that has not been reaped still
// counts as alive, so a false answer after a stop shows that it was reaped as well. Pid 0 is
// excluded because it would address the test's own group.
bool pid_alive(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Takes the process lock because ensure may be changing the record on another thread. An ended
// child still gives its pid here; 0 means that nothing is recorded.
std::uint32_t recorded_pid() {
  std::lock_guard lock(NLLB_PROCESS.mutex);
  return NLLB_PROCESS.child ? NLLB_PROCESS.child->pid() : 0;
}

class NllbSupervisor : public NllbFixture {};

TEST_F(NllbSupervisor, AReadyFlagAnswersWithoutAProbe) {
  FakeInferenceService service(7781);
  NLLB_READY.store(true);
  // With the folder gone the call still succeeds, which shows that the flag is looked at before
  // the folder.
  fs::remove(models_ / "nllb-200-distilled-600M-ct2");
  EXPECT_EQ(outcome(nllb::ensure()), "ok: kivo_nllb:7781");
  EXPECT_TRUE(service.seen().empty());
  EXPECT_EQ(lines_of(capture_, kNllbLog),
            (std::vector<std::string>{"INFO [nllb::ensure] Check starting. Current NLLB_READY flag: true"}));
}

TEST_F(NllbSupervisor, WithoutTheModelFolderARunningServiceIsNotUsed) {
  FakeInferenceService service(7781);
  service.set_health({200, std::string(kNllbReadyHealth)});
  fs::remove(models_ / "nllb-200-distilled-600M-ct2");
  // First nothing stands at the path, then a plain file does; both count as a missing model.
  for (bool as_file : {false, true}) {
    SCOPED_TRACE(as_file);
    if (as_file) put(models_ / "nllb-200-distilled-600M-ct2", "not a folder");
    EXPECT_EQ(outcome(nllb::ensure()), "error: NLLB model not found in MODELS_DIR");
  }
  // The ready service was never asked, so the folder check comes before the health probe.
  EXPECT_TRUE(service.seen().empty());
  EXPECT_FALSE(NLLB_READY.load());
  const auto lines = lines_of(capture_, kNllbLog);
  // Two calls with two lines each.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "ERROR [nllb::ensure] FATAL: model missing from MODELS_DIR.");
}

TEST_F(NllbSupervisor, AServiceThatNamesItselfIsReusedAndOutlivesTheStop) {
  FakeInferenceService service(7781);
  service.set_health({200, std::string(kNllbReadyHealth)});
  EXPECT_EQ(outcome(nllb::ensure()), "ok: kivo_nllb:7781");
  EXPECT_TRUE(NLLB_READY.load());
  EXPECT_EQ(lines_of(capture_, kNllbLog),
            (std::vector<std::string>{
                "INFO [nllb::ensure] Check starting. Current NLLB_READY flag: false",
                "INFO [nllb::ensure] Externally spawned kivo-nllb detected on port 7781! Bypassing spawn."}));
  stop_nllb();
  EXPECT_FALSE(NLLB_READY.load());
  EXPECT_TRUE(nllb_health_ok());
  EXPECT_EQ(lines_of(capture_, kNllbLog).size(), 2u);  // no child: the stop says nothing
}

TEST_F(NllbSupervisor, WhatCountsAsNoServiceStartsAChildThatCannotTakeThePort) {
  struct Case {
    std::string name;
    CannedReply reply;
    bool slow = false;
  };
  const Case cases[] = {
      {"not ready", {200, R"({"ready":false,"service":"kivo_nllb"})"}},
      {"not json", {200, "ok"}},
      {"another service", {200, R"({"ready":true,"service":"kivo_inference"})"}},
      {"too slow", {200, std::string(kNllbReadyHealth)}, true},
  };
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path(), "echo 'address in use' >&2\nexit 1\n"));
  VirtualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round only, which frees the port for the next case.
    FakeInferenceService service(7781);
    service.on("/health", [c](const SeenRequest&) {
      // A real sleep, which the virtual clock does not shorten: the probe has to give up before
      // 2.5 seconds although the late answer would be a good one.
      if (c.slow) std::this_thread::sleep_for(2500ms);
      return c.reply;
    });
    EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 1");
    EXPECT_FALSE(NLLB_READY.load());
    // The health probe goes out without the token, since whatever holds the port has not yet
    // proved to be the service.
    for (const auto& request : service.seen()) EXPECT_EQ(request.authorization, std::nullopt);
  }
  // One start for each of the four cases: a refused reply leads to a new child, and the one that
  // ended in the round before does not prevent it.
  EXPECT_EQ(starts(temp_.path()), 4u);
}

TEST_F(NllbSupervisor, AChildThatEndsIsLoggedAndReplacedAtTheNextCall) {
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path(), "echo 'FATAL: no model' >&2\nexit 1\n"));
  VirtualClock clock;
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 1");
  EXPECT_EQ(slurp(nllb_stderr_log()), "FATAL: no model\n");
  EXPECT_EQ(slurp(nllb_stdout_log()), "port=7781\n");
  EXPECT_EQ(mode_of(nllb_stdout_log()), 0600u);
  EXPECT_EQ(mode_of(nllb_stderr_log()), 0600u);
  EXPECT_NE(recorded_pid(), 0u);  // the ended child stays recorded (reaped) until the next start

  // The different exit code shows that the second call ran the new program and did not repeat the
  // first result.
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path(), "exit 3\n"));
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 3");
  EXPECT_EQ(slurp(nllb_stderr_log()), "");  // emptied at the new start
  EXPECT_EQ(starts(temp_.path()), 2u);
  const std::string program = (exe_dir_ / "kivo_nllb").string();
  std::vector<std::string> expected;
  for (const char* status : {"exit code: 1", "exit code: 3"}) {
    expected.push_back("INFO [nllb::ensure] Check starting. Current NLLB_READY flag: false");
    expected.push_back("INFO [nllb::ensure] Spawning or verifying subprocess...");
    // The first child's end is noted in the process record only when the second call looks at it,
    // so this line belongs to the second round alone.
    if (std::string_view(status) == "exit code: 3") expected.push_back("WARN [nllb] Subprocess exited: exit code: 1");
    expected.push_back("INFO [nllb] Spawning subprocess: " + program);
    // The N stands where the real pid was, because lines_of puts it in place of the number.
    expected.push_back("INFO [nllb] Subprocess spawned (PID: N)");
    expected.push_back("INFO [nllb::ensure] Entering 30s readiness loop...");
    expected.push_back("ERROR [nllb::ensure] Child process died prematurely with status " + std::string(status));
  }
  EXPECT_EQ(lines_of(capture_, kNllbLog), expected);
}

TEST_F(NllbSupervisor, AChildThatNeverAnswersKeepsRunningAndIsWaitedForAgain) {
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path()));
  VirtualClock clock;
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess did not become ready within 30s");
  // The wait starts with five short pauses and then slows down: 5 x 200 ms is 1 s, and the resize
  // adds 56 x 500 ms, which is 28 s, so 61 pauses make 29 s.
  std::vector<long> expected(5, 200);
  expected.resize(61, 500);
  EXPECT_EQ(clock.sleeps_ms(), expected);
  // Running out of time is an error for the caller, but the child is neither killed nor forgotten,
  // since a slow model load may still finish.
  const std::uint32_t pid = recorded_pid();
  EXPECT_TRUE(pid_alive(pid));
  std::vector<std::string> waits;
  for (const auto& line : lines_of(capture_, kNllbLog)) {
    if (line.find("Waiting") != std::string::npos) waits.push_back(line);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"INFO [nllb] Waiting for kivo-nllb subprocess... (5s)",
                                             "INFO [nllb] Waiting for kivo-nllb subprocess... (10s)",
                                             "INFO [nllb] Waiting for kivo-nllb subprocess... (15s)",
                                             "INFO [nllb] Waiting for kivo-nllb subprocess... (20s)",
                                             "INFO [nllb] Waiting for kivo-nllb subprocess... (25s)",
                                             "INFO [nllb] Waiting for kivo-nllb subprocess... (30s)"}));

  // The next call waits for the same child (no second start); once it answers, that is the
  // service.
  const std::size_t before = lines_of(capture_, kNllbLog).size();
  auto entered_twice = [&] {
    const auto lines = lines_of(capture_, kNllbLog);
    return std::count(lines.begin(), lines.end(), "INFO [nllb::ensure] Entering 30s readiness loop...") == 2;
  };
  std::optional<FakeInferenceService> service;
  std::thread up([&] {
    // The limit is in real time. Without it, a second call that never reached its loop would leave
    // the join below hanging.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!entered_twice() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (entered_twice()) {
      service.emplace(7781);
      service->set_health({200, std::string(kNllbReadyHealth)});
    }
  });
  const std::string second = outcome(nllb::ensure());
  up.join();
  EXPECT_EQ(second, "ok: kivo_nllb:7781");
  EXPECT_EQ(starts(temp_.path()), 1u);
  EXPECT_EQ(recorded_pid(), pid);
  auto lines = lines_of(capture_, kNllbLog);
  // Drops what the first call logged. The waiting lines go as well, because how many there are
  // depends on when the helper thread opens the port; for the same reason only the start of the
  // last line is compared.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase_if(lines, [](const std::string& line) { return line.find("Waiting") != std::string::npos; });
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("INFO [nllb::ensure] Health check PASSED on attempt ")) << lines.back();
  lines.pop_back();
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO [nllb::ensure] Check starting. Current NLLB_READY flag: false",
                                             "INFO [nllb::ensure] Spawning or verifying subprocess...",
                                             "INFO [nllb::ensure] Entering 30s readiness loop..."}));
  // Unlike a reused service, this child belongs to the supervisor, so the stop ends it and clears
  // the record.
  stop_nllb();
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_EQ(recorded_pid(), 0u);
}

TEST_F(NllbSupervisor, TheProgramIsFoundBesideOrInTheParentsReleaseOrDebugFolder) {
  write_program(exe_dir_ / "kivo-nllb", counting_program(temp_.path(), "exit 9\n"));  // not a name of ours
  fs::create_directories(install_ / "release");
  fs::create_directories(install_ / "debug");
  write_program(install_ / "debug" / "kivo_nllb", "#!/bin/sh\nexit 5\n");
  // The exit codes tell the folders apart: 4 is release and 5 is debug. Both programs are present
  // at the first call, so the 4 proves that release is searched first.
  write_program(install_ / "release" / "kivo_nllb", "#!/bin/sh\nexit 4\n");
  VirtualClock clock;
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 4");
  fs::remove(install_ / "release" / "kivo_nllb");
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 5");
  fs::remove(install_ / "debug" / "kivo_nllb");
  EXPECT_EQ(outcome(nllb::ensure()),
            "error: kivo_nllb binary not found. Build it with `cmake --build <build folder> --target kivo_nllb` and keep "
            "it beside kivo-triage (searched " +
                exe_dir_.string() + " and the release and debug folders of its parent).");
  // The program with the hyphen in its name would have added a line had it been run.
  EXPECT_EQ(starts(temp_.path()), 0u);

  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path()));
  {
    // Only the spawn step fails, and 0 lets other operations through. The program is now in place,
    // so the error comes from the spawn and not from the search.
    platform::ScopedFault refused([](platform::Op op, const fs::path&) { return op == platform::Op::spawn ? EAGAIN : 0; });
    EXPECT_EQ(outcome(nllb::ensure()), "error: Failed to spawn kivo-nllb: Resource temporarily unavailable (os error 11)");
  }
  EXPECT_EQ(starts(temp_.path()), 0u);
  // A failed spawn leaves no child recorded, and the one that ended with code 5 is gone as well.
  EXPECT_EQ(recorded_pid(), 0u);
}

TEST_F(NllbSupervisor, TwoFirstCallsAtOnceStartOneChild) {
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path()));
  std::optional<FakeInferenceService> service;
  std::thread up([&] {
    if (wait_until([&] { return starts(temp_.path()) >= 1; }, 20s)) {
      std::this_thread::sleep_for(300ms);  // long enough for a second start to happen, were it allowed
      service.emplace(7781);
      service->set_health({200, std::string(kNllbReadyHealth)});
    }
  });
  // Failing placeholders, so a call that left its result unset could not pass. Each thread writes
  // its own variable, and both are read only after the joins.
  Result<std::string> first = fail(""), second = fail("");
  std::thread other([&] { second = nllb::ensure(); });
  first = nllb::ensure();
  other.join();
  up.join();
  EXPECT_EQ(outcome(first), "ok: kivo_nllb:7781");
  EXPECT_EQ(outcome(second), "ok: kivo_nllb:7781");
  EXPECT_EQ(starts(temp_.path()), 1u);
}

TEST_F(NllbSupervisor, TheStopKillsTheChildAndLogsIt) {
  write_program(exe_dir_ / "kivo_nllb", counting_program(temp_.path()));
  VirtualClock clock;
  // Nothing answers on the port, so the call runs out of time with an error and leaves a living
  // child, which is the state this case needs.
  ASSERT_FALSE(nllb::ensure());
  const std::uint32_t pid = recorded_pid();
  ASSERT_TRUE(pid_alive(pid));
  stop_nllb();
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_EQ(lines_of(capture_, kNllbLog).back(), "INFO [nllb] Subprocess terminated");
}

}  // namespace
}  // namespace kivo::models
