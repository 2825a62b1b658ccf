// End to end with the real language-model service (kivo_inference, built beside kivo-triage)
// and the tiny scripted model: the warm-up starts it and the commands use it; a service of
// ours already running is reused and outlives the stop; a profile change stops it; a killed
// service is refused until the next warm-up; and kivo-triage --benchmark-llm prints its lines.
#include <signal.h>

#include <regex>

#include "commands/inference/inference_oneshot.hpp"
#include "commands/inference/inference_stream.hpp"
#include "commands/inference/inference_test_env.hpp"
#include "json/json_write.hpp"
#include "models/health.hpp"
#include "models/inference_sidecar/performance_profile.hpp"
#include "models/inference_sidecar/sidecar_logs.hpp"
#include "records/model_replies.hpp"
#include "startup/warmup.hpp"
#include "bin/support/tiny_gguf.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// The build's program folder, where both language-model programs sit (the GPU one too).
const fs::path kServiceDir = KIVO_SERVICE_DIR;
const fs::path kTriage = KIVO_TRIAGE_PATH;
constexpr std::string_view kModelName = "tiny-medgemma-test.gguf";

// Finds the process id of a start of the service from the event log, where which counts from 0: 1
// is the second start in the same data folder. The result is 0 when there was no such start or its
// event carries no pid.
std::uint32_t spawned_pid(const fs::path& data, std::size_t which = 0) {
  const auto spawned = events_named(data, "sidecar_spawned");
  if (spawned.size() <= which) return 0;
  std::smatch match;
  static const std::regex pid("pid=([0-9]+)");
  // match points into the searched string, which is why the events are held in a local that
  // outlives it.
  return std::regex_search(spawned[which], match, pid) ? static_cast<std::uint32_t>(std::stoul(match[1])) : 0;
}

// Replaces the figures that differ from run to run, so pid=4312 becomes pid=N, and leaves port and
// attempt to be compared exactly. It works on its own copy of the events.
std::vector<std::string> normalized(std::vector<std::string> events) {
  static const std::regex figures("(pid|elapsed_ms)=[0-9]+");
  for (auto& event : events) event = std::regex_replace(event, figures, "$1=N");
  return events;
}

records::InferenceRequest short_request() {
  records::InferenceRequest request;
  request.prompt = "hi";
  // Above the two tokens the scripted model gives, so an answer ends by itself and not at this
  // limit.
  request.maxTokens = 4;
  request.temperature = 0.7f;
  // The replies name the model file instead, as the expectations below show.
  request.modelId = "medgemma";
  return request;
}

// Each case gets the scripted model in its own models folder and runs the real service against it.
// The usual path is a warm-up, which starts the service and marks it ready, then commands that
// refuse to work without that mark, then checks on the replies and on the events logged under
// data_.
class ServiceEndToEnd : public InferenceCommandFixture {
 protected:
  void SetUp() override {
    InferenceCommandFixture::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // set-up would go on for a skipped test.
    if (IsSkipped()) return;
    // The greedy answer after any turn prompt: " hello", " world", then the end.
    ASSERT_TRUE(write_tiny_model(models_ / std::string(kModelName),
                                 TinyModelScript{{{"\n", "\u2581hello"}, {"\u2581hello", "\u2581world"}, {"\u2581world", "<eos>"}}}));
  }
  void TearDown() override {
    for (std::uint32_t pid : strays_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    InferenceCommandFixture::TearDown();
  }
  Status warm_up_llm() {
    for (const auto& step : startup::warmup_steps()) {
      // Runs the one step through the same entry point as the whole list. The span refers to the
      // loop's own element, which stays valid until the call returns.
      if (step.model == "llm") return startup::run_model_warmup(std::span(&step, 1));
    }
    // Reached only if the list has no "llm" step; failing keeps a test from going on without a
    // service.
    return fail("no llm step");
  }

  // As a member it is in force before SetUp and until after TearDown, so every start in a case
  // looks for the program in the build's folder.
  ScopedSidecarExeDir service_dir_{kServiceDir};
  std::vector<std::uint32_t> strays_;  // services a test left running on purpose
  // The real service listens in the case's own network: the clients look up who holds its port
  // in the real process table, where this namespace's sockets are the only ones. Kills by
  // program name stay recorded.
  platform::ScopedProcRoot real_proc_{"/proc"};
};

TEST_F(ServiceEndToEnd, TheWarmUpStartsTheServiceAndEveryCommandUsesIt) {
  ASSERT_TRUE(warm_up_llm());
  EXPECT_EQ(normalized(inference_events(data_, "WARMUP")),
            (std::vector<std::string>{"event=step_start model=llm", "event=step_ready model=llm elapsed_ms=N error="}));
  EXPECT_EQ(normalized(inference_events(data_)),
            (std::vector<std::string>{
                "event=sidecar_spawned profile=low accelerated=false pid=N port=8000 binary=kivo_inference",
                "event=warmup_ready port=8000 attempt=1 elapsed_ms=N accelerated=false"}));
  // Readable and writable by the owner only.
  EXPECT_EQ(mode_of(inference_stderr_log()), 0600u);

  const HealthReport health = get_health(models_);
  EXPECT_EQ(health.status, "ready");
  EXPECT_EQ(health.llm_model, std::optional<std::string>(kModelName));
  EXPECT_EQ(json::write_compact(commands::list_models()), R"({"models":[{"id":"tiny-medgemma-test.gguf","loaded":true}]})");
  // An accelerator is available but "low" is the profile asked for, so the service runs without
  // it, matching accelerated=false in the events above.
  EXPECT_EQ(json::write_compact(inference_performance_status()),
            R"({"accelerated":false,"accelerator_available":true,"active":"low","requested":"low"})");
  const json::Value status = commands::inference_queue_status();
  EXPECT_EQ(status.as_object()->find("busy")->as_bool(), std::optional<bool>(false)) << json::write_compact(status);

  RecordingApp app;
  records::InferenceRequest streamed = short_request();
  streamed.requestId = "e2e-1";
  auto result = commands::run_inference_stream(app, streamed);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::write_compact(*result), R"({"model":"tiny-medgemma-test.gguf","status":"complete"})");
  // The token events count from seq 1, and the closing event has done and an empty token but no
  // seq. All of them repeat the request id.
  EXPECT_EQ(app.payloads(), (std::vector<std::string>{R"({"request_id":"e2e-1","seq":1,"token":" hello"})",
                                                      R"({"request_id":"e2e-1","seq":2,"token":" world"})",
                                                      R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"e2e-1","token":""})"}));

  auto completion = commands::inference_complete(short_request());
  ASSERT_TRUE(completion) << completion.error();
  // The same answer in one piece: the leading space of the first token is kept, and the end marker
  // is not counted as a token.
  EXPECT_EQ(records::write_inference_complete_response(*completion).value(),
            R"({"text":" hello world","tokens_generated":2,"model":"tiny-medgemma-test.gguf"})");
  EXPECT_EQ(json::write_compact(commands::inference_stop()), R"({"stopped":true})");
  const auto stops = events_named(data_, "stop_requested");
  ASSERT_EQ(stops.size(), 1u);
  // No request is running by now, yet the stop is still delivered to the service. The fields after
  // delivered are left unchecked.
  EXPECT_TRUE(stops[0].starts_with("event=stop_requested delivered=true ")) << stops[0];
}

TEST_F(ServiceEndToEnd, AKilledServiceIsRefusedUntilTheNextWarmUp) {
  ASSERT_TRUE(warm_up_llm());
  const std::uint32_t pid = spawned_pid(data_);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // kill returns before the process is gone, so the requests must wait until the service no longer
  // answers.
  ASSERT_TRUE(wait_until([] { return !inference_health_ok(); }, 10s));

  // The order of these two requests matters. The first finds a service that was ready and has
  // died, and says so; from then on the model counts as not warmed up, so the second gets the
  // other message. Neither starts the service again.
  auto first = commands::inference_complete(short_request());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.");
  auto second = commands::inference_complete(short_request());
  EXPECT_EQ(second.error(), "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.");
  // The first 31 characters end just after "9; "; what follows them is not compared.
  EXPECT_EQ(check_inference_sidecar_process().substr(0, 31), "sidecar exited with signal: 9; ");
  EXPECT_EQ(get_health(models_).status, "waiting");

  ASSERT_TRUE(warm_up_llm());  // the next warm-up brings it back
  // Index 1 is the second start, so this shows a new process and not the killed one.
  EXPECT_NE(spawned_pid(data_, 1), 0u);
  EXPECT_TRUE(commands::inference_complete(short_request()));
}

TEST_F(ServiceEndToEnd, AServiceOfOursFromAnEarlierRunIsReusedAndKeepsRunning) {
  ASSERT_TRUE(ensure_inference_sidecar());
  const std::uint32_t pid = spawned_pid(data_);
  // The child handle is dropped below and the stop leaves this process running, so TearDown has to
  // end it.
  strays_.push_back(pid);
  // As a later kivo-triage finds it: not its child, not marked ready.
  {
    // The child is changed under its mutex, and the inner scope releases the lock before the
    // service is asked for again.
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    INFERENCE_PROCESS.child.reset();
  }
  // With the flag cleared, the completion below can only succeed if reusing the service marks it
  // ready again.
  INFERENCE_READY.store(false);

  ASSERT_TRUE(ensure_inference_sidecar());
  // Still one start in the log: the running service was taken over, not replaced.
  EXPECT_EQ(events_named(data_, "sidecar_spawned").size(), 1u);
  const auto reused = events_named(data_, "warmup_reused_external");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_TRUE(std::regex_match(reused[0], std::regex("event=warmup_reused_external port=8000 elapsed_ms=[0-9]+")));
  EXPECT_TRUE(commands::inference_complete(short_request()));

  // Only a service started and still held as a child is ended by this; the reused one is not.
  stop_inference_sidecar();  // the exit hook's stop
  EXPECT_TRUE(inference_health_ok());
  // A process that has ended but was not yet collected also keeps its /proc entry, so the health
  // check above is needed as well to show that the service still runs.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(ServiceEndToEnd, AProfileChangeStopsTheServiceAndTheNextWarmUpStartsIt) {
  ASSERT_TRUE(ensure_inference_sidecar());
  // "low" is already the profile in use, and setting it again still stops the service: active
  // reads "stopped" until the next start.
  auto reply = set_inference_performance("low");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write_compact(*reply),
            R"({"accelerated":false,"accelerator_available":true,"active":"stopped","requested":"low"})");
  EXPECT_FALSE(inference_health_ok());
  EXPECT_EQ(get_health(models_).status, "waiting");
  // A deliberate stop gives the message for a missing warm-up, not the one for a service that
  // died.
  EXPECT_EQ(require_inference_ready().error(),
            "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.");
  ASSERT_TRUE(ensure_inference_sidecar());
  EXPECT_EQ(events_named(data_, "sidecar_spawned").size(), 2u);
  EXPECT_EQ(get_health(models_).status, "ready");
}

TEST_F(ServiceEndToEnd, TheBenchmarkPrintsItsFourLinesAndItsServiceEndsWithIt) {
  put(data_ / ".onboarding_complete", R"({"language":"en","version":1})");
  // The benchmark is a separate program, so it is pointed at the test's folders through its
  // environment.
  const EnvChanges env = {{"KIVO_DATA_DIR", data_.string()}, {"KIVO_MODELS_DIR", models_.string()}};
  const ProgramRun onboarded = run_program(kTriage, {"--benchmark-llm"}, {}, env);
  strays_.push_back(spawned_pid(data_));
  EXPECT_EQ(onboarded.exit_code, 0);
  // regex_match has to cover the whole output, so an extra or missing line fails. Only the timings
  // are left open.
  EXPECT_TRUE(std::regex_match(
      onboarded.out,
      std::regex("KIVO language-model benchmark through the kivo-inference service on 127\\.0\\.0\\.1:8000\n"
                 "Sidecar ready in [0-9]+\\.[0-9]{2}s\n"
                 "Generated 2 tokens in [0-9]+\\.[0-9]{2}s \\([0-9]+\\.[0-9]{2} tokens/sec\\)\n"
                 "Response: hello world\n")))
      << onboarded.out;
  EXPECT_EQ(onboarded.err, "");

  // The service the benchmark started ends with it, like every child of the program.
  EXPECT_TRUE(wait_until([] { return !inference_health_ok(); }, 30s));

  // Setup never completed: a service is started again and the request refused.
  fs::remove(data_ / ".onboarding_complete");
  const ProgramRun fresh = run_program(kTriage, {"--benchmark-llm"}, {}, env);
  strays_.push_back(spawned_pid(data_));
  // The refusal does not change the exit code; it shows only in the printed text.
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      fresh.out, std::regex("KIVO language-model benchmark through the kivo-inference service on 127\\.0\\.0\\.1:8000\n"
                            "Sidecar ready in [0-9]+\\.[0-9]{2}s\n"
                            "Inference failed: Please complete the setup wizard first \u2014 models have not been "
                            "downloaded yet\\.\n")))
      << fresh.out;
  EXPECT_EQ(events_named(data_, "sidecar_spawned").size(), 2u);
  // Both runs log to the same folder, so two starts and no reuse confirm that the first service
  // had ended before the second run began. The wait above makes sure of that.
  EXPECT_EQ(events_named(data_, "warmup_reused_external").size(), 0u);
  EXPECT_TRUE(wait_until([] { return !inference_health_ok(); }, 30s));
}

}  // namespace
}  // namespace kivo::models
