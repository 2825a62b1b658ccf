// The one-shot language-model operations against a stand-in service on port 8000: the
// request id, the request forms the service reads, the status calls and their fall-backs,
// and inference_complete's gate, readiness check, answers and event records.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "commands/inference/inference_oneshot.hpp"
#include "commands/inference/inference_test_env.hpp"
#include "commands/inference/request_id.hpp"
#include "commands/inference/service_request.hpp"
#include "json/json_write.hpp"
#include "models/health.hpp"
#include "platform/clock.hpp"
#include "platform/port_holders.hpp"
#include "records/model_replies.hpp"

namespace kivo::commands {
namespace {

using namespace kivo::testing;
using models::INFERENCE_READY;

// Fills in what a plain text request needs. System text, persona, image and request id stay unset,
// so a test that depends on one of them sets it itself.
records::InferenceRequest request_for(std::string prompt) {
  records::InferenceRequest request;
  request.prompt = std::move(prompt);
  request.maxTokens = 2048;
  // The field is a float, so the nearest float to 0.7 is what reaches the JSON, as
  // 0.699999988079071 in the expected bodies.
  request.temperature = 0.7f;
  request.modelId = "medgemma";
  return request;
}

TEST(RequestIdTest, CallersIdsOfTheSafeAlphabetStayOthersBecomeTheClock) {
  // Holds the clock at a fixed millisecond count, which makes the generated id, "req_" and that
  // count, predictable.
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(1767225600123)); });
  struct Case {
    std::optional<std::string> candidate;
    std::string expected;
  };
  // An id is kept if it has at most 80 characters, all of them ASCII letters, digits, hyphens or
  // underscores: 80 times "a" stays and 81 times is replaced. An empty id passes too; it is not
  // treated as a missing one.
  const Case cases[] = {
      {std::nullopt, "req_1767225600123"},
      {"abc-DEF_123", "abc-DEF_123"},
      {"", ""},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "req_1767225600123"},
      {"a.b", "req_1767225600123"},
      {"caf\u00e9", "req_1767225600123"},
      {"two words", "req_1767225600123"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_request_id(c.candidate), c.expected) << c.candidate.value_or("none");
  // Takes over from the clock above. A time before 1970 would give a negative count, and the minus
  // sign is avoided by stopping at 0.
  platform::ScopedClock before_epoch([] { return platform::SystemTime(std::chrono::milliseconds(-5)); });
  EXPECT_EQ(normalize_request_id(std::nullopt), "req_0");
}

TEST(ServiceRequestTest, TheServiceGetsItsOwnSnakeCaseKeys) {
  records::InferenceRequest request = request_for("hi");
  request.system = "be brief";
  request.persona = "medic";
  request.stream = true;
  request.requestId = "mine";
  // Persona, stream and request id are set above but absent from the body. An image that was not
  // given is written as null rather than left out.
  EXPECT_EQ(json::write_compact(one_shot_body(request)),
            R"({"image_b64":null,"max_tokens":2048,"model_id":"medgemma","prompt":"hi","system":"be brief","temperature":0.699999988079071})");
  // An empty image is still an image given, so it goes out as an empty text and not as null.
  request.imageB64 = "";
  request.maxTokens = 0;
  // JSON has no way to write infinity; the temperature is sent as null.
  request.temperature = std::numeric_limits<float>::infinity();
  // The frame is the one-shot body plus a request id, taken from the argument: "req_1" appears and
  // the request's own "mine" does not.
  EXPECT_EQ(socket_request_frame(request, "req_1"),
            R"({"image_b64":"","max_tokens":0,"model_id":"medgemma","prompt":"hi","request_id":"req_1","system":"be brief","temperature":null})");
}

// Gives these tests a suite name of their own over the shared fixture, which supplies the data_,
// models_ and temp_ folders they use.
class OneShotTest : public InferenceCommandFixture {};

TEST_F(OneShotTest, StatusCallsFallBackWhenNothingOfOursAnswers) {
  // Expected whenever the service is absent, is not ours, refuses the token or answers with
  // something that is not JSON.
  const std::string fallback = R"({"active_model":"","busy":false,"loading":false,"model_loaded":false})";
  struct Case {
    const char* what;
    std::optional<CannedReply> health;  // none: nothing listens
    std::optional<CannedReply> status;
    std::optional<CannedReply> stop;
    // The id comes from the model named by /health, or is "none" when there is no name or the
    // answer is not from our service. Loaded follows the ready flag.
    std::string models;
    std::string queue;
    // What the event log says about the stop. A status of 401 or 500 counts as not delivered, just
    // like no service at all.
    const char* delivered;
    std::vector<std::string> sent;  // what the stand-in was asked, beyond /health
  };
  const Case cases[] = {
      {"service down", std::nullopt, std::nullopt, std::nullopt, R"({"models":[{"id":"none","loaded":false}]})",
       fallback, "false", {}},
      {"ready, keys this side never reads passed on", CannedReply{200, std::string(kReadyHealth)},
       CannedReply{200, R"({"active_model":"medgemma","busy":true,"phase":"decode","x":[1]})"}, CannedReply{200, R"({"stopped":true})"},
       R"({"models":[{"id":"tiny-medgemma-test.gguf","loaded":true}]})",
       R"({"active_model":"medgemma","busy":true,"phase":"decode","x":[1]})", "true",
       {"GET /inference/status", "POST /inference/stop"}},
      {"loading, the token refused", CannedReply{200, R"({"model":"m.gguf","ready":false,"service":"kivo_inference"})"},
       CannedReply{401, ""}, CannedReply{401, ""}, R"({"models":[{"id":"m.gguf","loaded":false}]})", fallback, "false",
       {"GET /inference/status", "POST /inference/stop"}},
      {"no model name", CannedReply{200, R"({"model":null,"ready":"yes","service":"kivo_inference"})"},
       CannedReply{200, "not json"}, CannedReply{500, R"({"error":"x"})"}, R"({"models":[{"id":"none","loaded":false}]})",
       fallback, "false", {"GET /inference/status", "POST /inference/stop"}},
      {"a foreign holder gets no token", CannedReply{200, R"({"model":"x","ready":true,"service":"other"})"},
       CannedReply{200, R"({"busy":false})"}, CannedReply{200, "{}"}, R"({"models":[{"id":"none","loaded":false}]})",
       fallback, "false", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    // Each case has its own data folder, token file and token cell, so no token or event carries
    // over and the log can be expected to hold exactly one event.
    ScopedEnv env({{"KIVO_DATA_DIR", (scratch / "data").string()}});
    fs::create_directories(scratch / "data");
    put(scratch / "data" / ".sidecar_token", std::string(kToken));
    storage::ScopedTokenCell cell;
    // Built only for cases with a health reply; otherwise the port must stay free for "service
    // down" to mean that nothing listens.
    std::optional<FakeInferenceService> service;
    if (c.health) {
      service.emplace();
      service->set_health(*c.health);
      // The replies are dereferenced without a check, so a case that sets health has to set status
      // and stop as well. The handlers hold references to the case, which outlives the service
      // made in this turn.
      service->on("/inference/status", [&](const SeenRequest&) { return *c.status; });
      service->on("/inference/stop", [&](const SeenRequest&) { return *c.stop; });
    }
    EXPECT_EQ(json::write_compact(list_models()), c.models);
    EXPECT_EQ(json::write_compact(inference_queue_status()), c.queue);
    // The caller gets the same answer in each case, whether or not the stop arrived. The
    // difference shows in the event log alone.
    EXPECT_EQ(json::write_compact(inference_stop()), R"({"stopped":true})");
    const auto events = inference_events(scratch / "data");
    ASSERT_EQ(events.size(), 1u);
    // Compared up to elapsed_ms, because the real clock runs here and the number varies.
    EXPECT_TRUE(events[0].starts_with("event=stop_requested delivered=" + std::string(c.delivered) + " elapsed_ms="))
        << events[0];
    if (service) {
      std::vector<std::string> sent;
      for (const auto& request : service->seen()) {
        // The health probe goes out without the token, since it is what decides whether the other
        // side may have it. The number of probes is not fixed by the test.
        if (request.target == "/health") {
          EXPECT_EQ(request.authorization, std::nullopt);
          continue;
        }
        sent.push_back(request.method + " " + request.target);
        EXPECT_EQ(request.authorization, bearer());
        EXPECT_EQ(request.body, "");
      }
      EXPECT_EQ(sent, c.sent);
    }
  }
}

TEST_F(OneShotTest, WithoutTheTokenFileTheRequestGoesOutWithTheBareScheme) {
  fs::remove(data_ / ".sidecar_token");
  FakeInferenceService service;
  // The refusal turns into the fall-back status; the request is still sent even though there is no
  // token to put in it.
  service.on("/inference/status", [](const SeenRequest&) { return CannedReply{401, ""}; });
  EXPECT_EQ(json::write_compact(inference_queue_status()),
            R"({"active_model":"","busy":false,"loading":false,"model_loaded":false})");
  const auto seen = service.seen();
  ASSERT_EQ(seen.back().target, "/inference/status");
  EXPECT_EQ(seen.back().authorization, "Bearer");  // "Bearer " as sent, its trailing blank dropped by the parser
}

TEST_F(OneShotTest, NoProxyIsUsedAndNoControlByteReachesAHeader) {
  ScopedEnv proxies({{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"}, {"no_proxy", std::nullopt}});
  // 64 bytes, as the token file must hold, with a line break inside.
  put(data_ / ".sidecar_token", std::string(30, 'a') + "\r\nX-Injected: 1" + std::string(19, 'b'));
  FakeInferenceService service;
  service.on("/inference/status", [](const SeenRequest&) { return CannedReply{200, R"({"busy":false})"}; });
  EXPECT_EQ(json::write_compact(inference_queue_status()), R"({"busy":false})");
  const auto seen = service.seen();
  ASSERT_EQ(seen.back().target, "/inference/status");
  // A token with a line break is dropped as a whole, not cut at the break or cleaned up, so the
  // header is the same as without a token file.
  EXPECT_EQ(seen.back().authorization, "Bearer");
}

TEST_F(OneShotTest, TheOnboardingGateComesBeforeAnyRequest) {
  setup::ONBOARDING_COMPLETE.store(false);
  VirtualClock clock;
  FakeInferenceService service;
  // The service is up and marked ready, which leaves the closed gate as the one reason for the
  // refusal.
  INFERENCE_READY.store(true);
  // Five characters but six bytes in UTF-8; the event's prompt_chars=5 shows that characters are
  // counted.
  records::InferenceRequest request = request_for("h\u00e9llo");
  request.maxTokens = 7;
  // Present though empty, so the event reports has_image=true.
  request.imageB64 = "";
  request.requestId = "r1";
  auto answer = inference_complete(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Please complete the setup wizard first \u2014 models have not been downloaded yet.");
  // The start is recorded before the gate is checked, so a refused request leaves two events under
  // its id. The prompt itself is not in them, only its length.
  EXPECT_EQ(inference_events(data_),
            (std::vector<std::string>{
                "event=request_start request_id=r1 mode=complete prompt_chars=5 system_chars=0 max_tokens=7 has_image=true",
                "event=request_rejected request_id=r1 reason=onboarding_incomplete"}));
  // The gate comes before the readiness check as well, so not even /health was asked.
  EXPECT_EQ(service.seen_targets(), std::vector<std::string>{});
}

TEST_F(OneShotTest, ANotReadyServiceFailsTheReadinessStage) {
  VirtualClock clock;
  // Nothing listens and the ready flag is not set, so the call ends at the readiness stage. The
  // request has no id, which is why the events carry a generated one.
  auto answer = inference_complete(request_for("hi"));
  ASSERT_FALSE(answer);
  const std::string text =
      "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.";
  EXPECT_EQ(answer.error(), text);
  const auto events = inference_events(data_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("event=request_start request_id=req_")) << events[0];
  // The caller's error text and the one in the log are the same. On the virtual clock the elapsed
  // time is exactly 0, so it can be part of the match.
  EXPECT_NE(events[1].find(" stage=readiness elapsed_ms=0 error=" + text), std::string::npos) << events[1];
}

TEST_F(OneShotTest, TheServicesAnswerBecomesTheCompletionOrItsError) {
  struct Case {
    const char* what;
    CannedReply reply;
    long advance_ms;  // what the exchange takes on the test's clock
    // Either the completion written as JSON or the error text. One that ends in a colon and a
    // blank is a prefix, since the parser's own message follows it.
    std::string outcome;
    std::string record;  // the last event, from " stage=" or " readiness_ms="
  };
  // The rate is tokens over elapsed time: 40 in 3200 ms is 12.50. With 0 ms elapsed the rate is
  // worked out as if 1 ms had passed, so 3 tokens give 3000.00 while elapsed_ms stays 0. The count
  // 4294967297 is 2 to the 32nd plus 1 and keeps its low bits, 1; 2.0 is no whole-number value in
  // the JSON and becomes 0.
  const Case cases[] = {
      {"text only", {200, R"({"text":"ok"})"}, 0, R"({"text":"ok","tokens_generated":0,"model":"unknown"})",
       "event=request_complete request_id=r1 mode=complete readiness_ms=0 elapsed_ms=0 tokens=0 tokens_per_sec=0.00 model=unknown"},
      {"a full answer", {200, R"({"model":"medgemma","text":" Triage ","tokens_generated":40})"}, 3200,
       R"({"text":" Triage ","tokens_generated":40,"model":"medgemma"})",
       "event=request_complete request_id=r1 mode=complete readiness_ms=0 elapsed_ms=3200 tokens=40 tokens_per_sec=12.50 model=medgemma"},
      {"no time at all counts as a millisecond", {200, R"({"text":"a","tokens_generated":3,"model":"m"})"}, 0,
       R"({"text":"a","tokens_generated":3,"model":"m"})",
       "event=request_complete request_id=r1 mode=complete readiness_ms=0 elapsed_ms=0 tokens=3 tokens_per_sec=3000.00 model=m"},
      {"a count beyond 32 bits keeps its low bits", {200, R"({"text":"a","tokens_generated":4294967297,"model":7})"}, 1000,
       R"({"text":"a","tokens_generated":1,"model":"unknown"})",
       "event=request_complete request_id=r1 mode=complete readiness_ms=0 elapsed_ms=1000 tokens=1 tokens_per_sec=1.00 model=unknown"},
      {"counts that are not whole numbers", {200, R"({"text":5,"tokens_generated":2.0})"}, 0,
       R"({"text":"","tokens_generated":0,"model":"unknown"})",
       "event=request_complete request_id=r1 mode=complete readiness_ms=0 elapsed_ms=0 tokens=0 tokens_per_sec=0.00 model=unknown"},
      {"busy", {409, R"({"error":"busy"})"}, 0, "busy",
       "event=request_failed request_id=r1 stage=model elapsed_ms=0 error=busy"},
      {"not JSON", {200, "oops"}, 0, "Inference response parse failed: ",
       "event=request_failed request_id=r1 stage=http_or_decode elapsed_ms=0 error=Inference response parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    ScopedEnv env({{"KIVO_DATA_DIR", (scratch / "data").string()}});
    fs::create_directories(scratch / "data");
    put(scratch / "data" / ".sidecar_token", std::string(kToken));
    storage::ScopedTokenCell cell;
    // Declared before the service, and so destroyed after it, because the handler below moves this
    // clock.
    VirtualClock clock;
    FakeInferenceService service;
    service.on("/inference/complete", [&](const SeenRequest&) {
      // Moves the clock while the caller is waiting for the reply, so the elapsed time in the
      // event is exactly the case's advance_ms.
      clock.advance(std::chrono::milliseconds(c.advance_ms));
      return c.reply;
    });
    // Without the flag the call would fail at readiness and the reply under test would not be
    // asked for.
    INFERENCE_READY.store(true);
    records::InferenceRequest request = request_for("What are the 5 phases of triage?");
    request.system = "Keep it short.";
    request.maxTokens = 128;
    request.temperature = 0.1f;
    request.requestId = "r1";
    request.persona = "medic";  // never sent

    auto answer = inference_complete(request);
    // Brings success and failure down to one text, so that a single column of the table can hold
    // either.
    const std::string outcome = answer ? records::write_inference_complete_response(*answer).value() : answer.error();
    if (c.outcome.ends_with(": ")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    const auto events = inference_events(scratch / "data");
    ASSERT_EQ(events.size(), 2u);
    // The same for each case, as it is written before the reply is known. The counts are the
    // lengths of the two texts set above, 32 and 14 characters.
    EXPECT_EQ(events[0],
              "event=request_start request_id=r1 mode=complete prompt_chars=32 system_chars=14 max_tokens=128 has_image=false");
    EXPECT_TRUE(events[1].starts_with(c.record)) << events[1];
    if (!c.outcome.ends_with(": ")) {
      EXPECT_EQ(events[1], c.record);
    }

    const auto seen = service.seen();
    ASSERT_FALSE(seen.empty());
    // The completion is the last request even when the answer was an error or could not be parsed:
    // a reply that arrived in full is not followed by a stop.
    EXPECT_EQ(seen.back().method + " " + seen.back().target, "POST /inference/complete");
    EXPECT_EQ(seen.back().authorization, bearer());
    // The float 0.1 is widened to a double before it is written, hence the long number.
    EXPECT_EQ(seen.back().body,
              R"({"image_b64":null,"max_tokens":128,"model_id":"medgemma","prompt":"What are the 5 phases of triage?","system":"Keep it short.","temperature":0.10000000149011612})");
  }
}

// A program that took 8000 and answers /health as a ready kivo_inference gets neither the
// token nor the prompt: the status falls back, the stop is not delivered, a completion is
// refused as a service that stopped, and the model no longer shows as ready. The holder is read
// from a process table of the test's own; the same answer with a kivo_inference of this
// account as the port's holder is the service.
TEST_F(OneShotTest, AProgramThatTookThePortGetsNeitherTheTokenNorThePrompt) {
  const std::string fallback = R"({"active_model":"","busy":false,"loading":false,"model_loaded":false})";
  put(models_ / "m.gguf", "");
  // Answers all three calls properly, so the fall-backs expected below can come only from the
  // caller holding back its requests.
  FakeInferenceService service;
  service.on("/inference/status", [](const SeenRequest&) { return CannedReply{200, R"({"busy":false})"}; });
  service.on("/inference/stop", [](const SeenRequest&) { return CannedReply{200, R"({"stopped":true})"}; });
  service.on("/inference/complete", [](const SeenRequest&) { return CannedReply{200, R"({"text":"ok"})"}; });
  const records::InferenceRequest request = request_for("Jane Doe, 34, chest pain since noon");
  {
    // For this block the port's holder is looked up in a made-up process table that names a Python
    // interpreter. What /health says stays the same; the holder is what differs from the second
    // block.
    platform::ScopedProcRoot stranger(port_8000_held_by(temp_ / "stranger", "/usr/bin/python3"));
    // Set again before each of the three calls, because each one clears it on finding a stranger
    // on the port. That way each call is shown to do so by itself.
    INFERENCE_READY.store(true);
    EXPECT_TRUE(models::get_health(models_).llm_ready);
    EXPECT_EQ(json::write_compact(inference_queue_status()), fallback);
    EXPECT_FALSE(INFERENCE_READY.load());
    // The health report follows the cleared flag, so the model stops showing as ready after the
    // first call that notices.
    EXPECT_FALSE(models::get_health(models_).llm_ready);

    INFERENCE_READY.store(true);
    EXPECT_EQ(json::write_compact(inference_stop()), R"({"stopped":true})");
    EXPECT_FALSE(INFERENCE_READY.load());

    INFERENCE_READY.store(true);
    auto answer = inference_complete(request);
    ASSERT_FALSE(answer);
    // Differs from the text for a service that was not ready at all: here the flag said ready and
    // the check of the port's holder then failed.
    EXPECT_EQ(answer.error(), "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.");
    EXPECT_FALSE(INFERENCE_READY.load());
  }
  // Taken before the second block adds its own requests. The stranger saw health probes without a
  // token and nothing else.
  for (const auto& seen : service.seen()) {
    EXPECT_EQ(seen.method + " " + seen.target, "GET /health");
    EXPECT_EQ(seen.authorization, std::nullopt);
  }
  const auto events = inference_events(data_);
  // The stop makes one event and the completion two, its start and its failure. The status call
  // writes none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("event=stop_requested delivered=false ")) << events[0];
  EXPECT_NE(events[2].find(" stage=readiness "), std::string::npos) << events[2];
  {
    platform::ScopedProcRoot own(port_8000_held_by(temp_ / "own", "/opt/kivo/kivo_inference"));
    INFERENCE_READY.store(true);
    EXPECT_EQ(json::write_compact(inference_queue_status()), R"({"busy":false})");
    EXPECT_EQ(json::write_compact(inference_stop()), R"({"stopped":true})");
    auto answer = inference_complete(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->text, "ok");
    EXPECT_TRUE(models::get_health(models_).llm_ready);
  }
  // Index 3 is the first event after the three of the block above, which makes it the stop that
  // was delivered.
  EXPECT_TRUE(inference_events(data_)[3].starts_with("event=stop_requested delivered=true ")) << inference_events(data_)[3];
  std::vector<std::string> with_token;
  for (const auto& seen : service.seen()) {
    if (seen.authorization == bearer()) with_token.push_back(seen.method + " " + seen.target);
  }
  // The service's record covers both blocks, so this exact list also shows that the first one sent
  // no token.
  EXPECT_EQ(with_token,
            (std::vector<std::string>{"GET /inference/status", "POST /inference/stop", "POST /inference/complete"}));
}

TEST_F(OneShotTest, ACallThatGivesUpStopsItsJobSoTheRetryRuns) {
  // The stand-in runs one job at a time, as the service does: a job runs until it is
  // stopped, and meanwhile another call is refused with "busy".
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool stopped = false;
  FakeInferenceService service;
  // Marks the job as stopped and wakes the completion handler that is waiting for it. The handlers
  // share their state under the mutex.
  service.on("/inference/stop", [&](const SeenRequest&) {
    std::lock_guard lock(mutex);
    stopped = true;
    changed.notify_all();
    return CannedReply{200, R"({"stopped":true})"};
  });
  service.on("/inference/complete", [&](const SeenRequest&) {
    std::unique_lock lock(mutex);
    // What the retry would get if the first job were still going, and so how a missing stop would
    // show.
    if (running) return CannedReply{409, R"({"error":"busy"})"};
    running = true;
    // Waiting gives up the mutex, which lets the stop handler take it and set the flag. Holding it
    // throughout would block the stop that this job waits for.
    changed.wait(lock, [&] { return stopped; });
    running = false;
    return CannedReply{200, R"({"text":"","tokens_generated":0})"};
  });
  INFERENCE_READY.store(true);
  records::InferenceRequest request = request_for("Summarise the patient");
  request.requestId = "r1";
  {
    ScopedCompleteLimit short_limit(std::chrono::milliseconds(300));
    auto given_up = inference_complete(request);
    ASSERT_FALSE(given_up);
    EXPECT_TRUE(given_up.error().starts_with("Inference sidecar request failed: ")) << given_up.error();
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped && !running; });  // the stand-in's job has ended
  }
  // Replaces the blocking handler with one that answers at once, so the retry has a plain
  // completion to receive.
  service.on("/inference/complete", [](const SeenRequest&) {
    return CannedReply{200, R"({"model":"medgemma","text":"ok","tokens_generated":1})"};
  });
  auto retry = inference_complete(request);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(retry->text, "ok");

  const auto events = inference_events(data_);
  // The call given up writes three events, start, stop and failure, and the retry two. The stop
  // stands before the failure, so it has been sent by the time the caller gets the error.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[1].starts_with("event=stop_requested delivered=true ")) << events[1];
  EXPECT_TRUE(events[2].starts_with("event=request_failed request_id=r1 stage=http_or_decode ")) << events[2];
  EXPECT_TRUE(events[4].starts_with("event=request_complete request_id=r1 ")) << events[4];

  // A connection dropped mid-answer is a call given up too.
  service.on("/inference/complete", [](const SeenRequest&) { return CannedReply{200, "", true}; });
  // The reply breaks off, so the error has the same opening as the one for the time limit. The
  // caller cannot know whether the job still runs and sends a stop here too, which the last
  // request seen confirms.
  auto reset = inference_complete(request);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().starts_with("Inference sidecar request failed: ")) << reset.error();
  EXPECT_EQ(service.seen_targets().back(), "POST /inference/stop");
}

}  // namespace
}  // namespace kivo::commands
