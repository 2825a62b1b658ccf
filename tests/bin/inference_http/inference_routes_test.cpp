// The seven routes over a real listener, behind the token check, on the tiny scripted model:
// the readiness and status documents, the body reader's refusals, the one-shot answer and its
// statuses, the server-sent events one chunk each, the WebSocket handshake and session, the
// stop request, and the busy flag across them.
#include "bin/inference/http/inference_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bin/inference/audit.hpp"
#include "json/json_write.hpp"
#include "platform/clock.hpp"
#include "tiny_inference_service.hpp"

namespace kivo::inference {
namespace {

using namespace kivo::inference::test;
using Script = testing::TinyModelScript;

// Compared whole with the answer's Content-Type, so the charset is part of the expectation; the
// JSON answers carry no charset.
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

// Builds the request by hand, so that a test can compare the raw bytes of the answer.
// extra_headers goes in just before Content-Length, so each header in it must bring its own CRLF.
// "Connection: close" lets the reader take the end of the connection as the end of the answer.
std::string sse_request(std::string_view body, std::string_view extra_headers = "") {
  return "POST /inference/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Compared byte for byte ahead of the chunks, so a header added, dropped or moved in the stream's
// answer fails the test that uses it.
const std::string kSseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" +
                             std::string(http::testing::kSecurityHeaderLines) +
                             "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";

// listen() opens the port without loading a model, where the fixture below calls start() with a
// script. The service still answers /health with 200; only "ready" and the empty model name tell
// that it cannot work.
TEST(InferenceRoutes, AListenerWithoutAModelIsNotReadyAndRefusesWork) {
  TinyInferenceService service;
  service.listen();
  const auto health = send(service.port, bhttp::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.content_type, kJson);
  EXPECT_EQ(health.body,
            R"({"accelerated":false,"busy":false,"model":"","performance_tier":"low","ready":false,)"
            R"("service":"kivo_inference","vision":false})");
  const auto status = send(service.port, bhttp::verb::get, "/inference/status", kBearer);
  EXPECT_EQ(status.body,
            R"({"active_model":"","busy":false,"first_token_ms":0,"generated_tokens":0,"model_loaded":false,)"
            R"("phase":"idle"})");

  // The same refusal has two shapes: the one-shot route explains itself in JSON, while the stream
  // route sends the bare status with neither a content type nor a body.
  const auto complete = post_json(service.port, "/inference/complete", R"({"prompt":"p"})");
  EXPECT_EQ(complete.status, 503u);
  EXPECT_EQ(complete.body, R"({"error":"model not loaded"})");
  const auto stream = post_json(service.port, "/inference/stream", R"({"prompt":"p"})");
  EXPECT_EQ(stream.status, 503u);
  EXPECT_EQ(stream.content_type, "");
  EXPECT_EQ(stream.body, "");

  // The handshake succeeds even without a model, so the refusal has to travel as a frame: the
  // status as text, with the client's own request id. Comparing the whole list also rules out
  // further frames.
  SocketClient ws(service.port);
  ws.send(R"({"prompt":"p","request_id":"r9"})");
  EXPECT_EQ(ws.rest(), std::vector<std::string>{R"({"error":"Inference unavailable: 503 Service Unavailable","request_id":"r9"})"});
  // A refusal must not leave the flag set, or later requests would be turned away as busy.
  EXPECT_FALSE(service.state.busy.load());
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own service, an
// empty audit list and a clear busy flag. The exact audit counts below rest on that.
class LoadedService : public ::testing::Test {
 protected:
  // script() is called here and not from a constructor, so an override in a derived fixture takes
  // effect. With the default script the model answers the single piece " ok" and then ends, which
  // is why seq stops at 1 in the expected events.
  void SetUp() override { service_.start(script()); }
  virtual Script script() { return {}; }

  // Sends the right token unless told otherwise; std::nullopt leaves the Authorization header out
  // altogether, which is not the same as an empty one.
  Answer get(std::string target, std::optional<std::string> authorization = kBearer) {
    return send(service_.port, bhttp::verb::get, std::move(target), std::move(authorization));
  }

  TinyInferenceService service_;
};

TEST_F(LoadedService, HealthNeedsNoTokenAndTellsTheModel) {
  const auto health = get("/health", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body,
            R"({"accelerated":false,"busy":false,"model":"tiny-medgemma-test.gguf","performance_tier":"low",)"
            R"("ready":true,"service":"kivo_inference","vision":false})");
  EXPECT_EQ(get("/inference/audit").body, R"({"recent":[]})");
  EXPECT_EQ(get("/inference/status").body,
            R"({"active_model":"tiny-medgemma-test.gguf","busy":false,"first_token_ms":0,"generated_tokens":0,)"
            R"("model_loaded":true,"phase":"idle"})");
}

// The token check comes before routing: /nope gives 401 without the token and 404 with it. The
// exemption for /health goes by the exact path and not by the method, so "/health/" is 401, while
// POST /health passes the check and gets the router's 405.
TEST_F(LoadedService, EveryOtherPathNeedsTheTokenExactly) {
  struct Case {
    const char* what;
    bhttp::verb method;
    const char* target;
    std::optional<std::string> authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"scheme in lower case", bhttp::verb::get, "/inference/status", "bearer " + kToken, 401},
      {"two spaces", bhttp::verb::get, "/inference/status", "Bearer  " + kToken, 401},
      // (A blank after the token never arrives: the HTTP/1.1 parser takes a field value without
      // its surrounding blanks. bearer_matches refuses it.)
      {"the scheme alone", bhttp::verb::get, "/inference/status", "Bearer ", 401},
      {"no header", bhttp::verb::get, "/inference/audit", std::nullopt, 401},
      {"a path without a route, no token", bhttp::verb::get, "/nope", std::nullopt, 401},
      {"a path without a route, the token", bhttp::verb::get, "/nope", kBearer, 404},
      {"health with a trailing slash", bhttp::verb::get, "/health/", std::nullopt, 401},
      {"health by POST reaches the router", bhttp::verb::post, "/health", std::nullopt, 405},
      {"stop by GET", bhttp::verb::get, "/inference/stop", kBearer, 405},
      {"the token", bhttp::verb::get, "/inference/status", kBearer, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = send(service_.port, c.method, c.target, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    // Refusals by the token check and by the router alike have an empty body; the 200 case is left
    // out because its body is the status document.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "");
    }
  }
}

TEST_F(LoadedService, BodiesThatDoNotReadAreRefusedInPlainText) {
  // The fixed text around the padding is 23 bytes, 21 before the x's and 2 after, so the body is
  // exactly 52,428,800 bytes (50 MiB). The extra member "pad" is ignored by the parser, as the 200
  // at the end of the test shows.
  const std::string fits = R"({"prompt":"p","pad":")" + std::string(52'428'800 - 23, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 52'428'800u);
  struct Case {
    const char* what;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // the whole body, or its start when `starts` is set
    bool starts = false;
  };
  // Bad syntax is 400 and good JSON without the required field is 422. The columns count bytes
  // from 1: {"prompt": is 10 long, so the input ends at column 10, and in the next case the object
  // takes 14, the blank is 15 and the x is 16. The blank added to `fits` would be legal JSON, so
  // only its size can cause the 413.
  const Case cases[] = {
      {"text/plain", "text/plain", R"({"prompt":"p"})", 415, "Expected request with `Content-Type: application/json`"},
      {"no prompt", "application/json", R"({"system":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `prompt` at line ", true},
      {"malformed", "application/json", R"({"prompt":)", 400,
       "Failed to parse the request body as JSON: prompt: EOF while parsing a value at line 1 column 10"},
      {"something after the object", "application/json", "{\"prompt\":\"p\"} x", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 16"},
      {"one byte over the limit", "application/json", fits + " ", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  // Both routes must refuse a body in the same words. On the stream route these are the refusals
  // that do carry text, unlike its bare 400, 429 and 503.
  for (const char* route : {"/inference/complete", "/inference/stream"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.what);
      const auto answer = send(service_.port, bhttp::verb::post, route, kBearer, c.content_type, c.body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.content_type, kPlain);
      if (c.starts) {
        EXPECT_TRUE(answer.body.starts_with(c.text)) << answer.body;
      } else {
        EXPECT_EQ(answer.body, c.text);
      }
    }
  }
  // At the limit the body is read and answered.
  const auto answer = post_json(service_.port, "/inference/complete", fits);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  // Neither the ten refused bodies nor the answered one may leave the service marked busy.
  EXPECT_FALSE(service_.state.busy.load());
}

// The clock is held at a fixed time because a one-shot request id is made from it: "complete-" and
// the milliseconds since 1970, here 1700000000123. That makes the whole body predictable.
TEST_F(LoadedService, OneShotAnswersAndTheirStatuses) {
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(1'700'000'000'123)); });
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The model id is compared with regard to case: "medgemma" is accepted and "MedGemma" is not.
  // With max_tokens 0 the run ends before any piece, which is an error with its stop reason and
  // not an empty answer. That text contains a closing bracket followed by a quote, which would end
  // a plain raw string, hence the delimiter j.
  const Case cases[] = {
      {"an answer", R"({"prompt":"Hi","temperature":0})", 200,
       R"({"model":"tiny-medgemma-test.gguf","request_id":"complete-1700000000123","text":" ok","tokens_generated":1})"},
      {"the model id medgemma", R"({"prompt":"Hi","model_id":"medgemma","temperature":0})", 200,
       R"({"model":"tiny-medgemma-test.gguf","request_id":"complete-1700000000123","text":" ok","tokens_generated":1})"},
      {"another model id", R"({"prompt":"Hi","model_id":"MedGemma"})", 400, R"({"error":"unsupported model_id"})"},
      {"nothing to answer", R"({"prompt":"Hi","max_tokens":0})", 500,
       R"j({"error":"Model completed without producing a response (stop reason: token_limit)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = post_json(service_.port, "/inference/complete", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, kJson);
    EXPECT_EQ(answer.body, c.answer);
  }
  // The case that ended in 500 must release the flag just as the successful ones do.
  EXPECT_FALSE(service_.state.busy.load());
}

// The gate's job occupies the worker, so the first request is admitted and then waits in the queue
// for as long as the test needs. Without the gate the tiny model could finish before the second
// request arrived.
TEST_F(LoadedService, TwoOneShotRequestsAtOnceGiveOneBusy) {
  WorkerGate gate(service_.state);
  ASSERT_TRUE(gate.sent());
  auto first = std::async(std::launch::async, [this] {
    return post_json(service_.port, "/inference/complete", R"({"prompt":"Hi","temperature":0})");
  });
  // The first request runs on another thread, so the test must see it admitted before it sends
  // more; otherwise the second could be the one that gets in.
  ASSERT_TRUE(kivo::testing::wait_until([this] { return service_.state.busy.load(); }, 30s));
  // A model id that is refused is refused before the busy test.
  EXPECT_EQ(post_json(service_.port, "/inference/complete", R"({"prompt":"Hi","model_id":"x"})").status, 400u);
  // The one-shot route reports busy as 409 with a JSON body, the stream route as 429.
  const auto second = post_json(service_.port, "/inference/complete", R"({"prompt":"Hi"})");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"error":"busy"})");
  // The streamed routes share the flag.
  EXPECT_EQ(post_json(service_.port, "/inference/stream", R"({"prompt":"Hi"})").status, 429u);
  // The status is answered while the worker is still held, so this route does not wait for a job
  // of its own.
  EXPECT_NE(get("/inference/status").body.find(R"("busy":true)"), std::string::npos);
  // Must come before first.get(): the first answer cannot be made until the gate's job returns, so
  // waiting for it earlier would never end.
  gate.open();
  const auto answer = first.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.body.find(R"("text":" ok")") != std::string::npos) << answer.body;
  // The flag is already clear when the first client has its answer, so a request sent right after
  // it is admitted.
  EXPECT_EQ(post_json(service_.port, "/inference/complete", R"({"prompt":"Hi"})").status, 200u);
}

// Checks the bytes on the wire, chunk framing included. Chunk sizes are hexadecimal: the token
// event is 6 bytes of "data: ", 41 of JSON and 2 line feeds, 49 in all or 0x31; the done event is
// 6 + 65 + 2 = 73, or 0x49. Two events joined in one chunk would give another size and fail.
TEST_F(LoadedService, StreamedEventsEachAChunkOfTheirOwn) {
  const std::string answer = raw_exchange(service_.port, sse_request(R"({"prompt":"Hi","temperature":0})",
                                                                     "X-Request-Id: r1\r\n"));
  EXPECT_EQ(answer, kSseHead +
                        "31\r\ndata: {\"request_id\":\"r1\",\"seq\":1,\"token\":\" ok\"}\n\n\r\n"
                        "49\r\ndata: {\"done\":true,\"model\":\"tiny-medgemma-test.gguf\",\"request_id\":\"r1\"}\n\n\r\n"
                        "0\r\n\r\n");

  // A run that produces nothing still has the 200 head; the failure is told in an error event in
  // place of the done event, and the closing zero chunk follows as usual. The header name is in
  // lower case here, since names are matched without regard to case.
  const std::string nothing = raw_exchange(service_.port, sse_request(R"({"prompt":"Hi","max_tokens":0})",
                                                                      "x-request-id: r1\r\n"));
  EXPECT_EQ(nothing, kSseHead +
                         "6d\r\ndata: {\"error\":\"Model completed without producing a response (stop reason: "
                         "token_limit)\",\"request_id\":\"r1\"}\n\n\r\n0\r\n\r\n");

  // Both runs are recorded, the earlier one first, including the one that only gave an error.
  // Times differ from run to run, so the pattern takes any digits there, and the rate may be
  // written with an exponent. Without a first token, first_token_ms stays 0.
  const auto audit = get("/inference/audit").body;
  const std::regex two_records(
      R"(\{"recent":\[\{"elapsed_ms":\d+,"first_token_ms":\d+,"generated_tokens":1,"model":"tiny-medgemma-test.gguf",)"
      R"("request_id":"r1","stop_reason":"eos","tokens_per_sec":[0-9.e+-]+\},)"
      R"(\{"elapsed_ms":\d+,"first_token_ms":0,"generated_tokens":0,"model":"tiny-medgemma-test.gguf",)"
      R"("request_id":"r1","stop_reason":"token_limit","tokens_per_sec":[0-9.e+-]+\}\]\})");
  EXPECT_TRUE(std::regex_match(audit, two_records)) << audit;
}

// A missing header and a value with a byte outside ASCII both become "unknown", while an empty
// value is kept as it is. max_tokens 0 makes the stream a single event, so the body can be
// compared whole.
TEST_F(LoadedService, TheStreamsRequestIdComesFromItsHeader) {
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string id;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "unknown"},
      {"empty", "", ""},
      {"with a tab and blanks inside", "a\tb c", "a\tb c"},
      {"long", std::string(300, 'i'), std::string(300, 'i')},
      {"a byte above 127", "a\xc3\xa9", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> headers;
    // An absent header and an empty one are different cases: only std::nullopt leaves the header
    // out.
    if (c.header) headers.emplace_back("x-request-id", *c.header);
    const auto answer = post_json(service_.port, "/inference/stream", R"({"prompt":"Hi","max_tokens":0})", headers);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "text/event-stream");
    // The id comes back inside JSON, so the expected text needs the same escaping; the tab, for
    // example, cannot stand there as a raw byte.
    std::string id_json;
    json::write_string(c.id, id_json);
    EXPECT_EQ(answer.body,
              "data: {\"error\":\"Model completed without producing a response (stop reason: token_limit)\","
              "\"request_id\":" +
                  id_json + "}\n\n");
  }
}

// A refusal is decided before the event stream begins, so the client gets a real HTTP status and
// no event-stream content type. Once a stream has started, a failure can only be told in an event.
TEST_F(LoadedService, StreamRefusalsAreBareStatuses) {
  const auto refused = post_json(service_.port, "/inference/stream", R"({"prompt":"Hi","model_id":"MedGemma"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.content_type, "");
  EXPECT_EQ(refused.body, "");
  WorkerGate gate(service_.state);
  auto running = std::async(std::launch::async, [this] {
    return post_json(service_.port, "/inference/stream", R"({"prompt":"Hi"})");
  });
  // Only once the flag is set is it certain that the running request was admitted and that the
  // next one meets it.
  ASSERT_TRUE(kivo::testing::wait_until([this] { return service_.state.busy.load(); }, 30s));
  const auto busy = post_json(service_.port, "/inference/stream", R"({"prompt":"Hi"})");
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, "");
  // Still 400 while busy: the model id is judged first.
  EXPECT_EQ(post_json(service_.port, "/inference/stream", R"({"prompt":"Hi","model_id":"medgemma-4b"})").status, 400u);
  gate.open();
  EXPECT_EQ(running.get().status, 200u);
}

// The flag has to be cleared before the done event or frame goes out. If it were cleared
// afterwards, a quick client could see "done" and still be refused with 429. The second round also
// puts a streamed request right behind a socket session.
TEST_F(LoadedService, AClientThatSendsTheMomentItSeesDoneIsAdmitted) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Server-sent events: the next request goes out as soon as the done event is in.
    const std::string events = raw_exchange(service_.port, sse_request(R"({"prompt":"Hi"})"), "\"done\":true");
    ASSERT_NE(events.find("\"done\":true"), std::string::npos) << events;
    const auto next = post_json(service_.port, "/inference/stream", R"({"prompt":"Hi"})");
    EXPECT_EQ(next.status, 200u);

    // The socket: the next connection is opened on the done frame.
    SocketClient first(service_.port);
    first.send(R"({"prompt":"Hi","request_id":"a"})");
    std::optional<std::string> frame;
    // Reads up to the done frame and no further, so the second connection opens without waiting
    // for the first to end. next() gives nothing once the connection is over; that ends the loop
    // too, and the assertion below tells the two apart.
    while ((frame = first.next()) && frame->find("\"done\":true") == std::string::npos) {
    }
    ASSERT_TRUE(frame.has_value());
    SocketClient second(service_.port);
    second.send(R"({"prompt":"Hi","request_id":"b"})");
    EXPECT_EQ(second.rest(),
              (std::vector<std::string>{R"({"request_id":"b","seq":1,"token":" ok"})",
                                        R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"b"})"}));
  }
}

// A stop must not be remembered when there is nothing to stop. If it were, the next stream would
// hold only the done event, as in the test after this one; here it must still bring its token. The
// route takes no input, so a text/plain body is no reason for a 415.
TEST_F(LoadedService, StopWithNothingRunningDoesNotStopTheNextAnswer) {
  const auto stopped = send(service_.port, bhttp::verb::post, "/inference/stop", kBearer, "text/plain", "ignored");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"stopped":true})");
  EXPECT_EQ(service_.lines_starting("[kivo-inference] Stop"),
            std::vector<std::string>{"[kivo-inference] Stop requested"});
  const auto answer = post_json(service_.port, "/inference/stream", R"({"prompt":"Hi"})",
                                {{"x-request-id", "after-stop"}});
  EXPECT_EQ(answer.body, "data: {\"request_id\":\"after-stop\",\"seq\":1,\"token\":\" ok\"}\n\n"
                         "data: {\"done\":true,\"model\":\"tiny-medgemma-test.gguf\",\"request_id\":\"after-stop\"}\n\n");
}

// A stop asked for by the user counts as a normal end: the client gets a done frame with no token
// before it, not the error that an empty answer gets at the token limit. Only the audit record,
// with "requested" and 0 tokens, shows the difference.
TEST_F(LoadedService, AStopBeforeTheFirstPieceEndsTheStreamWithDone) {
  // The request waits behind the gate, admitted, when the stop comes.
  WorkerGate gate(service_.state);
  SocketClient ws(service_.port);
  ws.send(R"({"prompt":"Hi","request_id":"halted"})");
  ASSERT_TRUE(kivo::testing::wait_until([this] { return service_.state.busy.load(); }, 30s));
  // Answered while the gate still holds the worker, so the stop does not queue behind the job it
  // is meant to stop.
  EXPECT_EQ(send(service_.port, bhttp::verb::post, "/inference/stop", kBearer).body, R"({"stopped":true})");
  gate.open();
  EXPECT_EQ(ws.rest(), std::vector<std::string>{R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"halted"})"});
  const auto records = audit_snapshot(service_.state);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stop_reason, "requested");
  EXPECT_EQ(records[0].generated_tokens, 0u);
  EXPECT_FALSE(service_.state.busy.load());
}

// The first condition that fails names the answer. The first case lacks all the headers, yet only
// Connection is reported; the next lacks Upgrade, key and version, and only Upgrade is reported.
TEST_F(LoadedService, TheSocketHandshakeIsCheckedInOrder) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* what;
    std::string head;  // after the request line and Host
    std::string answer_start;
    std::string text;
  };
  // Connection is read as a list, so "keep-alive, Upgrade" counts, and the values are compared
  // without regard to case: "WebSocket" gets as far as the missing key.
  const Case cases[] = {
      {"no upgrade at all", "", "HTTP/1.1 400 Bad Request", "Connection header did not include 'upgrade'"},
      {"no Upgrade header", "Connection: Upgrade\r\n", "HTTP/1.1 400 Bad Request",
       "`Upgrade` header did not include 'websocket'"},
      {"another protocol", "Connection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n", "HTTP/1.1 400 Bad Request",
       "`Upgrade` header did not include 'websocket'"},
      {"no key", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n",
       "HTTP/1.1 400 Bad Request", "`Sec-WebSocket-Key` header missing"},
      {"version 8", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 8\r\n",
       "HTTP/1.1 400 Bad Request", "`Sec-WebSocket-Version` header did not include '13'"},
      {"no version", "Connection: upgrade\r\nUpgrade: websocket\r\n" + key, "HTTP/1.1 400 Bad Request",
       "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These requests do not ask for the connection to be closed, so the expected text is passed
    // along as the point at which reading can stop.
    const std::string answer =
        raw_exchange(service_.port, "GET /inference/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
                                        "\r\n" + c.head + "\r\n",
                     c.text);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.text)) << answer;
  }
  // HTTP/1.0 cannot switch protocols.
  const std::string old = raw_exchange(
      service_.port, "GET /inference/ws HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
                         "\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n");
  // The headers are those of a valid handshake, so the protocol version alone causes the 426.
  EXPECT_TRUE(old.starts_with("HTTP/1.0 426 Upgrade Required\r\n")) << old;
  EXPECT_TRUE(old.ends_with("WebSocket request couldn't be upgraded since no upgrade state was present")) << old;
  // HTTP/2 upgrades nothing.
  const auto h2 = http::testing::curl({"--http2-prior-knowledge", "-H", "Authorization: " + kBearer, "-w", " %{http_code}",
                                      "http://127.0.0.1:" + std::to_string(service_.port) + "/inference/ws"});
  // The -w option makes curl print the status after the body, so one string checks both. Over
  // HTTP/2 a WebSocket is opened with CONNECT, hence the wording for this GET.
  EXPECT_EQ(h2.out, "Request method must be `CONNECT` 405");
  // Only GET reaches the handler; no token, no handshake.
  EXPECT_EQ(send(service_.port, bhttp::verb::post, "/inference/ws", kBearer).status, 405u);
  EXPECT_EQ(raw_exchange(service_.port, "GET /inference/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: upgrade\r\n"
                                        "Upgrade: websocket\r\n" + key + "Sec-WebSocket-Version: 13\r\n\r\n",
                         "\r\n\r\n")
                .substr(0, 25),
            "HTTP/1.1 401 Unauthorized");
}

// A connection is good for one request. The second frame is already on its way while the first
// runs, and the single audit record shows that it never became a job.
TEST_F(LoadedService, ASocketServesOneRequestThenDropsWithoutAClose) {
  SocketClient ws(service_.port);
  ws.send(R"({"prompt":"Hi","request_id":"abc-1_Z","temperature":0})");
  // Frames sent after the request are never read.
  ws.send(R"({"prompt":"again","request_id":"second"})");
  EXPECT_EQ(ws.rest(), (std::vector<std::string>{R"({"request_id":"abc-1_Z","seq":1,"token":" ok"})",
                                                 R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"abc-1_Z"})"}));
  // The service drops the connection without a close frame; a regular closing handshake would have
  // ended the read with error::closed.
  EXPECT_NE(ws.ended, websocket::error::closed);
  EXPECT_EQ(audit_snapshot(service_.state).size(), 1u);
}

// A frame that cannot be parsed gives an error without a request_id, since none could be read. An
// id with a character such as the dot is replaced by "ws_" and the clock's milliseconds, which is
// why the clock is fixed; the refusal already carries the new id.
TEST_F(LoadedService, SocketRequestsThatCannotRun) {
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(1'700'000'000'456)); });
  struct Case {
    const char* what;
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {"plain words", "hello there", R"({"error":"Invalid inference request: expected value at line 1 column 1"})"},
      {"an array", R"(["Hi"])",
       R"({"error":"Invalid inference request: invalid type: sequence, expected struct InferenceSocketRequest at line 1 column 1"})"},
      {"another model", R"({"prompt":"Hi","model_id":"MedGemma","request_id":"r2"})",
       R"({"error":"Inference unavailable: 400 Bad Request","request_id":"r2"})"},
      {"an id with a dot is replaced", R"({"prompt":"Hi","model_id":"x","request_id":"a.b"})",
       R"({"error":"Inference unavailable: 400 Bad Request","request_id":"ws_1700000000456"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketClient ws(service_.port);
    ws.send(c.frame);
    EXPECT_EQ(ws.rest(), std::vector<std::string>{c.answer});
  }
  // Set up only after the table, which needs no worker. From here the first session stays admitted
  // and unfinished until the gate opens.
  WorkerGate gate(service_.state);
  SocketClient running(service_.port);
  running.send(R"({"prompt":"Hi","request_id":"first"})");
  ASSERT_TRUE(kivo::testing::wait_until([this] { return service_.state.busy.load(); }, 30s));
  SocketClient refused(service_.port);
  refused.send(R"({"prompt":"Hi","request_id":"second"})");
  EXPECT_EQ(refused.rest(),
            std::vector<std::string>{R"({"error":"Inference unavailable: 429 Too Many Requests","request_id":"second"})"});
  gate.open();
  // The refused session must not disturb the admitted one, which still runs to its done frame.
  EXPECT_EQ(running.rest().back(), R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"first"})");
}

// Takes about ten seconds of real time. The measuring starts after the client is set up, when the
// service may already be counting, so the lower bound is a little under ten seconds; the upper one
// leaves room for a slow machine.
TEST_F(LoadedService, ASocketThatSendsNothingIsToldAfterTenSeconds) {
  SocketClient ws(service_.port);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ws.rest(), std::vector<std::string>{R"({"error":"Inference request frame required"})"});
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LT(waited, 15s);
  EXPECT_NE(ws.ended, websocket::error::closed);
}

}  // namespace
}  // namespace kivo::inference
