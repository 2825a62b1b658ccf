// The server layer over plain TCP: HTTP/1.1 keep-alive and framing, HTTP/2 by prior
// knowledge, the peer address on every request, the WebSocket hand-over, the time limits, and
// the refusals the layer itself gives; each on a thread pool of the test's own and on the
// program's own runtime, where connections are spread over the workers.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "h2_test_client.hpp"
#include "http/websocket.hpp"
#include "http_test_env.hpp"

namespace kivo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using namespace kivo::http::testing;

std::string peer_text(const tcp::endpoint& peer) { return fmt::format("{}:{}", peer.address().to_string(), peer.port()); }

// Answers every request with what it saw, "<method> <target> v<version> from <peer>
// body=<body>", and keeps the requests; "/echo" upgrades to a WebSocket that answers each
// message with "echo: " and the message; "/throw" throws; "/upgrade-anyway" asks for an
// upgrade whatever the request; "/32-mib" answers 32 MiB; "/wait-gone" works until its client
// is known to have gone (30 s at most) and keeps what it saw.
class ServerTest : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  void start(ServerOptions options = {}) {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    served_ = runtime_.start(serve(std::move(*acceptor), admit_ ? Handler(handler(), admit_) : handler(), options));
  }

  Handler handler() {
    return [this](Request request) -> asio::awaitable<Reply> {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        threads_.push_back(std::this_thread::get_id());
      }
      Reply reply;
      const std::string target(request.message.target());
      if (target == "/32-mib") {
        reply.response.body().assign(32 << 20, 'x');
        co_return reply;
      }
      if (target == "/throw") throw std::runtime_error("handler broke");
      if (target == "/wait-gone") {
        const std::shared_ptr<const ClientPresence> client = request.client;
        if (!client) co_return reply;
        gone_at_entry_ = client->gone();
        entered_ = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!client->gone() && std::chrono::steady_clock::now() < until) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        saw_gone_ = client->gone();
        finished_ = true;
        co_return reply;
      }
      if (target == "/echo" || target == "/upgrade-anyway") {
        reply.response.set("X-Route", "echo");
        reply.upgrade = [](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
          for (;;) {
            auto message = co_await socket->read();
            if (!message) co_return;
            auto written = co_await socket->write("echo: " + message->data + " from " + peer_text(socket->peer()), false);
            if (!written) co_return;
          }
        };
        co_return reply;
      }
      reply.response.result(bhttp::status::ok);
      reply.response.set(bhttp::field::content_type, "text/plain");
      reply.response.body() = fmt::format("{} {} v{} from {} body={}{}", std::string(request.message.method_string()),
                                          target, request.message.version(), peer_text(request.peer),
                                          request.message.body(), request.body_too_large ? " (too large)" : "");
      co_return reply;
    };
  }

  std::vector<Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The thread each handler call ran on, in the order of seen().
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  static constexpr unsigned kWorkers = 3;
  TestRuntime runtime_{GetParam(), kWorkers};
  std::uint16_t port_ = 0;
  std::future<void> served_;
  Admitter admit_;  // none: every request is read whole
  std::mutex mutex_;
  std::vector<Request> seen_;
  std::vector<std::thread::id> threads_;
  std::atomic<bool> gone_at_entry_{true};
  std::atomic<bool> entered_{false};
  std::atomic<bool> saw_gone_{false};
  std::atomic<bool> finished_{false};
};

// A blocking HTTP/1.1 client on one connection.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = nullptr) : stream_(io_) {
    if (from) {
      stream_.socket().open(tcp::v4());
      stream_.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.expires_after(std::chrono::seconds(10));
  }
  std::string local() const { return peer_text(stream_.socket().local_endpoint()); }

  bhttp::response<bhttp::string_body> send(bhttp::request<bhttp::string_body> request) {
    request.set(bhttp::field::host, "127.0.0.1");
    request.prepare_payload();
    bhttp::write(stream_, request);
    return receive();
  }
  bhttp::response<bhttp::string_body> receive(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }
  void write_raw(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }
  // True when the server closes the connection within ten seconds (whatever it still sends
  // is read first).
  bool closed_by_server() {
    beast::error_code ec;
    char bytes[4096];
    stream_.expires_after(std::chrono::seconds(10));
    while (!ec) {
      stream_.async_read_some(asio::buffer(bytes), [&ec](beast::error_code got, std::size_t) { ec = got; });
      io_.restart();
      io_.run();
    }
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

bhttp::request<bhttp::string_body> get(std::string_view target, unsigned version = 11) {
  return {bhttp::verb::get, target, version};
}

TEST_P(ServerTest, KeepAliveServesTwoRequestsOnOneConnectionWithThePeerAddress) {
  start();
  Client client(port_);
  const std::string me = client.local();
  const auto first = client.send(get("/one"));
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/two", 11};
  post.body() = "hello";
  const auto second = client.send(post);

  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "GET /one v11 from " + me + " body=");
  EXPECT_EQ(first[bhttp::field::content_length], std::to_string(first.body().size()));
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(second.body(), "POST /two v11 from " + me + " body=hello");
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[0].peer, seen()[1].peer);
}

TEST_P(ServerTest, ConnectionEndsWhenTheClientAsksForIt) {
  struct Case {
    const char* name;
    unsigned version;
    const char* connection;  // nullptr: no header
    bool closes;
  };
  const Case cases[] = {
      {"1.1 close", 11, "close", true},
      {"1.0 plain", 10, nullptr, true},
      {"1.0 keep-alive", 10, "keep-alive", false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    auto request = get("/x", c.version);
    if (c.connection) request.set(bhttp::field::connection, c.connection);
    const auto response = client.send(request);
    EXPECT_EQ(response.version(), c.version);
    EXPECT_EQ(response.keep_alive(), !c.closes);
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_P(ServerTest, HeadAnswersCarryTheLengthButNoBody) {
  start();
  Client client(port_);
  client.write_raw("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto answer = client.receive(true);
  const std::string full = "HEAD /h v11 from " + client.local() + " body=";
  EXPECT_EQ(answer[bhttp::field::content_length], std::to_string(full.size()));
  // The connection is still in step: the next answer is the GET's, not a stray HEAD body.
  const auto next = client.send(get("/after"));
  EXPECT_EQ(next.body(), "GET /after v11 from " + client.local() + " body=");
}

TEST_P(ServerTest, LayerRefusalsAndFailures) {
  struct Case {
    const char* target;
    unsigned status;
  };
  // An upgrade reply to a request that asked for none; a handler that throws.
  const Case cases[] = {{"/upgrade-anyway", 426}, {"/throw", 500}};
  start();
  Client client(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = client.send(get(c.target));
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), "");
  }
}

TEST_P(ServerTest, OversizedBodyIsFlaggedAndTheConnectionCloses) {
  ServerOptions options;
  options.body_limit = 8;
  start(options);
  Client client(port_);
  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/big", 11};
  post.body() = "0123456789";
  const auto answer = client.send(post);
  EXPECT_EQ(answer.body(), "POST /big v11 from " + client.local() + " body= (too large)");
  EXPECT_FALSE(answer.keep_alive());
  EXPECT_TRUE(client.closed_by_server());

  // At the limit the body is kept. Over HTTP/2 the same flag.
  EXPECT_EQ(curl({"--http1.1", "--data-binary", "01234567", url("/fits")}).out.substr(0, 28), "POST /fits v11 from 127.0.0.");
  const auto h2 = curl({"--http2-prior-knowledge", "--data-binary", "0123456789", url("/big")}).out;
  EXPECT_TRUE(h2.starts_with("POST /big v20 from 127.0.0.1:")) << h2;
  EXPECT_TRUE(h2.ends_with(" body= (too large)")) << h2;
}

TEST_P(ServerTest, ExpectContinueGetsTheBodySent) {
  start();
  const std::string body(3000, 'x');
  const auto run = curl({"--http1.1", "-H", "Expect: 100-continue", "--expect100-timeout", "5", "--data-binary", body,
                         "-w", " %{http_code}", url("/up")});
  EXPECT_TRUE(run.out.ends_with(" body=" + body + " 200")) << run.out.substr(0, 80);
}

TEST_P(ServerTest, Http2ByPriorKnowledgeCarriesMethodPathBodyAndPeer) {
  start();
  EXPECT_EQ(curl_status({"--http2-prior-knowledge", url("/")}), "200 2");
  const auto run = curl({"--http2-prior-knowledge", "-X", "PUT", "--data-binary", "abc", url("/p?q=1")});
  EXPECT_TRUE(run.out.starts_with("PUT /p?q=1 v20 from 127.0.0.1:")) << run.out;
  EXPECT_TRUE(run.out.ends_with(" body=abc")) << run.out;
  const auto all = seen();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].message[bhttp::field::host], fmt::format("127.0.0.1:{}", port_));
  EXPECT_NE(all[1].peer.port(), 0);
}

TEST_P(ServerTest, Http2HeadHasNoBody) {
  start();
  const auto run = curl({"--http2-prior-knowledge", "-I", url("/h")});
  EXPECT_TRUE(run.out.starts_with("HTTP/2 200")) << run.out;
  EXPECT_NE(run.out.find("content-length: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("body="), std::string::npos) << run.out;
}

TEST_P(ServerTest, WebSocketUpgradeReachesItsRouteWithTheRoutesHeaders) {
  start();
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const std::string me = peer_text(ws.next_layer().socket().local_endpoint());
  websocket::response_type upgraded;
  ws.handshake(upgraded, "127.0.0.1", "/echo");
  EXPECT_EQ(upgraded.result_int(), 101);
  EXPECT_EQ(upgraded["X-Route"], "echo");

  for (const std::string text : {"first", "second"}) {
    ws.write(asio::buffer(text));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo: " + text + " from " + me);
  }
  ws.close(websocket::close_code::normal);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_TRUE(websocket::is_upgrade(seen()[0].message));
}

TEST_P(ServerTest, SilentConnectionIsDroppedAfterTheIdleLimit) {
  ServerOptions options;
  options.idle_limit = std::chrono::milliseconds(300);
  start(options);
  // Nothing at all; the HTTP/2 preface; half a request; a whole request, answered, and then
  // no next one.
  for (const char* prefix : {"", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "GET / HTTP/1.1\r\nHost:",
                             "GET / HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(prefix);
    Client client(port_);
    client.write_raw(prefix);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_by_server());
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
  }
}

// Writes `bytes` on a fresh connection (all of it, unless the server cuts the connection
// first), waits `before_reading`, then reads until the server closes the connection or five
// seconds pass without a byte.
struct RawRun {
  bool wrote_all = false;
  std::string received;
  bool closed = false;  // by the server, not by the five seconds
};
RawRun raw_run(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds before_reading = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  RawRun run;
  stream.expires_after(std::chrono::seconds(10));
  asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                    [&run](beast::error_code ec, std::size_t) { run.wrote_all = !ec; });
  io.run();
  std::this_thread::sleep_for(before_reading);
  beast::error_code ec;
  std::vector<char> chunk(65536);
  while (!ec) {
    stream.expires_after(std::chrono::seconds(5));
    stream.async_read_some(asio::buffer(chunk), [&](beast::error_code got, std::size_t n) {
      run.received.append(chunk.data(), n);
      ec = got;
    });
    io.restart();
    io.run();
  }
  run.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  return run;
}

TEST_P(ServerTest, RequestsTheParserRefusesGetTheirStatusAndTheConnectionCloses) {
  const std::string bad_request = refusal_answer("HTTP/1.1 400 Bad Request");
  const std::string too_large = refusal_answer("HTTP/1.1 431 Request Header Fields Too Large");
  struct Case {
    const char* what;
    std::string bytes;
    const std::string& answer;
  };
  const Case cases[] = {
      {"not a request line", "GARBAGE\r\n\r\n", bad_request},
      {"unknown version", "GET / HTTP/7.1\r\nHost: t\r\n\r\n", bad_request},
      {"header without a colon", "GET / HTTP/1.1\r\nBroken header\r\n\r\n", bad_request},
      {"control byte in a value", "GET / HTTP/1.1\r\nX-Value: a\x01z\r\n\r\n", bad_request},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", bad_request},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad_request},
      {"header block of 70 KiB", "GET / HTTP/1.1\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n", too_large},
      // Refused after 64 KiB while the client is still sending: the rest is read and dropped,
      // so neither the client's write nor the answer is cut off by a reset.
      // 64 MiB is more than the socket buffers of both ends hold.
      {"64 MiB of header", "GET / HTTP/1.1\r\nX-Filler: " + std::string(64 << 20, 'a') + "\r\n\r\n", too_large},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawRun run = raw_run(port_, c.bytes);
    EXPECT_TRUE(run.wrote_all);
    EXPECT_EQ(run.received, c.answer);
    EXPECT_TRUE(run.closed);
  }
  EXPECT_TRUE(seen().empty());
  // A header block of 60 KiB is still a request; the listener serves on.
  const RawRun fits =
      raw_run(port_, "GET / HTTP/1.1\r\nConnection: close\r\nX-Filler: " + std::string(60 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(fits.received.starts_with("HTTP/1.1 200 OK\r\n")) << fits.received.substr(0, 80);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_P(ServerTest, AnswerTheClientDoesNotTakeIsDroppedAfterTheWriteLimit) {
  ServerOptions options;
  options.write_limit = std::chrono::milliseconds(300);
  start(options);
  // The client reads nothing for two seconds: the server's write stalls once the socket
  // buffers are full, and it gives up long before the 32 MiB are out.
  const RawRun run = raw_run(port_, "GET /32-mib HTTP/1.1\r\nHost: t\r\n\r\n", std::chrono::milliseconds(2000));
  EXPECT_TRUE(run.closed);
  EXPECT_TRUE(run.received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(run.received.size(), std::size_t{32 << 20});
}

TEST_P(ServerTest, AHandlerAtWorkLearnsThatItsClientClosedTheConnection) {
  start();
  {
    Client client(port_);
    client.write_raw("GET /wait-gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(kivo::testing::wait_until([&] { return entered_.load(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(gone_at_entry_);
  }
  ASSERT_TRUE(kivo::testing::wait_until([&] { return finished_.load(); }, std::chrono::seconds(40)));
  EXPECT_TRUE(saw_gone_);
}

TEST_P(ServerTest, AnHttp2HandlerAtWorkLearnsThatItsStreamWasReset) {
  start();
  H2Client client(port_);
  const std::int32_t id = client.submit("GET", "/wait-gone", {});
  ASSERT_TRUE(client.run_until([&] { return entered_.load(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(gone_at_entry_);
  client.reset(id);
  // The connection stays open: only the stream went.
  ASSERT_TRUE(client.run_until([&] { return finished_.load(); }, std::chrono::seconds(40)));
  EXPECT_TRUE(saw_gone_);
  const std::int32_t after = client.submit("GET", "/after", {});
  ASSERT_TRUE(client.run_until_closed(after));
  EXPECT_EQ(client.streams[after].status, 200);
}

TEST_P(ServerTest, Http2HeaderListPastItsCapResetsTheStreamAndTheConnectionServesOn) {
  start();
  // One literal of 2 KB, indexed once and then referred to by a byte or so per copy: a block
  // of a few KB that decompresses to 2 MB.
  const auto copies = [](std::size_t n) {
    return std::vector<std::pair<std::string, std::string>>(n, {"x-bomb", std::string(2000, 'b')});
  };
  H2Client client(port_);
  const std::int32_t bomb = client.submit("GET", "/bomb", copies(1000));
  const std::int32_t near = client.submit("GET", "/near", copies(30));  // 30 x 2038 bytes: under 64 KiB
  const std::int32_t after = client.submit("GET", "/after", {});
  ASSERT_TRUE(client.run_until([&] {
    return client.streams[bomb].closed && client.streams[near].closed && client.streams[after].closed;
  })) << client.connection_closed << " " << client.streams[bomb].closed << client.streams[near].closed
      << client.streams[after].closed << " " << client.streams[bomb].status << client.streams[near].status;
  EXPECT_EQ(client.max_header_list_size, 65536u);
  EXPECT_EQ(client.streams[bomb].status, 0);
  EXPECT_TRUE(client.streams[bomb].reset.has_value());
  EXPECT_EQ(client.streams[near].status, 200);
  EXPECT_EQ(client.streams[after].status, 200);
  EXPECT_TRUE(client.streams[after].body.starts_with("GET /after v20 from 127.0.0.1:")) << client.streams[after].body;
  std::multiset<std::string> targets;
  for (const Request& request : seen()) targets.insert(std::string(request.message.target()));
  EXPECT_EQ(targets, (std::multiset<std::string>{"/after", "/near"}));
}

// The admitter of the tests below: "/guarded" is refused from its header block; "/small"
// takes 16 bytes of body.
Admission test_admission(const RequestMessage& head) {
  if (head.target() == "/guarded") {
    Reply refusal;
    refusal.response.result(bhttp::status::unauthorized);
    refusal.response.body() = "no entry";
    return Admission{std::move(refusal)};
  }
  if (head.target() == "/small") return Admission{std::nullopt, 16};
  return Admission{};
}

TEST_P(ServerTest, AdmitterRefusesFromTheHeaderBlockWithoutReadingTheBody) {
  admit_ = test_admission;
  start();
  {
    // Only the header block goes out: the answer cannot be waiting for the 20 MB it announces.
    Client client(port_);
    client.write_raw("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 20000000\r\n\r\n");
    const auto answer = client.receive();
    EXPECT_EQ(answer.result_int(), 401);
    EXPECT_EQ(answer.body(), "no entry");
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // Without a body to drain the connection stays open.
    Client client(port_);
    EXPECT_EQ(client.send(get("/guarded")).result_int(), 401);
    const auto next = client.send(get("/next"));
    EXPECT_EQ(next.result_int(), 200);
    EXPECT_TRUE(next.keep_alive());
  }
  {
    // The route's limit, within the listener's.
    Client client(port_);
    bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/small", 11};
    post.body() = std::string(16, 'a');
    EXPECT_TRUE(client.send(post).body().ends_with(" body=" + std::string(16, 'a')));
    post.body() = std::string(17, 'a');
    const auto over = client.send(post);
    EXPECT_TRUE(over.body().ends_with(" body= (too large)")) << over.body();
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // HTTP/2: the header block without END_STREAM and no DATA at all.
    H2Client client(port_);
    const std::int32_t id = client.submit("POST", "/guarded", {{"content-length", "20000000"}}, std::string(), false);
    ASSERT_TRUE(client.run_until([&] { return client.streams[id].status != 0; }));
    EXPECT_EQ(client.streams[id].status, 401);
    const std::int32_t small = client.submit("POST", "/small", {}, std::string(17, 'a'));
    ASSERT_TRUE(client.run_until_closed(small));
    EXPECT_TRUE(client.streams[small].body.ends_with(" body= (too large)")) << client.streams[small].body;
  }
  for (const Request& request : seen()) EXPECT_NE(request.message.target(), "/guarded");
}

TEST_P(ServerTest, BodyThatTricklesInLosesItsConnectionAtItsDeadline) {
  ServerOptions options;
  options.idle_limit = std::chrono::milliseconds(300);
  options.body_min_rate = 1 << 20;  // 40 bytes: no allowance beyond the idle limit's
  start(options);
  // One byte every 100 ms, well within the idle limit each time: 4 s for the whole body.
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(std::string_view("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n\r\n")), ec);
    int sent = 0;
    for (; sent < 40 && !ec; ++sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(socket, asio::buffer("x", 1), ec);
    }
    EXPECT_TRUE(ec) << "the whole body went in";
    EXPECT_LT(sent, 40);
  }
  {
    H2Client client(port_);
    const std::int32_t id = client.submit("POST", "/slow", {{"content-length", "40"}}, std::string("x"), false);
    for (int sent = 1; sent < 40 && !client.streams[id].reset && !client.connection_closed; ++sent) {
      client.run_until([] { return false; }, std::chrono::milliseconds(100));
      client.send_data(id, "x", sent == 39);
    }
    ASSERT_TRUE(client.run_until([&] { return client.streams[id].reset.has_value(); }));
    EXPECT_EQ(client.streams[id].status, 0);
  }
  EXPECT_TRUE(seen().empty());
}

// Two connections from one address and three in all; a slot comes free once its connection
// has ended.
void check_connection_caps(std::uint16_t port) {
  const auto from = [port](const char* address) { return std::make_unique<Client>(port, address); };
  auto a1 = from("127.0.0.1");
  auto a2 = from("127.0.0.1");
  EXPECT_EQ(a1->send(get("/a1")).result_int(), 200);
  EXPECT_EQ(a2->send(get("/a2")).result_int(), 200);
  auto a3 = from("127.0.0.1");
  EXPECT_TRUE(a3->closed_by_server());  // a third from one address
  auto b1 = from("127.0.0.2");
  EXPECT_EQ(b1->send(get("/b1")).result_int(), 200);
  auto c1 = from("127.0.0.3");
  EXPECT_TRUE(c1->closed_by_server());  // a fourth in all
  // A slot comes free once its connection has ended.
  a1.reset();
  EXPECT_TRUE(kivo::testing::wait_until(
      [&] {
        try {
          return from("127.0.0.3")->send(get("/c2")).result_int() == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30)));
}

ServerOptions capped(bool raw_authorization) {
  ServerOptions options;
  options.max_connections = 3;
  options.max_connections_per_peer = 2;
  options.raw_authorization = raw_authorization;
  return options;
}

TEST_P(ServerTest, ConnectionsPastTheCapsAreClosedAtOnce) {
  start(capped(false));
  check_connection_caps(port_);
}

// As the model services' listener reads requests, keeping the Authorization field's bytes.
TEST_P(ServerTest, ConnectionsPastTheCapsAreClosedAtOnceWithTheRawAuthorizationKept) {
  start(capped(true));
  check_connection_caps(port_);
}

TEST_P(ServerTest, BodiesPastTheSharedBudgetAre503AndTheBudgetComesBack) {
  ServerOptions options;
  options.body_budget = std::make_shared<BodyBudget>(100 * 1024);
  start(options);
  {
    Client client(port_);
    bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/big", 11};
    post.body() = std::string(200 * 1024, 'a');
    const auto answer = client.send(post);
    EXPECT_EQ(answer.result_int(), 503);
    EXPECT_EQ(answer.body(), "The server is receiving too many request bodies at once; try again shortly");
    EXPECT_FALSE(answer.keep_alive());
  }
  kivo::testing::TempFolder folder;
  kivo::testing::put(folder / "big", std::string(200 * 1024, 'a'));
  const auto h2 = curl({"--http2-prior-knowledge", "-w", " %{http_code}", "--data-binary", "@" + (folder / "big").string(),
                        url("/big")});
  EXPECT_EQ(h2.out, "The server is receiving too many request bodies at once; try again shortly 503");
  // Within the budget, on both versions; what was taken is given back after each answer.
  const std::string fits(90 * 1024, 'a');
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    const auto run = curl({version, "--data-binary", fits, url("/fits")});
    EXPECT_TRUE(run.out.ends_with(" body=" + fits)) << run.out.substr(0, 80);
  }
  EXPECT_TRUE(seen().size() == 2u);
  EXPECT_EQ(options.body_budget->in_use(), 0u);
}

// On the program's own runtime every connection goes to the next worker in turn, and all of
// its requests are handled on that worker's thread (HTTP/2 streams: see the TLS tests).
class OwnRuntimeServerTest : public ServerTest {};

TEST_P(OwnRuntimeServerTest, ConnectionsTakeTheWorkersInTurnAndStayOnTheirThread) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (unsigned i = 0; i < 2 * kWorkers; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    EXPECT_EQ(clients.back()->send(get("/first")).result_int(), 200);
  }
  for (auto& client : clients) EXPECT_EQ(client->send(get("/second")).result_int(), 200);
  const auto ran_on = threads();
  ASSERT_EQ(ran_on.size(), 4 * kWorkers);
  const std::size_t n = 2 * kWorkers;
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ran_on[n + i], ran_on[i]);                      // the connection's second request
    EXPECT_EQ(ran_on[(i + kWorkers) % n], ran_on[i]);          // the connection a round later
    EXPECT_NE(ran_on[(i + 1) % n], ran_on[i]);                 // the next connection
  }
  EXPECT_EQ(std::set<std::thread::id>(ran_on.begin(), ran_on.end()).size(), kWorkers);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ServerTest, ::testing::Values(RuntimeKind::thread_pool, RuntimeKind::own_runtime),
                         runtime_kind_name);
INSTANTIATE_TEST_SUITE_P(Runtimes, OwnRuntimeServerTest, ::testing::Values(RuntimeKind::own_runtime),
                         runtime_kind_name);

TEST(BindListener, RefusesAPortAnotherSocketListensOn) {
  TestRuntime runtime;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), free_loopback_port());
  auto first = bind_listener(runtime.executor(), endpoint);
  ASSERT_TRUE(first.has_value());
  auto second = bind_listener(runtime.executor(), endpoint);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), asio::error::address_in_use);
}

}  // namespace
}  // namespace kivo::http
