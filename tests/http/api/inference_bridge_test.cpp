// The language-model socket bridge as devices meet it over HTTPS: the route's credential check,
// the request's normalisation and limits, the refusals (one error frame, then the drop) and the
// silent ends, the frames a recording stand-in on port 8000 receives and sends back, and the
// real kivo_inference with the tiny scripted model behind it.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/api/generation_owners.hpp"
#include "http/api/inference_bridge.hpp"
#include "inference_bridge_env.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::CannedReply;
using kivo::testing::FakeInferenceService;
using kivo::testing::TinyModelScript;
namespace websocket = boost::beast::websocket;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The text and binary frames of a device's inbox and its end, controls left out.
std::vector<Frame> data_and_end(std::vector<Frame> frames) {
  std::erase_if(frames, [](const Frame& f) { return f.kind == Frame::ping || f.kind == Frame::pong; });
  return frames;
}

// Everything until the connection ends (or `limit` passes without a frame). How the client
// library words the end is left out: whether a close frame came shows as a frame of its own.
std::vector<Frame> until_end(Device& device, std::chrono::milliseconds limit = 10s) {
  std::vector<Frame> got;
  while (auto frame = device.inbox().next(limit)) {
    got.push_back(std::move(*frame));
    if (got.back().kind == Frame::end) {
      got.back().data.clear();
      break;
    }
  }
  return got;
}

const Frame kEnd{Frame::end, ""};

Frame text(std::string data) { return {Frame::text, std::move(data)}; }

TEST(InferenceRequestPreparation, NormalisesTheRequestAndCountsCharactersNotBytes) {
  const std::string defaults_tail = R"(,"request_id":null,"system":"","temperature":0.7})";
  const auto plain = [&](std::string_view max_tokens, std::string_view prompt = "hi") {
    return R"({"image_b64":null,"max_tokens":)" + std::string(max_tokens) + R"(,"model_id":"medgemma","prompt":")" +
           std::string(prompt) + "\"" + defaults_tail;
  };
  struct Case {
    const char* what;
    std::string frame;
    bool binary;
    std::string forwarded;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"0 tokens and another model", R"({"prompt":"hi","maxTokens":0,"modelId":"x"})", false, plain("1"), ""},
      {"the same as a binary frame", R"({"prompt":"hi","maxTokens":0,"modelId":"x"})", true, plain("1"), ""},
      {"1 token stays", R"({"prompt":"hi","maxTokens":1})", false, plain("1"), ""},
      {"2048 stays", R"({"prompt":"hi","maxTokens":2048})", false, plain("2048"), ""},
      {"2049 is capped", R"({"prompt":"hi","maxTokens":2049})", false, plain("2048"), ""},
      {"5000 is capped", R"({"prompt":"hi","maxTokens":5000})", false, plain("2048"), ""},
      {"the largest count is capped", R"({"prompt":"hi","maxTokens":4294967295})", false, plain("2048"), ""},
      {"no count", R"({"prompt":"hi"})", false, plain("2048"), ""},
      {"every member",
       R"({"prompt":"Airway?","system":"Be brief.\n\"Triage\"","maxTokens":64,"temperature":0.2,"persona":"medic",)"
       R"("stream":true,"imageB64":"aGk=","requestId":"r-1","modelId":"other"})",
       false,
       R"({"image_b64":"aGk=","max_tokens":64,"model_id":"medgemma","prompt":"Airway?","request_id":"r-1",)"
       R"("system":"Be brief.\n\"Triage\"","temperature":0.2})",
       ""},
      {"a whole temperature", R"({"prompt":"hi","temperature":1})", false,
       R"({"image_b64":null,"max_tokens":2048,"model_id":"medgemma","prompt":"hi","request_id":null,"system":"","temperature":1.0})",
       ""},
      {"a temperature past the 32-bit range", R"({"prompt":"hi","temperature":1e39})", false,
       R"({"image_b64":null,"max_tokens":2048,"model_id":"medgemma","prompt":"hi","request_id":null,"system":"","temperature":null})",
       ""},
      {"a binary frame's ill-formed byte", "{\"prompt\":\"a\xff" "b\"}", true, plain("2048", "a\xEF\xBF\xBD" "b"), ""},
      {"50,000 two-byte characters", R"({"prompt":")" + repeat("\u00e9", 50'000) + "\"}", false,
       plain("2048", repeat("\u00e9", 50'000)), ""},
      {"50,000 four-byte characters", R"({"prompt":")" + repeat("\U0001F600", 50'000) + "\"}", false,
       plain("2048", repeat("\U0001F600", 50'000)), ""},
      {"50,001 ASCII characters", R"({"prompt":")" + std::string(50'001, 'a') + "\"}", false, "",
       "Inference request is too large"},
      {"50,001 two-byte characters", R"({"prompt":")" + repeat("\u00e9", 50'001) + "\"}", false, "",
       "Inference request is too large"},
      {"a system text of 100,000", R"({"prompt":"hi","system":")" + std::string(100'000, 's') + "\"}", false,
       R"({"image_b64":null,"max_tokens":2048,"model_id":"medgemma","prompt":"hi","request_id":null,"system":")" +
           std::string(100'000, 's') + R"(","temperature":0.7})",
       ""},
      {"a system text of 100,001", R"({"prompt":"hi","system":")" + std::string(100'001, 's') + "\"}", false, "",
       "Inference request is too large"},
      {"no prompt", R"({"system":"x"})", false, "", "Invalid inference request: missing field `prompt` at line 1 column 14"},
      {"a negative count", R"({"prompt":"hi","maxTokens":-1})", false, "",
       "Invalid inference request: invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {"a fractional count", R"({"prompt":"hi","maxTokens":1.5})", false, "",
       "Invalid inference request: invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
      {"a count past 32 bits", R"({"prompt":"hi","maxTokens":4294967296})", false, "",
       "Invalid inference request: invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {"a count as text", R"({"prompt":"hi","maxTokens":"8"})", false, "",
       "Invalid inference request: invalid type: string \"8\", expected u32 at line 1 column 30"},
      {"no JSON", "hello", false, "", "Invalid inference request: expected value at line 1 column 1"},
      {"an empty frame", "", true, "", "Invalid inference request: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::string> prepared = prepare_inference_request(c.frame, c.binary);
    if (c.forwarded.empty()) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), c.error);
    } else {
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      EXPECT_EQ(*prepared, c.forwarded);
    }
  }
}

using InferenceBridge = BridgeTest;

TEST_F(InferenceBridge, TheRouteVerifiesTheCredentialItFindsFirstBeforeTheUpgrade) {
  const std::string& session = this->session();
  const std::string join = join_credential();
  const std::string required = R"({"error":"Field session credential is required"})";
  const std::string expected_session = R"({"error":"Expected a field session credential"})";
  struct Case {
    const char* what;
    std::string query;
    int status;
    std::string body;  // of a refusal
  };
  const Case cases[] = {
      {"no query", "", 401, required},
      {"other names only", "?token=" + session, 401, required},
      {"a join credential under session", "?session=" + join, 401, expected_session},
      {"a join credential under join", "?join=" + join, 401, expected_session},
      {"session before join", "?session=" + session + "&join=garbage", 101, ""},
      {"only session is verified", "?session=garbage&join=" + session, 401, R"({"error":"Malformed mesh credential"})"},
      {"a session under join", "?join=" + session, 101, ""},
      {"the last of a repeated name", "?session=garbage&session=" + session, 101, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device device(tls_port(), "/inference/ws" + c.query, Device::Options{.tls = true, .read = false});
    EXPECT_EQ(device.response().result_int(), static_cast<unsigned>(c.status));
    if (c.status == 101) continue;
    EXPECT_EQ(device.response().body(), c.body);
    EXPECT_EQ(device.response()[boost::beast::http::field::content_type], "application/json");
  }
}

TEST_F(InferenceBridge, ASocketThatSendsNoRequestFirstEndsWithoutAFrameAndReachesNoService) {
  models::INFERENCE_READY.store(true);
  FakeInferenceService service;
  service.on_socket([](websocket::stream<boost::asio::ip::tcp::socket>&, const std::string&) {}, "Bearer " + token_);
  struct Case {
    const char* what;
    std::function<void(Device&)> first;
  };
  const Case cases[] = {
      {"a ping", [](Device& d) { EXPECT_TRUE(d.ping("are you there")); }},
      {"a pong", [](Device& d) { EXPECT_TRUE(d.pong("here")); }},
      // The layer's answer to it may not make it out before the drop.
      {"a close", [](Device& d) { (void)d.close(websocket::close_code::normal); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = open_device("?session=" + session());
    ASSERT_TRUE(device->connected());
    c.first(*device);
    // A request after it is never read.
    (void)device->send(R"({"prompt":"hi"})");
    std::vector<Frame> got = data_and_end(until_end(*device));
    std::erase_if(got, [](const Frame& f) { return f.kind == Frame::close; });
    EXPECT_EQ(got, (std::vector<Frame>{kEnd}));
  }
  EXPECT_EQ(service.seen_targets(), std::vector<std::string>{});
}

TEST_F(InferenceBridge, EachRefusalIsOneErrorFrameThenTheDrop) {
  const std::string& session = this->session();
  const std::string valid = R"({"prompt":"hi"})";
  struct Case {
    const char* what;
    std::string frame;
    bool onboarded;
    bool ready;  // the service passed its start-up (nothing listens on 8000 here)
    std::function<Status()> check;  // in place of the readiness check
    std::string error;
  };
  const Case cases[] = {
      {"no JSON", "{", true, true, nullptr, "Invalid inference request: EOF while parsing an object at line 1 column 1"},
      {"no prompt", R"({"maxTokens":4})", true, true, nullptr,
       "Invalid inference request: missing field `prompt` at line 1 column 15"},
      {"the request before the setup", "{", false, true, nullptr,
       "Invalid inference request: EOF while parsing an object at line 1 column 1"},
      {"too large", R"({"prompt":")" + std::string(50'001, 'a') + "\"}", true, true, nullptr,
       "Inference request is too large"},
      {"setup not completed", valid, false, true, nullptr, "Models are not ready; complete setup on the KIVO host first."},
      {"no service started", valid, true, false, nullptr,
       "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error."},
      {"a readiness check that fails to run", valid, true, true,
       []() -> Status { throw std::runtime_error("the pool is gone"); },
       "Model readiness check failed: the pool is gone"},
      // Whatever the readiness check says, nobody holds the port: no token goes out.
      {"nothing on 8000", valid, true, true, []() -> Status { return {}; },
       "The local model stopped after startup. Restart KIVO; requests will not silently restart the model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setup::ONBOARDING_COMPLETE.store(c.onboarded);
    models::INFERENCE_READY.store(c.ready);
    std::optional<ScopedInferenceReadinessCheck> seam;
    if (c.check) seam.emplace(c.check);
    auto device = open_device("?session=" + session);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send(c.frame));
    EXPECT_EQ(until_end(*device), (std::vector<Frame>{text(R"({"error":")" + c.error + "\"}"), kEnd}));
  }
}

// What the stand-in's socket does once it has the request frame.
using Script = std::function<void(websocket::stream<boost::asio::ip::tcp::socket>&)>;

TEST_F(InferenceBridge, TheServiceGetsTheForwardedFrameWithTheTokenAndTheDeviceEveryFrameBack) {
  models::INFERENCE_READY.store(true);
  FakeInferenceService service;
  std::mutex mutex;
  std::vector<std::string> requests;
  service.on_socket(
      [&](websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::string& request) {
        {
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"request_id":"r","seq":1,"token":" a"})")));
        ws.binary(true);
        ws.write(boost::asio::buffer(std::string("\x00\xff raw", 6)));
        ws.ping("keep");
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"done":true,"model":"m","request_id":"r"})")));
        ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"));
      },
      "Bearer " + token_);
  const std::string& session = this->session();
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary request" : "text request");
    auto device = open_device("?session=" + session);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send(R"({"prompt":"hi","maxTokens":0,"modelId":"x"})", binary));
    EXPECT_EQ(until_end(*device),
              (std::vector<Frame>{text(R"({"request_id":"r","seq":1,"token":" a"})"),
                                  {Frame::binary, std::string("\x00\xff raw", 6)},
                                  {Frame::ping, "keep"},
                                  text(R"({"done":true,"model":"m","request_id":"r"})"),
                                  {Frame::close, ""},
                                  kEnd}));
  }
  std::lock_guard lock(mutex);
  const std::string forwarded =
      R"({"image_b64":null,"max_tokens":1,"model_id":"medgemma","prompt":"hi","request_id":null,"system":"","temperature":0.7})";
  EXPECT_EQ(requests, (std::vector<std::string>{forwarded, forwarded}));
  std::vector<std::string> upgrades;
  for (const auto& seen : service.seen()) {
    if (seen.target == "/inference/ws") upgrades.push_back(seen.method + " " + seen.authorization.value_or("-"));
  }
  EXPECT_EQ(upgrades, (std::vector<std::string>{"GET Bearer " + token_, "GET Bearer " + token_}));
}

// A stand-in that answers /health as a ready kivo_inference while the process table shows
// another program holding 8000 gets no upgrade, no token and no prompt; the device gets the
// text of a service that stopped, and the service no longer counts as ready. The same stand-in
// with a kivo_inference of this account shown as the holder is the service.
TEST_F(InferenceBridge, AProgramThatTookThePortGetsNeitherTheTokenNorThePrompt) {
  FakeInferenceService service;
  service.on_socket(
      [](websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::string&) {
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"done":true,"model":"m","request_id":"r"})")));
        ws.close(websocket::close_reason(websocket::close_code::normal));
      },
      "Bearer " + token_);
  const std::string& session = this->session();
  const std::string request = R"({"prompt":"Jane Doe, 34, chest pain since noon"})";
  {
    platform::ScopedProcRoot stranger(kivo::testing::port_8000_held_by(root() / "stranger", "/usr/bin/python3"));
    models::INFERENCE_READY.store(true);
    auto device = open_device("?session=" + session);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send(request));
    EXPECT_EQ(until_end(*device),
              (std::vector<Frame>{text(R"({"error":"The local model stopped after startup. Restart KIVO; requests will )"
                                       R"(not silently restart the model."})"),
                                  kEnd}));
    EXPECT_FALSE(models::INFERENCE_READY.load());
  }
  for (const auto& seen : service.seen()) {
    EXPECT_EQ(seen.method + " " + seen.target, "GET /health");
    EXPECT_EQ(seen.authorization, std::nullopt);
  }
  {
    platform::ScopedProcRoot own(kivo::testing::port_8000_held_by(root() / "own", "/opt/kivo/kivo_inference"));
    models::INFERENCE_READY.store(true);
    auto device = open_device("?session=" + session);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send(request));
    EXPECT_EQ(data_and_end(until_end(*device)),
              (std::vector<Frame>{text(R"({"done":true,"model":"m","request_id":"r"})"), {Frame::close, ""}, kEnd}));
  }
  EXPECT_EQ(service.seen().back().target, "/inference/ws");
  EXPECT_EQ(service.seen().back().authorization, std::optional<std::string>("Bearer " + token_));
}

// A device's stop request reaches the service only while a generation of its own runs.
TEST_F(InferenceBridge, AGenerationCountsAsTheDevicesOwnFromItsRequestToItsEnd) {
  models::INFERENCE_READY.store(true);
  FakeInferenceService service;
  std::atomic<bool> own_while_running{false};
  std::atomic<bool> others_while_running{true};
  service.on_socket(
      [&](websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::string&) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!has_running_generation("tab-3") && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        own_while_running = has_running_generation("tab-3");
        others_while_running = has_running_generation("tab-4") || has_running_generation("");
        ws.text(true);
        ws.write(boost::asio::buffer(std::string(R"({"done":true,"model":"m","request_id":"r"})")));
        ws.close(websocket::close_reason(websocket::close_code::normal));
      },
      "Bearer " + token_);
  EXPECT_FALSE(has_running_generation("tab-3"));
  auto device = open_device("?session=" + session());
  ASSERT_TRUE(device->connected());
  ASSERT_TRUE(device->send(R"({"prompt":"hi"})", false));
  until_end(*device);
  EXPECT_TRUE(own_while_running.load());
  EXPECT_FALSE(others_while_running.load());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (has_running_generation("tab-3") && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_FALSE(has_running_generation("tab-3"));
}

TEST_F(InferenceBridge, WhatTheServiceSideDoesReachesTheDeviceAsOneFrameOfItsOwn) {
  models::INFERENCE_READY.store(true);
  const std::string& session = this->session();
  const std::string stopped = "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.";
  struct Case {
    const char* what;
    CannedReply health;
    std::string authorization_expected;  // "" for the bridge's own
    Script script;
    std::vector<Frame> frames;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"the service no longer ready", {503, R"({"ready":false,"service":"kivo_inference"})"}, "", nullptr,
       {text(R"({"error":")" + stopped + "\"}"), kEnd}, {"GET /health"}},
      {"the token refused", {200, std::string(kivo::testing::kReadyHealth)}, "Bearer another", nullptr,
       {text(R"({"error":"Inference WebSocket connect failed: The WebSocket handshake was declined by the remote peer"})"),
        kEnd},
       {"GET /health", "GET /inference/ws"}},
      {"the connection reset mid-answer", {200, std::string(kivo::testing::kReadyHealth)}, "",
       [](websocket::stream<boost::asio::ip::tcp::socket>& ws) {
         ws.text(true);
         ws.write(boost::asio::buffer(std::string(R"({"request_id":"r","seq":1,"token":" a"})")));
         kivo::testing::reset_connection(ws.next_layer());
       },
       {text(R"({"request_id":"r","seq":1,"token":" a"})"),
        text(R"({"error":"Inference stream interrupted: Connection reset by peer"})"), kEnd},
       {"GET /health", "GET /inference/ws"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    models::INFERENCE_READY.store(true);
    FakeInferenceService service;
    service.set_health(c.health);
    Script script = c.script;
    service.on_socket(
        [script](websocket::stream<boost::asio::ip::tcp::socket>& ws, const std::string&) {
          if (script) script(ws);
        },
        c.authorization_expected.empty() ? "Bearer " + token_ : c.authorization_expected);
    auto device = open_device("?session=" + session);
    ASSERT_TRUE(device->connected());
    ASSERT_TRUE(device->send(R"({"prompt":"hi"})"));
    EXPECT_EQ(until_end(*device), c.frames);
    EXPECT_EQ(service.seen_targets(), c.targets);
  }
}

// " hello", " world", then the end, after any prompt.
const TinyModelScript kHelloWorld{{{"\n", "\u2581hello"}, {"\u2581hello", "\u2581world"}, {"\u2581world", "<eos>"}}};

TEST_F(InferenceBridge, AgainstTheRealServiceTheDeviceGetsTheServicesFramesByteForByte) {
  ASSERT_TRUE(start_service(kHelloWorld));
  const std::vector<Frame> answer = {text(R"({"request_id":"same-1","seq":1,"token":" hello"})"),
                                     text(R"({"request_id":"same-1","seq":2,"token":" world"})"),
                                     text(R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"same-1"})")};
  // A direct client sends the frame the bridge forwards for the device's request.
  std::vector<Frame> direct = direct_exchange(
      token_,
      R"({"image_b64":null,"max_tokens":8,"model_id":"medgemma","prompt":"hi","request_id":"same-1","system":"","temperature":0.7})");
  ASSERT_FALSE(direct.empty());
  direct.pop_back();  // the end of its connection
  EXPECT_EQ(direct, answer);

  // The device, which asks a second time once the answer is complete: that is never read. The
  // service's end without a closing handshake comes last.
  auto device = open_bridge();
  ASSERT_TRUE(device->send(R"({"prompt":"hi","maxTokens":8,"requestId":"same-1","modelId":"big"})"));
  std::vector<Frame> bridged;
  for (std::size_t i = 0; i < answer.size(); ++i) bridged.push_back(device->inbox().next_data(10s).value_or(Frame{Frame::end, "none"}));
  EXPECT_EQ(bridged, answer);
  (void)device->send(R"({"prompt":"again"})");
  EXPECT_EQ(until_end(*device), (std::vector<Frame>{text(R"({"error":"Inference stream interrupted: End of file"})"), kEnd}));

  // Setup not completed: refused even with the service up.
  setup::ONBOARDING_COMPLETE.store(false);
  device = open_bridge();
  ASSERT_TRUE(device->send(R"({"prompt":"hi"})"));
  EXPECT_EQ(until_end(*device),
            (std::vector<Frame>{text(R"({"error":"Models are not ready; complete setup on the KIVO host first."})"), kEnd}));
  setup::ONBOARDING_COMPLETE.store(true);

  // The service stopped after its start-up: the readiness check's own text.
  const std::uint32_t pid = service_pid();
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(kivo::testing::wait_until([] { return !models::inference_health_ok(); }, 10s));
  device = open_bridge();
  ASSERT_TRUE(device->send(R"({"prompt":"hi"})"));
  EXPECT_EQ(until_end(*device),
            (std::vector<Frame>{text(R"({"error":"The local model stopped after startup. Restart KIVO; requests will not silently restart the model."})"),
                                kEnd}));
}

TEST_F(InferenceBridge, ADeviceThatLeavesMidAnswerStopsThatGenerationOnly) {
  // "abab...": one endless word, so only the token limit would end it.
  ASSERT_TRUE(start_service(TinyModelScript{{{"\n", "<0x61>"}, {"<0x61>", "<0x62>"}, {"<0x62>", "<0x61>"}}}));
  auto leaving = open_bridge();
  ASSERT_TRUE(leaving->send(R"({"prompt":"hi","maxTokens":2048,"requestId":"left-1"})"));
  const auto first = leaving->inbox().next_data(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, text(R"({"request_id":"left-1","seq":1,"token":"a"})"));
  leaving.reset();

  const auto status = [&] {
    const Answer answer = fetch({"-H", bearer(token_), "http://127.0.0.1:8000/inference/status"});
    return json::parse(answer.body).value_or(json::Value());
  };
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] {
        const json::Value now = status();
        return now.as_object() && now.as_object()->find("busy")->as_bool() == std::optional<bool>(false);
      },
      10s));
  const auto generated = status().as_object()->find("generated_tokens")->as_u64();
  ASSERT_TRUE(generated.has_value());
  EXPECT_LT(*generated, 2048u);

  // The next device is served in full.
  auto next = open_bridge();
  ASSERT_TRUE(next->send(R"({"prompt":"hi","maxTokens":3,"requestId":"next-1"})"));
  std::vector<Frame> got;
  for (int i = 0; i < 4; ++i) got.push_back(next->inbox().next_data(10s).value_or(Frame{Frame::end, "none"}));
  EXPECT_EQ(got, (std::vector<Frame>{text(R"({"request_id":"next-1","seq":1,"token":"a"})"),
                                     text(R"({"request_id":"next-1","seq":2,"token":"b"})"),
                                     text(R"({"request_id":"next-1","seq":3,"token":"a"})"),
                                     text(R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"next-1"})")}));
}

// Long: waits out the real 15 s.
TEST_F(InferenceBridge, FifteenSecondsWithoutARequestEndTheSocketWithoutAFrameLong) {
  auto device = open_bridge();
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(device->inbox().next(14s), std::nullopt);
  EXPECT_EQ(data_and_end(until_end(*device, 3s)), (std::vector<Frame>{kEnd}));
  const auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(waited, 15s);
  EXPECT_LT(waited, 17s);
}

}  // namespace
}  // namespace kivo::http::api
