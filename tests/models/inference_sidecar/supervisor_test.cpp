// The start-up supervision of the language-model service against small stand-ins: programs
// that exit at once or run without answering, a stand-in service on port 8000 whose /health
// the test scripts, a port holder that is not HTTP at all. Waiting runs on a virtual clock,
// so the 120/600 s time-outs and the 300 s grace period are exact figures here.
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "models/inference_sidecar/sidecar_logs.hpp"
#include "platform/child_process.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// The tail of the not-found error, given as literal text so that a change to the list of searched
// names shows up here. It is a raw string because the message itself contains quotes.
constexpr std::string_view kNotFoundNames = R"(["kivo_inference", "kivo-inference", "kivo_inference-x86_64-linux-gnu"])";
// The closing message for a port that was free before the first start. The same text is expected
// in three places: the returned error, the last ERROR line of the log and the error= field of the
// warmup_failed event.
constexpr std::string_view kFailedNotInUse =
    "kivo-inference failed to start after 2 attempts. port_in_use_at_start=false, port=8000";

// Events with the figures that change from run to run written as N.
std::vector<std::string> normalized(std::vector<std::string> events) {
  // The key is captured and put back by $1, so "pid=812 elapsed_ms=3204" becomes "pid=N
  // elapsed_ms=N". Fields such as port, attempt, elapsed_s and timeout_s do not match and stay
  // exact.
  static const std::regex figures("(pid|elapsed_ms)=[0-9]+");
  for (auto& event : events) event = std::regex_replace(event, figures, "$1=N");
  return events;
}

// A killed child keeps its /proc entry as a zombie until its parent has waited for it, so true
// here means the process was reaped as well as ended.
bool process_gone(std::uint32_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Takes the pid out of a raw sidecar_spawned event, so it must be given the line before
// normalized() has replaced the digits. Without a number to find, the result is 0.
std::uint32_t pid_of(const std::string& spawned_event) {
  std::smatch match;
  static const std::regex pid("pid=([0-9]+)");
  return std::regex_search(spawned_event, match, pid) ? static_cast<std::uint32_t>(std::stoul(match[1])) : 0;
}

// Adds the expected log text to the fixture. The helpers build whole lines in the order the
// supervisor writes them, so a test can compare the complete log and notice an extra, missing or
// moved line.
class SupervisorTest : public SidecarFixture {
 protected:
  // Waiting lines are dropped by default because their number depends on how many polls pass
  // before a real child is seen to exit or a service answers. With them gone the rest of the log
  // can be compared exactly.
  std::vector<std::string> sidecar_lines(bool keep_waiting = false) const {
    std::vector<std::string> lines;
    for (auto& line : lines_of(capture_, kSidecarLog)) {
      if (!keep_waiting && line.find("Waiting for kivo-inference HTTP") != std::string::npos) continue;
      lines.push_back(line);
    }
    return lines;
  }
  std::string info(std::string text) const { return "INFO [inference-sidecar] " + text; }
  // The paths and their order come from cpu_sidecar_candidates itself, so this checks the exists=
  // flags and the place of the lines, not the search folders. Passing "" as the present path
  // matches no candidate, and every line then says exists=false.
  std::vector<std::string> cpu_candidates(std::string_view name, std::string_view present) const {
    std::vector<std::string> lines;
    for (const auto& path : cpu_sidecar_candidates(exe_dir_, name)) {
      lines.push_back(info("  candidate " + path.string() + " exists=" + (path.string() == present ? "true" : "false")));
    }
    return lines;
  }
  // The lines of one attempt whose program kivo_inference beside kivo-triage exits at once.
  std::vector<std::string> exiting_attempt(int attempt) const {
    const std::string program = (exe_dir_ / "kivo_inference").string();
    std::vector<std::string> lines;
    // The respawn line belongs to the second attempt alone and comes before its search, which is
    // run again from the start.
    if (attempt == 2) lines.push_back(info("Respawn attempt 2..."));
    lines.push_back(info("exe_dir = " + exe_dir_.string()));
    // Candidates are listed for the first name alone: the program is found under it, so the other
    // names are not looked up. Compare the test without a program, where every name is listed.
    for (auto& line : cpu_candidates("kivo_inference", program)) lines.push_back(line);
    lines.push_back(info("Using binary: " + program));
    lines.push_back(info("Spawning subprocess: " + program));
    lines.push_back(info("Subprocess spawned (PID: N, port: 8000, binary: " + program + ")"));
    lines.push_back(info("Logs: " + data_.string() + "/kivo_inference_{stdout,stderr}.log"));
    // The code 3 is the exit status of the kExitsThree program, carried through to the log.
    lines.push_back("ERROR [inference-sidecar] Subprocess exited prematurely: exit code: 3");
    // This message keeps the line break between the two stderr lines. The other messages that
    // quote stderr, such as the process diagnostic, join the lines with " | " instead.
    lines.push_back(
        "ERROR [inference-sidecar] stderr tail:\nport=8000 tier=low\n[kivo-inference] FATAL: no model file in the "
        "models folder");
    lines.push_back("ERROR [inference-sidecar] Startup contract failed on attempt " + std::to_string(attempt) + "/2");
    return lines;
  }
};

TEST_F(SupervisorTest, NoCpuProgramAnywhereEndsAtOnceWithoutAFailureRecord) {
  VirtualClock clock;
  write_program(exe_dir_ / "kivo_inference_gpu", kRunsSilently);  // the low profile never looks at it
  auto started = ensure_inference_sidecar();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "kivo_inference binary not found in " + exe_dir_.string() + " \u2014 searched " +
                                 std::string(kNotFoundNames));
  // With no program found the call ends before anything is spawned, and not even a warmup_failed
  // event is written. A start that fails after its attempts does write one.
  EXPECT_EQ(inference_events(data_), std::vector<std::string>{});
  std::vector<std::string> expected = {info("Pre-spawn diagnostic: port 8000 already bound = false"),
                                       info("exe_dir = " + exe_dir_.string())};
  // The names are the outer loop and the folders the inner one: every place is tried for one name
  // before the next name is looked for.
  for (auto name : kCpuProgramNames) {
    for (auto& line : cpu_candidates(name, "")) expected.push_back(line);
  }
  EXPECT_EQ(sidecar_lines(), expected);
  // No sleep at all shows that a missing program is not retried; the 3000 ms pause before a second
  // attempt would appear in this list.
  EXPECT_EQ(clock.sleeps_ms(), std::vector<long>{});
  EXPECT_FALSE(INFERENCE_READY.load());
}

TEST_F(SupervisorTest, AProgramThatExitsIsStartedTwiceAndItsStderrTailLogged) {
  VirtualClock clock;
  write_program(exe_dir_ / "kivo_inference", kExitsThree);
  auto started = ensure_inference_sidecar();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kFailedNotInUse);

  // The port is examined once, before the first attempt, so this line stands outside
  // exiting_attempt() and is not expected again for the second.
  std::vector<std::string> expected = {info("Pre-spawn diagnostic: port 8000 already bound = false")};
  for (auto& line : exiting_attempt(1)) expected.push_back(line);
  for (auto& line : exiting_attempt(2)) expected.push_back(line);
  expected.push_back("ERROR [inference-sidecar] " + std::string(kFailedNotInUse));
  EXPECT_EQ(sidecar_lines(), expected);

  const std::string spawned = "event=sidecar_spawned profile=low accelerated=false pid=N port=8000 binary=kivo_inference";
  // Two spawns but one warmup_failed: the failure event is written per call, after the last
  // attempt, and not per attempt.
  EXPECT_EQ(normalized(inference_events(data_)),
            (std::vector<std::string>{spawned, spawned,
                                      "event=warmup_failed port=8000 elapsed_ms=N error=" + std::string(kFailedNotInUse)}));
  const auto sleeps = clock.sleeps_ms();
  // The sleeps are virtual but the child is a real process, so the number of polls before its exit
  // is noticed can vary. Counting just the 3000 ms pause avoids that, and a count of 1 shows there
  // is no further pause after the second failure.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 3000), 1);
  EXPECT_FALSE(INFERENCE_READY.load());
}

// The same in real time: the second start comes at least 3 s after the first.
TEST_F(SupervisorTest, TheSecondStartComesThreeSecondsAfterTheFirst) {
  // No VirtualClock is set up in this test, so the pause between the attempts is really slept and
  // the test takes at least three seconds.
  write_program(exe_dir_ / "kivo_inference", kExitsThree);
  ASSERT_FALSE(ensure_inference_sidecar());
  std::vector<std::string> stamps;
  std::istringstream lines(slurp(data_ / "KIVO_install.log"));
  for (std::string line; std::getline(lines, line);) {
    // The stamp starts after one leading character and is 23 characters long: date, separator,
    // then a time with milliseconds. The offsets used below count from the start of this cut-out
    // piece.
    if (line.find("event=sidecar_spawned") != std::string::npos) stamps.push_back(line.substr(1, 23));
  }
  ASSERT_EQ(stamps.size(), 2u);
  // Turns the time part into milliseconds since midnight. With 10 hours, 2 minutes, 5 seconds and
  // 250 ms the sum is ((10 * 60 + 2) * 60 + 5) * 1000 + 250 = 36125250.
  auto millis_of_day = [](const std::string& stamp) {
    return ((std::stoi(stamp.substr(11, 2)) * 60 + std::stoi(stamp.substr(14, 2))) * 60 + std::stoi(stamp.substr(17, 2))) *
               1000 +
           std::stoi(stamp.substr(20, 3));
  };
  EXPECT_GE(millis_of_day(stamps[1]) - millis_of_day(stamps[0]), 3000) << stamps[0] << " " << stamps[1];
}

TEST_F(SupervisorTest, APortHeldByAProgramThatIsNotHttpIsReportedAsInUse) {
  VirtualClock clock;
  asio::io_context io;
  // The listener is open before the supervisor runs, so the check made ahead of the first spawn
  // finds the port bound.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000));
  // Each accepted connection is closed at the end of its turn, when peer goes out of scope. A
  // health request therefore connects and then gets no HTTP answer, instead of hanging on a silent
  // socket.
  std::thread closer([&] {
    for (;;) {
      tcp::socket peer(holder.get_executor());
      boost::system::error_code ec;
      holder.accept(peer, ec);
      // The way out of the loop: shutting down the listening socket makes the blocked accept
      // return with an error. Without that the thread would wait for another connection and the
      // join would not return.
      if (ec) return;
    }
  });
  write_program(exe_dir_ / "kivo_inference", kExitsThree);
  auto started = ensure_inference_sidecar();
  ::shutdown(holder.native_handle(), SHUT_RDWR);
  // Joined before the first ASSERT on the result. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable would end the whole test program.
  closer.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "kivo-inference failed to start after 2 attempts. port_in_use_at_start=true, port=8000");
  EXPECT_EQ(sidecar_lines().front(), info("Pre-spawn diagnostic: port 8000 already bound = true"));
  // A bound port that gives no HTTP answer does not prevent the attempts: both are made, and the
  // port is mentioned in the final message. A holder that answers as another service is refused
  // earlier, without a spawn.
  EXPECT_EQ(events_named(data_, "sidecar_spawned").size(), 2u);
}

TEST_F(SupervisorTest, HighProfileWithoutTheGpuProgramFailsBothPasses) {
  VirtualClock clock;
  // The profile is read from this file in the models folder. Without the file the low profile
  // applies, as the other tests show.
  put(models_ / ".performance_profile", "high");
  write_program(exe_dir_ / "kivo_inference", kRunsSilently);  // no fall-back to the CPU build
  auto started = ensure_inference_sidecar();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kFailedNotInUse);
  const std::string refused =
      "ERROR [inference-sidecar] Spawn failed: High performance is selected, but the accelerator sidecar is not installed";
  // The refusal comes before any candidate is listed or program chosen, so a pass consists of the
  // exe_dir line and the error. Unlike a missing CPU program, this failure goes through the second
  // attempt.
  EXPECT_EQ(sidecar_lines(), (std::vector<std::string>{info("Pre-spawn diagnostic: port 8000 already bound = false"),
                                                       info("exe_dir = " + exe_dir_.string()), refused,
                                                       info("Respawn attempt 2..."),
                                                       info("exe_dir = " + exe_dir_.string()), refused,
                                                       "ERROR [inference-sidecar] " + std::string(kFailedNotInUse)}));
  // The whole list can be compared here because no child was started and so no polling took place.
  // What remains is the one pause between the attempts.
  EXPECT_EQ(clock.sleeps_ms(), std::vector<long>{3000});
  // No sidecar_spawned event comes first, since neither pass got as far as starting a process.
  EXPECT_EQ(normalized(inference_events(data_)),
            std::vector<std::string>{"event=warmup_failed port=8000 elapsed_ms=N error=" + std::string(kFailedNotInUse)});
}

// A child that runs without ever answering: the time-out, then the grace period, per build.
TEST_F(SupervisorTest, ASilentChildGetsItsTimeOutThenTheGracePeriod) {
  // One row per build. An empty profile means that no profile file is written; the remaining
  // strings are the pieces of events and log lines that differ between the builds.
  struct Case {
    const char* profile;
    const char* program;
    const char* spawned;
    const char* grace_event;
    const char* grace_line;
    const char* exhausted_line;
  };
  // The totals are the time-out plus the 300 s grace period: 600 + 300 = 900 for the CPU build and
  // 120 + 300 = 420 for the accelerated one.
  const Case cases[] = {
      {"", "kivo_inference", "profile=low accelerated=false", "elapsed_s=600 timeout_s=600", "Primary timeout (600s)",
       "Grace period exhausted (900s total). Giving up."},
      {"high", "kivo_inference_gpu", "profile=high accelerated=true", "elapsed_s=120 timeout_s=120",
       "Primary timeout (120s)", "Grace period exhausted (420s total). Giving up."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Each row gets its own data, models and program folders, which replace those of the fixture.
    // Events and programs of the first row would otherwise be counted in the second.
    TempFolder scratch;
    const fs::path data = scratch / "data";
    ScopedEnv env({{"KIVO_DATA_DIR", data.string()}, {"KIVO_MODELS_DIR", (scratch / "models").string()}});
    ScopedSidecarExeDir exe(scratch / "bin");
    // Tests the first character, so the empty string of the CPU row writes no file.
    if (*c.profile) put(scratch / "models" / ".performance_profile", c.profile);
    write_program(scratch / "bin" / c.program, kRunsSilently);
    log::Capture capture;
    VirtualClock clock;

    ASSERT_FALSE(ensure_inference_sidecar());
    const auto spawned = events_named(data, "sidecar_spawned");
    // An ASSERT and not an EXPECT, because both elements are indexed below.
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_NE(spawned[0].find(c.spawned), std::string::npos) << spawned[0];
    // One grace event per attempt: the second child gets the full time-out and grace period again,
    // not what the first left over.
    EXPECT_EQ(events_named(data, "warmup_grace_period"),
              (std::vector<std::string>{"event=warmup_grace_period port=8000 " + std::string(c.grace_event),
                                        "event=warmup_grace_period port=8000 " + std::string(c.grace_event)}));
    const auto lines = lines_of(capture, kSidecarLog);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARN [inference-sidecar] " + std::string(c.grace_line) +
                             " reached but process is still alive \u2014 entering grace period"),
              2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR [inference-sidecar] " + std::string(c.exhausted_line)), 2);
    // The first waiting line comes at poll 10, seven seconds in, then every ten polls.
    std::vector<std::string> waiting;
    for (const auto& line : lines) {
      // Just the first two waiting lines are kept, as a full run logs many more. From 7 s to 17 s
      // in ten polls means that polling has settled at about one a second by then.
      if (line.find("Waiting for") != std::string::npos && waiting.size() < 2) waiting.push_back(line);
    }
    EXPECT_EQ(waiting, (std::vector<std::string>{info("Waiting for kivo-inference HTTP... (7s, attempt 1)"),
                                                 info("Waiting for kivo-inference HTTP... (17s, attempt 1)")}));
    // The second pass killed the first child; the second is left running, still managed.
    EXPECT_TRUE(process_gone(pid_of(spawned[0])));
    // The call has returned a failure and yet the last child lives on. A later call can then go on
    // waiting for it, which ARunningManagedChildIsWaitedForInsteadOfStartingAnother checks.
    EXPECT_FALSE(process_gone(pid_of(spawned[1])));
    // Needed between the rows as well as for the check below: a child still managed would be
    // waited for by the next row's call, and the program of that row would not be started.
    stop_inference_sidecar();
    EXPECT_TRUE(process_gone(pid_of(spawned[1])));
  }
}

TEST_F(SupervisorTest, AReadyServiceOfOursIsReusedAndOutlivesTheStop) {
  VirtualClock clock;
  FakeInferenceService service;
  ASSERT_TRUE(ensure_inference_sidecar());
  EXPECT_TRUE(INFERENCE_READY.load());
  // elapsed_ms=0 on the virtual clock means the running service was accepted at the first look,
  // without a sleep. No program was written for this test, so a start could not have succeeded in
  // its place.
  EXPECT_EQ(inference_events(data_), std::vector<std::string>{"event=warmup_reused_external port=8000 elapsed_ms=0"});
  EXPECT_EQ(sidecar_lines(), std::vector<std::string>{info("External subprocess already running on port 8000 (model_ready=true)")});

  // Again: the fast path, silently.
  ASSERT_TRUE(ensure_inference_sidecar());
  // The count stays at 1 because the second call returns on the ready flag once the service is
  // confirmed, without writing another reuse event.
  EXPECT_EQ(inference_events(data_).size(), 1u);

  stop_inference_sidecar();
  EXPECT_FALSE(INFERENCE_READY.load());
  EXPECT_EQ(sidecar_lines().size(), 1u);  // no "Subprocess terminated": nothing of ours was running
  // The stop lowers the flag but leaves the external service answering. Just a child held in
  // INFERENCE_PROCESS is ended by it.
  EXPECT_TRUE(inference_health_ok());
  // Recognising a service takes health requests alone, and these carry no token, as the answerer
  // is not yet known to be the right one.
  for (const auto& request : service.seen()) EXPECT_EQ(request.authorization, std::nullopt) << request.target;
}

TEST_F(SupervisorTest, AServiceThatIsNotReadyIsKilledByNameAndANewOneStarted) {
  VirtualClock clock;
  FakeInferenceService service;
  // The service names itself correctly but has no model loaded, and this combination leads to the
  // kill. A different service name leads to a refusal instead.
  service.set_health({200, R"({"model":"m.gguf","ready":false,"service":"kivo_inference"})"});
  add_process(4242, "/opt/kivo/kivo_inference");
  add_process(4243, "/opt/kivo/kivo_inference_gpu");
  add_process(4244, "/opt/kivo/kivo-inference");  // not among the names killed
  add_process(4245, "/usr/bin/python3");
  // Stands in for the real kill, so the made-up pids are recorded and no process on the machine is
  // touched. The lock covers just the list and is released before the health answer is changed.
  platform::ScopedKillHook reload([&](std::uint32_t pid) {
    {
      std::lock_guard lock(kill_mutex_);
      killed_.push_back(pid);
    }
    // The next copy comes up with its model loaded.
    service.set_health({200, std::string(kReadyHealth)});
    return 0;
  });
  write_program(exe_dir_ / "kivo_inference", kRunsSilently);

  ASSERT_TRUE(ensure_inference_sidecar());
  // The CPU and the accelerated program are both ended, whichever profile is chosen. The
  // hyphenated name and the unrelated program are left alone.
  EXPECT_EQ(killed(), (std::vector<std::uint32_t>{4242, 4243}));
  EXPECT_EQ(clock.sleeps_ms(), (std::vector<long>{500, 200}));
  const auto lines = sidecar_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], info("External subprocess already running on port 8000 (model_ready=false)"));
  EXPECT_EQ(lines[1], info("Model not ready. Killing process to force reload."));
  EXPECT_EQ(lines[2], info("Pre-spawn diagnostic: port 8000 already bound = true"));
  EXPECT_EQ(lines.back(), info("Server alive on port 8000 (took 0s, model_ready=true)"));
  EXPECT_EQ(normalized(inference_events(data_)),
            (std::vector<std::string>{
                "event=sidecar_spawned profile=low accelerated=false pid=N port=8000 binary=kivo_inference",
                "event=warmup_ready port=8000 attempt=1 elapsed_ms=N accelerated=false"}));
  // normalized() hides the duration, so the raw event is checked too: the two sleeps of 500 and
  // 200 ms add up to the 700 reported, which shows that the pause after the kill is counted in.
  EXPECT_EQ(inference_events(data_)[1], "event=warmup_ready port=8000 attempt=1 elapsed_ms=700 accelerated=false");
  EXPECT_TRUE(INFERENCE_READY.load());
}

TEST_F(SupervisorTest, AnAnswerWithoutReadinessFailsTheAttemptWithTheStderrTail) {
  VirtualClock clock;
  FakeInferenceService service;
  service.set_health({200, R"({"ready":false,"service":"kivo_inference"})"});
  // exec turns the shell into the sleep, so the pid the supervisor holds is that of the sleeping
  // program and killing it leaves no orphan behind.
  write_program(exe_dir_ / "kivo_inference", "#!/bin/sh\necho 'loading the model' >&2\necho 'out of memory' >&2\nexec sleep 100000\n");
  auto started = ensure_inference_sidecar();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "kivo-inference failed to start after 2 attempts. port_in_use_at_start=true, port=8000");
  const auto lines = sidecar_lines();
  // An HTTP answer ends the waiting whatever it says about readiness. "took 0s" shows that the
  // attempt fails at once here, without using up the 600 s time-out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), info("Server alive on port 8000 (took 0s, model_ready=false)")), 2);
  // The tail is read when the answer comes; the child may not have written it yet then.
  const auto unavailable = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line == "ERROR [inference-sidecar] HTTP ready but model unavailable: loading the model | out of memory" ||
           line == "ERROR [inference-sidecar] HTTP ready but model unavailable: No sidecar error detail was written" ||
           line == "ERROR [inference-sidecar] HTTP ready but model unavailable: loading the model";
  });
  // One such line per attempt. Which of the three wordings appears depends on how far the child
  // had got with its output.
  EXPECT_EQ(unavailable, 2);
}

TEST_F(SupervisorTest, AForeignHolderOfThePortIsNeverReused) {
  struct Case {
    const char* health;
    const char* holder;
  };
  // Three ways not to be the service: another name, JSON without a name, and a body that is not
  // JSON. The first holder is named in the error, the other two are reported as "no service name",
  // and "ready":true does not help.
  const Case cases[] = {
      {R"({"ready":true,"service":"other-app","model":"x"})", "other-app"},
      {R"({"ready":true,"model":"x"})", "no service name"},
      {"<html>hello</html>", "no service name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    TempFolder scratch;
    // A data folder per row keeps the event list down to the one event expected below. The program
    // folder stays that of the fixture.
    ScopedEnv env({{"KIVO_DATA_DIR", (scratch / "data").string()}});
    VirtualClock clock;
    FakeInferenceService service;
    service.set_health({200, c.health});
    // The program is there to be started, so the failure comes from the holder of the port and not
    // from a missing binary.
    write_program(exe_dir_ / "kivo_inference", kRunsSilently);
    auto started = ensure_inference_sidecar();
    ASSERT_FALSE(started);
    const std::string message = "kivo-inference cannot use port 8000: it is held by another service (" + std::string(c.holder) + ")";
    EXPECT_EQ(started.error(), message);
    // No spawn event and no elapsed time: a foreign holder is refused on the first look, without
    // the two attempts a crashing program gets.
    EXPECT_EQ(inference_events(scratch / "data"),
              std::vector<std::string>{"event=warmup_failed port=8000 elapsed_ms=0 error=" + message});
    EXPECT_FALSE(INFERENCE_READY.load());
    for (const auto& request : service.seen()) {
      EXPECT_EQ(request.method + " " + request.target, "GET /health");
      EXPECT_EQ(request.authorization, std::nullopt);
    }
  }
}

// A program that took 8000 and answers /health as a ready kivo_inference is not the service: a
// warm-up does not reuse it, a service marked ready before is seen gone, and it gets no token.
// The holder is read from a process table of the test's own; the same answer with a
// kivo_inference of this account as the holder is the service.
TEST_F(SupervisorTest, AProgramThatTookThePortAndAnswersAsOursIsNotTheService) {
  const std::string stopped = "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.";
  const std::string taken = "kivo-inference cannot use port 8000: it is held by another program, which answers as kivo_inference";
  VirtualClock clock;
  FakeInferenceService service;
  write_program(exe_dir_ / "kivo_inference", kRunsSilently);
  {
    // Swaps in a process table where port 8000 belongs to python3, while the service itself goes
    // on giving the ready kivo_inference answer. Nothing but the holder tells the two apart.
    platform::ScopedProcRoot stranger(port_8000_held_by(temp_ / "stranger", "/usr/bin/python3"));
    INFERENCE_READY.store(true);
    EXPECT_EQ(require_inference_ready().error(), stopped);
    EXPECT_FALSE(INFERENCE_READY.load());

    // Raised again because the request check above has just lowered it. The call below must start
    // from the fast path to show that this path looks at the holder too.
    INFERENCE_READY.store(true);
    EXPECT_EQ(ensure_inference_sidecar().error(), taken);
    EXPECT_FALSE(INFERENCE_READY.load());
    // The same call gave the "stopped" message a moment ago. With the flag already down, it
    // reports the missing warm-up instead.
    EXPECT_EQ(require_inference_ready().error(),
              "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.");
    EXPECT_EQ(inference_events(data_), std::vector<std::string>{"event=warmup_failed port=8000 elapsed_ms=0 error=" + taken});
    // The stranger is refused, not ended, although it answers under the name of the service.
    EXPECT_EQ(killed(), std::vector<std::uint32_t>{});
    // The lines come from three places in turn: the request check, the fast path of the warm-up,
    // and the refusal that follows it.
    EXPECT_EQ(sidecar_lines(),
              (std::vector<std::string>{
                  "WARN [inference-sidecar] Port 8000 is not held by the service any more; no request goes to it",
                  "WARN [inference-sidecar] Port 8000 is not held by the service any more",
                  "ERROR [inference-sidecar] " + taken + "; it is not reused and gets no token or patient text"}));
  }
  for (const auto& request : service.seen()) {
    EXPECT_EQ(request.method + " " + request.target, "GET /health");
    EXPECT_EQ(request.authorization, std::nullopt);
  }
  {
    // The service and its answer are unchanged; just the table differs. The reuse that follows is
    // therefore due to the holder.
    platform::ScopedProcRoot own(port_8000_held_by(temp_ / "own", "/opt/kivo/kivo_inference"));
    ASSERT_TRUE(ensure_inference_sidecar());
    EXPECT_TRUE(INFERENCE_READY.load());
    EXPECT_TRUE(require_inference_ready());
    EXPECT_EQ(events_named(data_, "warmup_reused_external").size(), 1u);
  }
}

// The child's start-up answer comes from another program that took the port first: the
// attempt fails, and the second one too, rather than the port being taken for the child.
TEST_F(SupervisorTest, AnAnswerFromAnotherHolderOfThePortFailsTheStartedChildsAttempt) {
  VirtualClock clock;
  platform::ScopedProcRoot stranger(port_8000_held_by(temp_ / "stranger", "/usr/bin/python3"));
  write_program(exe_dir_ / "kivo_inference", kRunsSilently);
  // Optional so that the thread can create the service late. Made here directly, it would hold the
  // port before the first look and the call would be refused without a spawn.
  std::optional<FakeInferenceService> service;
  std::thread taker([&] {
    // Waits for the first spawn event, so the port is taken between the start of the child and its
    // first answer. The 10 s are real time, while the supervisor's waiting is virtual.
    ASSERT_TRUE(wait_until([&] { return !events_named(data_, "sidecar_spawned").empty(); }, 10s));
    service.emplace();
  });
  const Status started = ensure_inference_sidecar();
  // The join comes before service is read, so its creation in the other thread is complete and
  // visible here.
  taker.join();
  ASSERT_FALSE(started);
  // port_in_use_at_start stays false although the port is held by the time of the second attempt:
  // the value is the one found before the first.
  EXPECT_EQ(started.error(), "kivo-inference failed to start after 2 attempts. port_in_use_at_start=false, port=8000");
  const auto lines = sidecar_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR [inference-sidecar] Port 8000 is held by a program that is not ours; it gets no token or "
                       "patient text"),
            2);
  EXPECT_FALSE(INFERENCE_READY.load());
  for (const auto& request : service->seen()) EXPECT_EQ(request.authorization, std::nullopt) << request.target;
}

// The reuse event is written by the caller that finds the service. One event for two successes
// means the second caller waited for the first and then took the fast path; unserialised calls
// could both have written it.
TEST_F(SupervisorTest, TwoCallersTogetherStartOnce) {
  FakeInferenceService service;
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (ensure_inference_sidecar()) ++succeeded;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(succeeded.load(), 2);
  EXPECT_EQ(events_named(data_, "warmup_reused_external").size(), 1u);
}

TEST_F(SupervisorTest, TheFastPathNoticesAServiceThatDied) {
  // The flag claims readiness while nothing listens on 8000. As no program was written either, the
  // restart ends with the not-found error, which proves that a restart was tried.
  INFERENCE_READY.store(true);
  auto started = ensure_inference_sidecar();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("binary not found"), std::string::npos);
  EXPECT_EQ(sidecar_lines().front(), "WARN [inference-sidecar] Process died \u2014 re-spawning");
  EXPECT_FALSE(INFERENCE_READY.load());
}

// A managed child left running by an earlier failed start is waited for again, not doubled.
TEST_F(SupervisorTest, ARunningManagedChildIsWaitedForInsteadOfStartingAnother) {
  VirtualClock clock;
  write_program(temp_ / "sleeper", kRunsSilently);
  auto child = platform::ChildProcess::spawn({temp_ / "sleeper", {}, data_ / "o.log", data_ / "e.log"});
  ASSERT_TRUE(child);
  {
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    INFERENCE_PROCESS.child = std::move(*child);
  }
  // A startable program is provided on purpose: without it a second spawn could not happen, and
  // its absence would prove nothing.
  write_program(exe_dir_ / "kivo_inference", kRunsSilently);
  std::optional<FakeInferenceService> service;
  std::thread starter([&] {
    // A recorded sleep means the supervisor has begun to wait for the child. If the service came
    // up earlier it could be reused as an external one, and the wait would go untested.
    ASSERT_TRUE(wait_until([&] { return !clock.sleeps_ms().empty(); }, 10s));
    service.emplace();
  });
  const Status started = ensure_inference_sidecar();
  starter.join();
  EXPECT_TRUE(started);
  // Ready on attempt 1 with no sidecar_spawned before it: waiting for the child at hand counts as
  // the first attempt.
  EXPECT_EQ(normalized(inference_events(data_)),
            std::vector<std::string>{"event=warmup_ready port=8000 attempt=1 elapsed_ms=N accelerated=false"});
  for (const auto& line : sidecar_lines()) EXPECT_EQ(line.find("Spawning"), std::string::npos) << line;
}

TEST_F(SupervisorTest, LogFilesArePrivateAndHoldOnlyTheLastStart) {
  VirtualClock clock;
  put(inference_stderr_log(), "patient Jane Doe, old run\n");
  put(inference_stdout_log(), "old stdout\n");
  // The old files start out readable by others, so the start has to tighten existing files. A mode
  // given just when a file is created would leave these as they are.
  fs::permissions(inference_stderr_log(), fs::perms(0644), fs::perm_options::replace);
  fs::permissions(inference_stdout_log(), fs::perms(0666), fs::perm_options::replace);
  write_program(exe_dir_ / "kivo_inference", kExitsThree);
  ASSERT_FALSE(ensure_inference_sidecar());
  EXPECT_EQ(mode_of(inference_stderr_log()), 0600u);
  EXPECT_EQ(mode_of(inference_stdout_log()), 0600u);
  // The program ran twice and prints these two lines each time. Finding them once shows that the
  // log is emptied at each start, not just at the first of a call.
  EXPECT_EQ(slurp(inference_stderr_log()), "port=8000 tier=low\n[kivo-inference] FATAL: no model file in the models folder\n");
  EXPECT_EQ(slurp(inference_stdout_log()), "");
}

TEST_F(SupervisorTest, RequestsLearnOfAStoppedServiceOnceThenOfTheMissingWarmup) {
  const std::string stopped = "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.";
  const std::string no_warmup =
      "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.";
  struct Case {
    const char* what;
    bool ready_flag;
    std::optional<std::string> health;  // none: nothing answers
    std::vector<std::string> outcomes;  // of two calls, "" for success
  };
  // Each row makes two calls. Where the service has gone, the first call reports that and lowers
  // the flag, so the second reports the missing warm-up. The first row shows that a request does
  // not raise the flag itself, even with a ready service on the port.
  const Case cases[] = {
      {"never warmed", false, std::string(kReadyHealth), {no_warmup, no_warmup}},
      {"warmed and answering", true, std::string(kReadyHealth), {"", ""}},
      {"warmed, gone since", true, std::nullopt, {stopped, no_warmup}},
      {"warmed, not ready any more", true, R"({"ready":false,"service":"kivo_inference"})", {stopped, no_warmup}},
      {"warmed, the port taken by another program", true, R"({"ready":true,"service":"other"})", {stopped, no_warmup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeInferenceService> service;
    // With no health text nothing listens on the port, which stands for a service that has ended.
    if (c.health) {
      service.emplace();
      service->set_health({200, *c.health});
    }
    INFERENCE_READY.store(c.ready_flag);
    std::vector<std::string> outcomes;
    for (int call = 0; call < 2; ++call) {
      const Status ready = require_inference_ready();
      outcomes.push_back(ready ? "" : ready.error());
    }
    EXPECT_EQ(outcomes, c.outcomes);
    if (service) {
      for (const auto& request : service->seen()) EXPECT_EQ(request.authorization, std::nullopt);
    }
  }
}

TEST_F(SupervisorTest, TheProcessDiagnosticNamesTheChildsStateAndItsStderr) {
  const std::string silent = (temp_ / "silent").string();
  const std::string exits = (temp_ / "exits").string();
  write_program(silent, "#!/bin/sh\necho 'still loading' >&2\nexec sleep 100000\n");
  write_program(exits, kExitsThree);
  struct Case {
    std::optional<std::string> program;
    std::string expected;
    // The flag is raised before each check and survives just for the child that is still running.
    // A missing or ended child lowers it.
    bool ready_after;
  };
  const Case cases[] = {
      {std::nullopt, "no managed sidecar process; stderr tail: no sidecar stderr was captured", false},
      {exits,
       "sidecar exited with exit code: 3; stderr tail: port=8000 tier=low | [kivo-inference] FATAL: no model file in "
       "the models folder",
       false},
      {silent, "sidecar process is still running; stderr tail: still loading", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.value_or("none"));
    std::error_code ec;
    // Clears the output of the previous row. Otherwise the wait for stderr below could be
    // satisfied by old text before the new child has written anything.
    fs::remove(inference_stderr_log(), ec);
    if (c.program) {
      // The port and tier are passed by hand because kExitsThree prints them, giving the
      // "port=8000 tier=low" part of the expected tail.
      auto child = platform::ChildProcess::spawn(
          {*c.program, {{"KIVO_INFERENCE_PORT", "8000"}, {"KIVO_PERFORMANCE_TIER", "low"}}, inference_stdout_log(),
           inference_stderr_log()});
      ASSERT_TRUE(child);
      ASSERT_TRUE(wait_until([&] { return !slurp(inference_stderr_log()).empty(); }, 10s));
      if (*c.program == exits) {
        // The outer value() is the success of the call; the inner optional is filled once the
        // child has ended. Without this wait the diagnostic might still find the process running.
        ASSERT_TRUE(wait_until([&] { return child->try_wait().value().has_value(); }, 10s));
      }
      std::lock_guard lock(INFERENCE_PROCESS.mutex);
      INFERENCE_PROCESS.child = std::move(*child);
    }
    INFERENCE_READY.store(true);
    EXPECT_EQ(check_inference_sidecar_process(), c.expected);
    EXPECT_EQ(INFERENCE_READY.load(), c.ready_after);
    stop_inference_sidecar();
  }
}

TEST_F(SupervisorTest, StopKillsTheManagedChildAndKeepsTheBuildFlag) {
  write_program(temp_ / "sleeper", kRunsSilently);
  auto child = platform::ChildProcess::spawn({temp_ / "sleeper", {}, data_ / "o.log", data_ / "e.log"});
  ASSERT_TRUE(child);
  // Read before the child is moved into the shared slot, as the local object no longer stands for
  // the process afterwards.
  const std::uint32_t pid = child->pid();
  {
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    INFERENCE_PROCESS.child = std::move(*child);
  }
  INFERENCE_READY.store(true);
  INFERENCE_ACCELERATED.store(true);
  stop_inference_sidecar();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(INFERENCE_READY.load());
  // The stop clears the ready flag but not the record of which build was last used.
  EXPECT_TRUE(INFERENCE_ACCELERATED.load());
  EXPECT_EQ(sidecar_lines(), std::vector<std::string>{info("Subprocess terminated")});
  std::lock_guard lock(INFERENCE_PROCESS.mutex);
  // The slot is emptied, not just left with a dead child, so a later start finds nothing to wait
  // for. The lock is taken after the stop has returned.
  EXPECT_FALSE(INFERENCE_PROCESS.child.has_value());
}

}  // namespace
}  // namespace kivo::models
