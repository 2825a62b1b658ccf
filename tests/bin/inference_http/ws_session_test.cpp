// The WebSocket session on a scripted socket, where the test decides what the first read
// gives and when a send completes or fails: the outcomes of the first-frame wait, the
// admission refusals, a normal run, a client that goes away, a send that never completes,
// and a stop that lands after the next generation was admitted. And the small rules of the
// routes: the request ids and the one-shot status.
#include "bin/inference/http/ws_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "bin/inference/admission.hpp"
#include "bin/inference/audit.hpp"
#include "bin/inference/http/inference_routes.hpp"
#include "json/json_parse.hpp"
#include "platform/clock.hpp"
#include "tiny_inference_service.hpp"

namespace kivo::inference {
namespace {

using namespace kivo::inference::test;
using Script = testing::TinyModelScript;

// A socket whose first read and whose sends the test scripts. Used on one io_context thread;
// the test looks at it through the accessors, which take its lock.
class ScriptedSocket final : public http::WebSocket {
 public:
  // What the first read gives: `text` and `binary` hand over the data with the matching flag,
  // `error` reports a closed connection, and `never` stays pending until the timer is cancelled.
  enum class FirstRead { text, binary, error, never };

  // The timer is built from the member executor_, not from the parameter, which has been moved
  // from by then. This relies on executor_ being declared before wake_, as members are initialized
  // in order of declaration.
  ScriptedSocket(asio::any_io_executor executor, FirstRead first, std::string data = {})
      : executor_(std::move(executor)), first_(first), data_(std::move(data)), wake_(executor_) {
    // The timer serves as an event: it never expires by itself, so a wait on it ends through
    // cancel().
    wake_.expires_at(asio::steady_timer::time_point::max());
  }

  // Sends after the first `ok` fail at once; send number `hang` (from 1) waits until the
  // socket is dropped or release() is called.
  std::size_t ok_sends = std::numeric_limits<std::size_t>::max();
  // Zero hangs nothing, as sends are numbered from 1. Both settings are plain fields read on the
  // loop's thread, so a test sets them before it starts the session.
  std::size_t hang = 0;

  const tcp::endpoint& peer() const override { return peer_; }
  asio::any_io_executor executor() override { return executor_; }

  // The count goes up before anything can suspend. Once a test sees reads() == 1, whatever it
  // posts to the executor runs after this coroutine has reached its wait, because the loop has a
  // single thread.
  asio::awaitable<Result<Message, boost::system::error_code>> read() override {
    ++reads_;
    switch (first_) {
      case FirstRead::text: co_return Message{data_, false};
      case FirstRead::binary: co_return Message{data_, true};
      case FirstRead::error: co_return tl::unexpected(boost::system::error_code(websocket::error::closed));
      case FirstRead::never: break;
    }
    co_await wait();
    co_return tl::unexpected(boost::system::error_code(asio::error::operation_aborted));
  }

  // Records the frame first and decides its fate afterwards, so a send that fails or hangs still
  // shows in frames(). A send on a dropped socket is refused before that and leaves no trace.
  asio::awaitable<Result<void, boost::system::error_code>> write(std::string data, bool binary) override {
    if (dropped_) co_return tl::unexpected(boost::system::error_code(asio::error::not_connected));
    std::size_t number = 0;
    {
      // The lock ends with this block, before the wait below. Held across a hanging send, it would
      // block the test's thread in frames(), which is how the tests notice that the send has
      // begun.
      std::lock_guard lock(mutex_);
      // A marker takes the place of binary data, so a session that sent its JSON as a binary frame
      // would not match the expected text.
      frames_.push_back(binary ? "(binary)" : data);
      number = frames_.size();
    }
    if (number == hang) co_await wait();
    // Looked at after the wait, because a hanging send is woken both by drop() and by
    // release_hung_send_as_failed(), and has to fail in either case.
    if (dropped_ || released_failed_ || number > ok_sends) {
      co_return tl::unexpected(boost::system::error_code(asio::error::broken_pipe));
    }
    co_return Result<void, boost::system::error_code>{};
  }

  // Just notes the call. The tests use it to tell a closing handshake from a plain drop().
  asio::awaitable<Result<void, boost::system::error_code>> close(websocket::close_reason) override {
    closes_ = true;
    co_return Result<void, boost::system::error_code>{};
  }

  // cancel() wakes the waits that are pending and is not remembered for later ones. The flag
  // covers the rest: the woken send sees it and fails, and a later write returns before it could
  // wait.
  void drop() override {
    dropped_ = true;
    wake_.cancel();
  }

  void observe_control(std::function<void(Control, std::string_view)> observer) override {
    observer_ = std::move(observer);
  }
  // No value means no limit, which counts as lifted; a later call with a real limit would turn the
  // flag back.
  void set_idle_limit(std::optional<std::chrono::milliseconds> limit) override { idle_limit_lifted_ = !limit; }
  void set_message_limit(std::size_t) override {}
  asio::awaitable<Result<void, boost::system::error_code>> ping(std::string) override {
    co_return Result<void, boost::system::error_code>{};
  }
  asio::awaitable<Result<void, boost::system::error_code>> pong(std::string) override {
    co_return Result<void, boost::system::error_code>{};
  }

  // From the test's thread.
  void peer_sends(Control control) {
    // Posted because observer_ has no lock and belongs to the loop's thread. The handler holds a
    // bare `this`, so the test has to keep the socket alive until it has run.
    asio::post(executor_, [this, control] {
      if (observer_) observer_(control, "");
    });
  }
  void release_hung_send_as_failed() {
    // Call this once the hanging send shows in frames(). A cancel that came before the wait would
    // be lost, and the send would then stay pending.
    asio::post(executor_, [this] {
      released_failed_ = true;
      wake_.cancel();
    });
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool dropped() const { return dropped_; }
  bool closed() const { return closes_; }
  int reads() const { return reads_; }
  bool idle_limit_lifted() const { return idle_limit_lifted_; }

 private:
  // With as_tuple the cancelled wait hands back its error code instead of throwing. Cancelling is
  // the normal way out here, so the code is ignored and the callers look at the flags.
  asio::awaitable<void> wait() {
    auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  asio::any_io_executor executor_;
  FirstRead first_;
  std::string data_;
  asio::steady_timer wake_;
  tcp::endpoint peer_;
  std::function<void(Control, std::string_view)> observer_;
  // Guards frames_, which the loop's thread appends to while the test copies it. Mutable, so that
  // the const accessor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  // These four are written on the loop's thread and polled from the test's, hence atomic.
  // released_failed_ is a plain bool because it is both set and read on the loop's thread.
  std::atomic<bool> dropped_{false};
  std::atomic<bool> closes_{false};
  std::atomic<int> reads_{0};
  std::atomic<bool> idle_limit_lifted_{false};
  bool released_failed_ = false;
};

// An event loop on a thread of its own for the sessions of one test.
class SessionLoop {
 public:
  // The guard keeps run() from returning while no session is there yet. The thread is declared
  // last, so the context and the guard exist before it starts to use them.
  SessionLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~SessionLoop() {
    // Stops the loop instead of draining it, so a session that is still suspended cannot hold up
    // the join. Tests declare the service before the loop; the loop is then gone before the state
    // its sessions refer to.
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a session and returns a future that becomes ready when it ends. An exception is
  // swallowed, so readiness says that the session is over, not that it went well; the tests judge
  // that by the socket's frames and flags.
  std::future<void> run(std::shared_ptr<ScriptedSocket> socket, InferenceServiceState& state,
                        std::chrono::milliseconds first_frame_limit = kFirstFrameLimit,
                        std::chrono::milliseconds send_limit = kFrameSendLimit) {
    // Shared with the completion handler, so the promise lives on after this function has
    // returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    asio::co_spawn(io_, ws_session(std::move(socket), state, first_frame_limit, send_limit),
                   [done](std::exception_ptr) { done->set_value(); });
    return ended;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using Read = ScriptedSocket::FirstRead;

TEST(WsSession, AFirstMessageThatIsNoTextGetsTheRequestFrame) {
  InferenceServiceState state;
  SessionLoop loop;
  struct Case {
    const char* what;
    Read read;
    std::chrono::milliseconds limit;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // The socket is given a valid request in each case, so the binary message is refused for its
  // type and not for its content. With a 60 s limit, a session that sat out the wait would overrun
  // both the 10 s wait and the 5 s bound.
  const Case cases[] = {
      {"nothing within the limit", Read::never, 300ms, 300ms, 5s},
      // At once, not at the end of the limit.
      {"a binary message", Read::binary, 60s, 0ms, 5s},
      {"a failed read (the client closed)", Read::error, 60s, 0ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = std::make_shared<ScriptedSocket>(loop.executor(), c.read, R"({"prompt":"Hi"})");
    // Taken before the session starts, so the measured time covers the whole first-frame limit and
    // the lower bound of 300 ms can hold.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(loop.run(socket, state, c.limit).wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(socket->frames(), std::vector<std::string>{R"({"error":"Inference request frame required"})"});
    EXPECT_TRUE(socket->dropped());
    EXPECT_FALSE(socket->closed());
  }
}

TEST(WsSession, AControlFrameFirstEndsTheWait) {
  InferenceServiceState state;
  SessionLoop loop;
  for (const auto control : {http::WebSocket::Control::ping, http::WebSocket::Control::pong,
                             http::WebSocket::Control::close}) {
    // The read never completes and the limit is 60 s, so within the 10 s allowed the control frame
    // is the one thing that can end the wait.
    auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::never);
    std::future<void> ended = loop.run(socket, state, 60s);
    // The control frame must arrive during the wait: peer_sends() does nothing while no observer
    // is installed.
    ASSERT_TRUE(kivo::testing::wait_until([&] { return socket->reads() == 1; }, 10s));
    socket->peer_sends(control);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(socket->frames(), std::vector<std::string>{R"({"error":"Inference request frame required"})"});
  }
}

TEST(WsSession, RequestsThatAreNotAdmitted) {
  // Freezes the clock so that the id made up for the request without one is known:
  // 1,700,000,000,789 ms gives ws_1700000000789.
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(1'700'000'000'789)); });
  SessionLoop loop;
  struct Case {
    const char* what;
    std::string frame;
    bool busy;
    std::string answer;
  };
  // The cases fix the order of the checks. No state here has a model, yet the busy one answers 429
  // and not 503, and a foreign model id answers 400 even while busy. A frame that cannot be read
  // gets an answer without a request_id, even if it carried one.
  const Case cases[] = {
      {"no text at all", "", false, R"({"error":"Invalid inference request: EOF while parsing a value at line 1 column 0"})"},
      {"a prompt of the wrong kind", R"({"prompt":5,"request_id":"r"})", false,
       R"({"error":"Invalid inference request: invalid type: integer `5`, expected a string at line 1 column 29"})"},
      {"another model, while busy too", R"({"prompt":"Hi","model_id":"medgemma-4b","request_id":"r1"})", true,
       R"({"error":"Inference unavailable: 400 Bad Request","request_id":"r1"})"},
      {"busy", R"({"prompt":"Hi","request_id":"r2"})", true,
       R"({"error":"Inference unavailable: 429 Too Many Requests","request_id":"r2"})"},
      {"no model", R"({"prompt":"Hi","request_id":"r3"})", false,
       R"({"error":"Inference unavailable: 503 Service Unavailable","request_id":"r3"})"},
      {"no id", R"({"prompt":"Hi"})", false,
       R"({"error":"Inference unavailable: 503 Service Unavailable","request_id":"ws_1700000000789"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so a busy claim does not carry over into the next.
    InferenceServiceState state;
    if (c.busy) {
      ASSERT_TRUE(state.claim_busy());
    }
    auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::text, c.frame);
    ASSERT_EQ(loop.run(socket, state).wait_for(10s), std::future_status::ready);
    EXPECT_EQ(socket->frames(), std::vector<std::string>{c.answer});
    EXPECT_TRUE(socket->dropped());
    // A refused session leaves the flag as it found it: it must not release a claim that belongs
    // to someone else, nor leave one of its own behind.
    EXPECT_EQ(state.busy.load(), c.busy);
  }
}

TEST(WsSession, AnAnswerFrameByFrameThenTheDrop) {
  TinyInferenceService service;
  // Each pair names a token and the one that follows it: a newline leads to "hello", that to
  // "world", and that to the end of the turn, which produces no token frame. The mark in front of
  // a word comes out as a blank.
  service.load(Script{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<end_of_turn>"}}});
  SessionLoop loop;
  auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::text,
                                                 R"({"prompt":"Hi","request_id":"s-1","temperature":0})");
  ASSERT_EQ(loop.run(socket, service.state).wait_for(90s), std::future_status::ready);
  // Token frames are numbered from 1; the closing frame has no number and names the model instead.
  EXPECT_EQ(socket->frames(), (std::vector<std::string>{
                                  R"({"request_id":"s-1","seq":1,"token":" hello"})",
                                  R"({"request_id":"s-1","seq":2,"token":" world"})",
                                  R"({"done":true,"model":"tiny-medgemma-test.gguf","request_id":"s-1"})",
                              }));
  // One request per connection: after the first frame the session reads no more, and it ends with
  // a drop and without a closing handshake.
  EXPECT_EQ(socket->reads(), 1);
  EXPECT_TRUE(socket->idle_limit_lifted());
  EXPECT_TRUE(socket->dropped());
  EXPECT_FALSE(socket->closed());
}

// A script that talks until something stops it.
const Script kTalkative{{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}};

TEST(WsSession, AClientThatWentAwayStopsItsGeneration) {
  TinyInferenceService service;
  service.load(kTalkative);
  SessionLoop loop;
  auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::text,
                                                 R"({"prompt":"Hi","request_id":"gone","temperature":0})");
  // Sends 1 and 2 succeed and the third fails. The socket records a frame before failing it, which
  // makes three frames below.
  socket->ok_sends = 2;
  ASSERT_EQ(loop.run(socket, service.state).wait_for(90s), std::future_status::ready);
  EXPECT_EQ(socket->frames().size(), 3u);
  EXPECT_TRUE(socket->dropped());
  // The session stopped its own generation (the worker may have ended it first, by its
  // repetition rule, on this fast little model).
  EXPECT_TRUE(service.state.stop_requested(service.state.current_generation()));
  // The worker runs on its own and notices the stop later than the session ends, so the service
  // may stay busy a little longer. The stopped run still leaves one audit entry.
  ASSERT_TRUE(kivo::testing::wait_until([&] { return !service.state.busy.load(); }, 90s));
  EXPECT_EQ(audit_snapshot(service.state).size(), 1u);
}

TEST(WsSession, ASendThatDoesNotCompleteInTimeCountsAsFailed) {
  TinyInferenceService service;
  service.load(kTalkative);
  SessionLoop loop;
  auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::text,
                                                 R"({"prompt":"Hi","request_id":"stuck","temperature":0})");
  socket->hang = 1;
  // The first-frame limit keeps its default; the 300 ms are the limit for a single send.
  std::future<void> ended = loop.run(socket, service.state, kFirstFrameLimit, 300ms);
  ASSERT_TRUE(kivo::testing::wait_until([&] { return socket->frames().size() == 1; }, 90s));
  const auto hung = std::chrono::steady_clock::now();  // at most one poll after the send began
  ASSERT_EQ(ended.wait_for(90s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - hung;
  // Less than the 300 ms limit, because the clock was read after the poll had seen the frame, when
  // part of the limit was already used up.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(socket->frames().size(), 1u);
  EXPECT_TRUE(socket->dropped());
  // Running out of time is treated like a client that left: the session also asks for its own
  // generation to stop.
  EXPECT_TRUE(service.state.stop_requested(service.state.current_generation()));
  ASSERT_TRUE(kivo::testing::wait_until([&] { return !service.state.busy.load(); }, 90s));
}

TEST(WsSession, AStopThatLandsLateLeavesTheNextAnswerWhole) {
  TinyInferenceService service;
  service.load();
  SessionLoop loop;
  auto socket =
      std::make_shared<ScriptedSocket>(loop.executor(), Read::text, R"({"prompt":"Hi","request_id":"first"})");
  // Keeps the first session in its first send while the worker finishes the answer behind its
  // back.
  socket->hang = 1;
  std::future<void> first = loop.run(socket, service.state);
  // The first answer is complete and the service free, while its session still waits on
  // its first send.
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] { return socket->frames().size() == 1 && !service.state.busy.load(); }, 90s));
  // The next request is admitted and held behind the gate; only then does the first
  // session learn that its client has gone.
  WorkerGate gate(service.state);
  // The gate's job has to be in the worker's queue ahead of the second request. If the test
  // returns early, the gate's destructor opens it, so the worker is not left waiting.
  ASSERT_TRUE(gate.sent());
  InferenceRequest next;
  next.prompt = "Hi";
  // Admitted while the first session is still alive, so the current generation is no longer the
  // one that session started. A stop aimed at whatever is current would hit this request.
  auto admitted = submit_stream_job(service.state, next, "second");
  ASSERT_TRUE(admitted.has_value());
  socket->release_hung_send_as_failed();
  // The first session must be over before the gate opens. Its stop has then landed while the
  // second job is still queued, which is the order this test is about.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  gate.open();

  std::vector<std::string> events;
  // Blocks for each event and ends when the stream has no more, so an error or a missing end would
  // show up in the list.
  while (std::optional<StreamEvent> event = admitted->events.next_blocking()) {
    if (const auto* token = std::get_if<StreamToken>(&*event)) {
      events.push_back("token " + token->text);
    } else if (const auto* error = std::get_if<StreamError>(&*event)) {
      events.push_back("error " + error->message);
    } else {
      events.push_back("done");
    }
  }
  // Two blanks: one from the "token " prefix and one that belongs to the token " ok" itself. A
  // stop that had reached this generation would have changed the list.
  EXPECT_EQ(events, (std::vector<std::string>{"token  ok", "done"}));
}

TEST(SendFrameWithin, ASendPastTheLimitDropsTheConnection) {
  SessionLoop loop;
  auto socket = std::make_shared<ScriptedSocket>(loop.executor(), Read::never);
  // The send can only come back because the limit drops the socket, which cancels its wait; the
  // result is then false.
  socket->hang = 1;
  std::promise<bool> sent;
  asio::co_spawn(loop.executor(), send_frame_within(socket, "x", 200ms),
                 [&sent](std::exception_ptr, bool ok) { sent.set_value(ok); });
  auto result = sent.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(socket->dropped());

  auto quick = std::make_shared<ScriptedSocket>(loop.executor(), Read::never);
  std::promise<bool> quick_sent;
  asio::co_spawn(loop.executor(), send_frame_within(quick, "y", 200ms),
                 [&quick_sent](std::exception_ptr, bool ok) { quick_sent.set_value(ok); });
  EXPECT_TRUE(quick_sent.get_future().get());
  // Twice the 200 ms limit, long enough for a timer left running after the send to fire and drop
  // the socket.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(quick->dropped());  // the limit of a completed send never fires
}

TEST(ChooseSocketRequestId, KeptOrReplacedByTheMilliseconds) {
  struct Case {
    const char* what;
    std::string requested;
    std::string chosen;
  };
  // An id is kept whole or replaced whole, never trimmed or cleaned. The length limit is
  // inclusive: 80 characters stay, 81 do not. The accented letter is two bytes outside ASCII and
  // is refused.
  const Case cases[] = {
      {"letters, digits, _ and -", "Ab_9-z", "Ab_9-z"},
      {"80 characters", std::string(80, 'x'), std::string(80, 'x')},
      {"81 characters", std::string(81, 'x'), "ws_1700000000789"},
      {"empty", "", "ws_1700000000789"},
      {"a blank", "a b", "ws_1700000000789"},
      {"a dot", "a.b", "ws_1700000000789"},
      {"not ASCII", "caf\xc3\xa9", "ws_1700000000789"},
  };
  platform::ScopedClock clock([] { return platform::SystemTime(std::chrono::milliseconds(1'700'000'000'789)); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_socket_request_id(c.requested), c.chosen);
  }
  // Takes over from the clock set above. A time before 1970 counts as zero, so -5 ms gives "ws_0"
  // and not "ws_-5".
  platform::ScopedClock before_1970([] { return platform::SystemTime(std::chrono::milliseconds(-5)); });
  EXPECT_EQ(choose_socket_request_id(""), "ws_0");
}

TEST(StreamRequestId, TheHeaderAsSentOrUnknown) {
  struct Case {
    const char* what;
    std::vector<std::string> values;
    std::string id;
  };
  // An empty header is a value and stays empty; "unknown" stands for a missing header or one with
  // a byte that is not allowed. Among the control bytes tried here the tab passes, while 0x01 and
  // DEL do not.
  const Case cases[] = {
      {"absent", {}, "unknown"},
      {"empty", {""}, ""},
      {"blanks inside kept", {"a  b"}, "a  b"},
      {"a tab", {"a\tb"}, "a\tb"},
      {"the first of two", {"one", "two"}, "one"},
      {"DEL", {"a\x7f"}, "unknown"},
      {"a byte above 127", {"\x80"}, "unknown"},
      {"a control byte", {"a\x01"}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::RequestMessage message(bhttp::verb::post, "/inference/stream", 11);
    // insert() adds a further field of the same name where set() would replace it, so the case
    // with two values really sends two headers.
    for (const std::string& value : c.values) message.insert("X-Request-ID", value);
    EXPECT_EQ(stream_request_id(message), c.id);
  }
}

TEST(CompleteStatus, FromTheResultsErrorText) {
  struct Case {
    const char* document;
    int status;
  };
  // The status depends on the wording of the error: "not loaded" and "not ready" give 503, other
  // texts 500. The match is case-sensitive, as "Not Loaded" gives 500, and an error that is no
  // string does not count as one, so the number 5 gives 200.
  const Case cases[] = {
      {R"({"model":"m","text":"t"})", 200},
      {R"({"error":5})", 200},
      {R"({"error":"model not loaded"})", 503},
      {R"({"error":"inference worker not ready"})", 503},
      {R"({"error":"inference worker stopped"})", 500},
      {R"({"error":"Not Loaded"})", 500},
      {R"({"error":"task: relay broke"})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto value = json::parse(c.document);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(complete_status(*value), c.status);
  }
}

}  // namespace
}  // namespace kivo::inference
