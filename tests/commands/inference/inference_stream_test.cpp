// The streamed command against a stand-in of the service's socket: which frames become token
// events, how the call ends for each way the stream can end, what it sends, and its records.
// The test's clock stands still, so every timing in the records is 0.
#include "commands/inference/inference_stream.hpp"
#include "commands/inference/inference_test_env.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"
#include "platform/port_holders.hpp"

namespace kivo::commands {
namespace {

using namespace kivo::testing;
using models::INFERENCE_READY;

// Sends one whole text message and blocks until it is written. The mode is set on every call
// because it sticks to the socket: after a script switches to binary, the next frame would
// otherwise go out as binary too.
void text_frame(websocket::stream<tcp::socket>& ws, std::string_view frame) {
  ws.text(true);
  ws.write(asio::buffer(frame.data(), frame.size()));
}

class StreamTest : public InferenceCommandFixture {
 protected:
  // System text and image are left unset, so the expected frame carries "system":"" and
  // "image_b64":null. The id r-1 differs from the ids the scripts send back, which shows whose id
  // reaches the app.
  records::InferenceRequest request() const {
    records::InferenceRequest request;
    request.prompt = "hi";
    request.maxTokens = 4;
    request.temperature = 0.7f;
    request.modelId = "medgemma";
    request.requestId = "r-1";
    return request;
  }
  // Folds success and failure into one string, so a table row needs a single expected value:
  // compact JSON for a result, the bare message for an error.
  std::string outcome(const Result<json::Value>& result) const {
    return result ? json::write_compact(*result) : result.error();
  }
  // Drops the first record unread, taking it to be the start record, and stays empty if there is
  // none. It reads the fixture's folder, so a test that points KIVO_DATA_DIR elsewhere must read
  // its records itself.
  std::vector<std::string> records_after_start() const {
    auto events = inference_events(data_);
    if (!events.empty()) events.erase(events.begin());
    return events;
  }
};

TEST_F(StreamTest, EachWayTheStreamEnds) {
  const std::string ok_done = R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"service-id"})";
  struct Case {
    const char* what;
    // Runs on the service's side of the socket once the request frame has arrived. When it returns
    // without a done, error or close frame, the command sees the connection end.
    SocketScript script;
    std::string outcome;
    std::vector<std::string> events;
    // The second and last record of the run; the start record is the same for every row and is
    // checked apart.
    std::string record;
  };
  const Case cases[] = {
      {"tokens, then done",
       [&](auto& ws, const std::string&) {
         // The replies say service-id, yet the expected events say r-1: the command puts its own
         // id in. With the clock still, the expected rate of 2000.00 equals 2 tokens over 1 ms, so
         // a generation time of 0 does not divide by zero.
         text_frame(ws, R"({"request_id":"service-id","seq":1,"token":"Hel"})");
         text_frame(ws, R"({"request_id":"service-id","seq":2,"token":"lo"})");
         text_frame(ws, ok_done);
       },
       R"({"model":"tiny-medgemma-test.gguf","status":"complete"})",
       {R"({"request_id":"r-1","seq":1,"token":"Hel"})", R"({"request_id":"r-1","seq":2,"token":"lo"})",
        R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"r-1","token":""})"},
       "event=request_complete request_id=r-1 mode=stream readiness_ms=0 connect_ms=0 first_token_ms=0 generation_ms=0 "
       "elapsed_ms=0 tokens=2 tokens_per_sec=2000.00 model=tiny-medgemma-test.gguf"},
      {"odd frames: skipped, binary, no seq, empty token, done without a model",
       [&](auto& ws, const std::string&) {
         // This frame and the next three must leave no trace: broken JSON, an object with no known
         // key, a token that is a number, and an array. The record still counts tokens=2, from the
         // two valid frames below.
         text_frame(ws, "not json");
         text_frame(ws, R"({"other":1})");
         text_frame(ws, R"({"token":5,"seq":9})");
         text_frame(ws, R"(["token"])");
         ws.binary(true);
         // A binary frame is read like a text one. The valid two-byte é passes through, while the
         // lone byte 0xff is not UTF-8 and comes out as U+FFFD.
         ws.write(asio::buffer(std::string_view("{\"seq\":1,\"token\":\"caf\xc3\xa9 \xff\"}")));
         // An empty token is still a token: it produces an event, with seq null because none was
         // sent, and brings the count to 2.
         text_frame(ws, R"({"token":""})");
         // A null model becomes an empty string in the result, the final event and the record, and
         // the call still counts as complete.
         text_frame(ws, R"({"done":true,"model":null})");
       },
       R"({"model":"","status":"complete"})",
       {"{\"request_id\":\"r-1\",\"seq\":1,\"token\":\"caf\u00e9 \ufffd\"}", R"({"request_id":"r-1","seq":null,"token":""})",
        R"({"done":true,"model":"","request_id":"r-1","token":""})"},
       "event=request_complete request_id=r-1 mode=stream readiness_ms=0 connect_ms=0 first_token_ms=0 generation_ms=0 "
       "elapsed_ms=0 tokens=2 tokens_per_sec=2000.00 model="},
      {"an error frame after a token",
       [&](auto& ws, const std::string&) {
         text_frame(ws, R"({"seq":1,"token":"a"})");
         // The service's error text becomes the call's error word for word. The token already
         // delivered stays delivered, and no done event follows it.
         text_frame(ws, R"({"error":"Inference unavailable: 429 Too Many Requests","request_id":"x"})");
       },
       "Inference unavailable: 429 Too Many Requests",
       {R"({"request_id":"r-1","seq":1,"token":"a"})"},
       "event=request_failed request_id=r-1 stage=model tokens=1 elapsed_ms=0 error=Inference unavailable: 429 Too Many "
       "Requests"},
      {"a close frame before done",
       [&](auto& ws, const std::string&) {
         text_frame(ws, R"({"seq":1,"token":"a"})");
         text_frame(ws, R"({"seq":2,"token":"b"})");
         // An orderly close is still a failure when no done frame came first. The message and the
         // record both carry the number of tokens received, here 2.
         ws.close(websocket::close_code::normal);
       },
       "The local model connection closed before completion after 2 tokens. Please retry.",
       {R"({"request_id":"r-1","seq":1,"token":"a"})", R"({"request_id":"r-1","seq":2,"token":"b"})"},
       "event=request_failed request_id=r-1 stage=socket_closed_before_done tokens=2 elapsed_ms=0"},
      {"the connection ends before done",
       [&](auto& ws, const std::string&) { text_frame(ws, R"({"seq":1,"token":"a"})"); },
       "The local model connection closed before completion after 1 tokens. Please retry.",
       {R"({"request_id":"r-1","seq":1,"token":"a"})"},
       "event=request_failed request_id=r-1 stage=socket_closed_before_done tokens=1 elapsed_ms=0"},
      {"done before any token",
       [&](auto& ws, const std::string&) { text_frame(ws, ok_done); },
       "The local model completed without producing a response.", {},
       "event=request_failed request_id=r-1 stage=zero_tokens elapsed_ms=0"},
      {"a reset after a token",
       [&](auto& ws, const std::string&) {
         text_frame(ws, R"({"seq":1,"token":"a"})");
         // Resets the TCP socket under the WebSocket. The read then fails with an error rather
         // than an end of stream, so the stage is socket_stream, and the record adds the process
         // state and stderr tail.
         reset_connection(ws.next_layer());
       },
       "The local model response was interrupted after 1 tokens. Please retry.",
       {R"({"request_id":"r-1","seq":1,"token":"a"})"},
       "event=request_failed request_id=r-1 stage=socket_stream tokens=1 elapsed_ms=0 error=Connection reset by peer; no "
       "managed sidecar process; stderr tail: no sidecar stderr was captured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    // Each row gets its own data folder, so its records start empty and the check for exactly two
    // holds. The token file has to be in it before the command runs.
    ScopedEnv env({{"KIVO_DATA_DIR", (scratch / "data").string()}});
    fs::create_directories(scratch / "data");
    put(scratch / "data" / ".sidecar_token", std::string(kToken));
    storage::ScopedTokenCell cell;
    VirtualClock clock;
    FakeInferenceService service;
    std::string frame_sent;
    service.on_socket(
        [&](websocket::stream<tcp::socket>& ws, const std::string& frame) {
          // Kept before the script sends anything, so it is filled by the time a reply can end the
          // call.
          frame_sent = frame;
          c.script(ws, frame);
        },
        bearer());
    INFERENCE_READY.store(true);
    RecordingApp app;
    log::Capture capture;

    EXPECT_EQ(outcome(run_inference_stream(app, request())), c.outcome);
    EXPECT_EQ(app.payloads(), c.events);
    const auto events = inference_events(scratch / "data");
    // Stops the test here on any other count, since both records are indexed below.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              "event=request_start request_id=r-1 mode=stream prompt_chars=2 system_chars=0 max_tokens=4 has_image=false "
              "image_bytes_b64=0");
    EXPECT_EQ(events[1], c.record);
    // The temperature 0.7f is a float, so widened to double it is written as 0.699999988079071.
    EXPECT_EQ(frame_sent,
              R"({"image_b64":null,"max_tokens":4,"model_id":"medgemma","prompt":"hi","request_id":"r-1","system":"","temperature":0.699999988079071})");
    const auto lines = lines_of(capture, "app_lib::commands::inference");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "INFO [proxy] REQ r-1 \u2192 sidecar: has_image=false image_len=0KB prompt_len=2");
  }
}

TEST_F(StreamTest, TheGateAndTheReadinessCheckComeBeforeAnyConnection) {
  struct Case {
    const char* what;
    bool onboarded;
    bool ready_flag;
    std::string outcome;
    std::string record;
    // When set, the row also expects the command to lower the ready flag.
    const char* holder = nullptr;  // the program the process table shows on 8000; none: this process
  };
  const std::string stopped =
      "The local model stopped after startup. Restart KIVO; requests will not silently restart the model.";
  const Case cases[] = {
      {"setup not completed", false, true,
       "Please complete the setup wizard first \u2014 models have not been downloaded yet.",
       "event=request_rejected request_id=r-1 reason=onboarding_incomplete"},
      {"service never warmed", true, false,
       "The local model did not complete startup warmup. Restart KIVO after resolving the model startup error.",
       "event=request_failed request_id=r-1 stage=readiness elapsed_ms=0 error=The local model did not complete startup "
       "warmup. Restart KIVO after resolving the model startup error."},
      // A stand-in that answers as a ready kivo_inference, but another program holds the port.
      {"the port taken by another program", true, true, stopped,
       "event=request_failed request_id=r-1 stage=readiness elapsed_ms=0 error=" + stopped, "/usr/bin/python3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The rows share the fixture's data folder, so the log of the previous one is removed;
    // otherwise its records would be counted again. The error code absorbs a missing file on the
    // first pass.
    fs::remove(data_ / "KIVO_install.log", ec);
    std::optional<platform::ScopedProcRoot> table;
    // The optional keeps the made-up process table in place until the end of this pass, and rows
    // without a holder never install one.
    if (c.holder) table.emplace(port_8000_held_by(temp_ / c.what, c.holder));
    VirtualClock clock;
    FakeInferenceService service;
    // Both flags are global and outlive a pass, so each row sets both, even the one it does not
    // test.
    setup::ONBOARDING_COMPLETE.store(c.onboarded);
    INFERENCE_READY.store(c.ready_flag);
    RecordingApp app;
    EXPECT_EQ(outcome(run_inference_stream(app, request())), c.outcome);
    EXPECT_EQ(records_after_start(), std::vector<std::string>{c.record});
    EXPECT_EQ(app.payloads(), std::vector<std::string>{});
    // A health request is allowed but not required, as the loop also passes with no requests. An
    // upgrade to the socket path would fail it.
    for (const auto& target : service.seen_targets()) EXPECT_EQ(target, "GET /health");
    if (c.holder) EXPECT_FALSE(INFERENCE_READY.load());
  }
}

TEST_F(StreamTest, ARefusedUpgradeIsAConnectFailure) {
  struct Case {
    const char* what;
    bool token_file;
  };
  // The first row has a socket that demands the right token but no token to send; the second sends
  // the right token to a service with no socket handler. Both must end as the same kind of
  // failure.
  for (const Case& c : {Case{"the token unreadable: \"Bearer \" alone", false}, Case{"no socket there", true}}) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(data_ / "KIVO_install.log", ec);
    storage::ScopedTokenCell cell;
    put(data_ / ".sidecar_token", std::string(kToken));
    // The file is written first on every pass and then removed for this row only, so the order of
    // the rows does not matter.
    if (!c.token_file) fs::remove(data_ / ".sidecar_token", ec);
    VirtualClock clock;
    FakeInferenceService service;
    if (!c.token_file) service.on_socket([](auto&, const std::string&) {}, bearer());
    INFERENCE_READY.store(true);
    RecordingApp app;
    auto result = run_inference_stream(app, request());
    ASSERT_FALSE(result);
    // Only the start is fixed; the rest of the message is checked by finding the same text in the
    // record below.
    EXPECT_TRUE(result.error().starts_with("Inference WebSocket connect failed: ")) << result.error();
    const auto records = records_after_start();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "event=request_failed request_id=r-1 stage=socket_connect elapsed_ms=0 error=" + result.error());
    const auto seen = service.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/inference/ws");
    // The space after "Bearer" is gone on arrival, because HTTP drops blanks at the end of a
    // header value.
    EXPECT_EQ(seen.back().authorization, c.token_file ? bearer() : "Bearer");
  }
}

TEST_F(StreamTest, ATokenWithAControlByteIsNeverPutInTheUpgrade) {
  // 40 + 1 + 23 makes 64 characters, the length of the normal token, so the control byte rather
  // than the length is what stands out.
  put(data_ / ".sidecar_token", std::string(40, 'a') + "\x01" + std::string(23, 'b'));
  VirtualClock clock;
  FakeInferenceService service;
  INFERENCE_READY.store(true);
  RecordingApp app;
  auto result = run_inference_stream(app, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Inference WebSocket authorization setup failed: the value holds the control byte 0x01");
  // This failure leaves nothing after the start record, unlike a refused connection, which adds a
  // request_failed record.
  EXPECT_EQ(records_after_start(), std::vector<std::string>{});
  for (const auto& target : service.seen_targets()) EXPECT_EQ(target, "GET /health");
}

TEST_F(StreamTest, AnAbsentOrUnsafeRequestIdIsReplacedEverywhere) {
  VirtualClock clock;
  // Fixes the wall clock, from which the replacement id is built: 1767225600123 ms gives
  // req_1767225600123.
  platform::ScopedClock wall([] { return platform::SystemTime(std::chrono::milliseconds(1767225600123)); });
  FakeInferenceService service;
  std::string frame_sent;
  service.on_socket(
      [&](auto& ws, const std::string& frame) {
        frame_sent = frame;
        text_frame(ws, R"({"seq":1,"token":"ok","request_id":"theirs"})");
        text_frame(ws, R"({"done":true,"model":"m","request_id":"theirs"})");
      },
      bearer());
  INFERENCE_READY.store(true);
  RecordingApp app;
  records::InferenceRequest unsafe = request();
  unsafe.requestId = "../etc";
  // An empty image is not the same as no image: it is sent as "" instead of null and recorded as
  // has_image=true with 0 bytes.
  unsafe.imageB64 = "";
  ASSERT_TRUE(run_inference_stream(app, unsafe));
  EXPECT_EQ(app.payloads(), (std::vector<std::string>{R"({"request_id":"req_1767225600123","seq":1,"token":"ok"})",
                                                      R"({"done":true,"model":"m","request_id":"req_1767225600123","token":""})"}));
  EXPECT_NE(frame_sent.find(R"("image_b64":"")"), std::string::npos);
  // The id sent to the service is the same replacement that the events carry, so "../etc" is not
  // what goes out as the request id.
  EXPECT_NE(frame_sent.find(R"("request_id":"req_1767225600123")"), std::string::npos);
  EXPECT_TRUE(inference_events(data_)[0].ends_with("has_image=true image_bytes_b64=0"));
}

}  // namespace
}  // namespace kivo::commands
