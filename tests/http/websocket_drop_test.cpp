// WebSocket::drop ends a connection without a close frame: what was written before reaches
// the client, which then sees the connection end, and a read still pending on the server
// ends with an error. WebSocket::set_idle_limit lets a route that only writes outlive the
// listener's idle limit.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.hpp"
#include "http_test_env.hpp"

namespace kivo::http {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace kivo::http::testing;
using namespace std::chrono_literals;

class WebSocketDropTest : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  // The route writes "bye", then drops the connection while a read of its own is pending.
  void SetUp() override {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    Handler handler = [this](Request) -> asio::awaitable<Reply> {
      Reply reply;
      reply.upgrade = [this](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
        asio::co_spawn(
            socket->executor(),
            [this, socket]() -> asio::awaitable<void> {
              auto message = co_await socket->read();
              pending_read_failed_ = !message.has_value();
              read_ended_ = true;
            },
            asio::detached);
        auto written = co_await socket->write("bye", false);
        (void)written;
        socket->drop();
      };
      co_return reply;
    };
    served_ = runtime_.start(serve(std::move(*acceptor), std::move(handler)));
  }

  TestRuntime runtime_{GetParam(), 2};
  std::uint16_t port_ = 0;
  std::future<void> served_;
  std::atomic<bool> read_ended_{false};
  std::atomic<bool> pending_read_failed_{false};
};

TEST_P(WebSocketDropTest, TheClientGetsWhatWasWrittenThenTheEndWithoutACloseFrame) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  ws.next_layer().expires_after(10s);
  ws.handshake("127.0.0.1", "/drop");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "bye");

  beast::error_code ec;
  buffer.clear();
  ws.read(buffer, ec);
  // A close frame would end the read with websocket::error::closed.
  EXPECT_NE(ec, websocket::error::closed);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_TRUE(kivo::testing::wait_until([this] { return read_ended_.load(); }, 10s));
  EXPECT_TRUE(pending_read_failed_);
}

// A route that reads one message, lifts the idle limit and then only writes, for longer than
// the listener's idle limit.
class WebSocketIdleLimitTest : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    Handler handler = [](Request request) -> asio::awaitable<Reply> {
      Reply reply;
      const bool lift = request.message.target() == "/lifted";
      reply.upgrade = [lift](std::shared_ptr<WebSocket> socket) -> asio::awaitable<void> {
        auto first = co_await socket->read();
        if (!first) co_return;
        if (lift) socket->set_idle_limit(std::nullopt);
        asio::steady_timer timer(socket->executor());
        for (int i = 0; i < 8; ++i) {
          timer.expires_after(100ms);
          auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)ec;
          auto written = co_await socket->write("tick " + std::to_string(i), false);
          if (!written) co_return;
        }
        socket->drop();
      };
      co_return reply;
    };
    ServerOptions options;
    options.websocket_idle_limit = 300ms;
    served_ = runtime_.start(serve(std::move(*acceptor), std::move(handler), options));
  }

  // The frames a client gets after its one message.
  std::vector<std::string> frames(std::string_view target) {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.next_layer().expires_after(10s);
    ws.handshake("127.0.0.1", std::string(target));
    ws.write(asio::buffer(std::string("go")));
    std::vector<std::string> got;
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) break;
      got.push_back(beast::buffers_to_string(buffer.data()));
    }
    return got;
  }

  TestRuntime runtime_{GetParam(), 2};
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

TEST_P(WebSocketIdleLimitTest, AWritingRouteWithoutTheLimitOutlivesIt) {
  EXPECT_EQ(frames("/lifted"),
            (std::vector<std::string>{"tick 0", "tick 1", "tick 2", "tick 3", "tick 4", "tick 5", "tick 6", "tick 7"}));
  // With the limit kept, the silence of its reads ends the connection within the eight ticks.
  EXPECT_LT(frames("/kept").size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, WebSocketIdleLimitTest,
                         ::testing::Values(RuntimeKind::thread_pool, RuntimeKind::own_runtime), runtime_kind_name);

INSTANTIATE_TEST_SUITE_P(Runtimes, WebSocketDropTest,
                         ::testing::Values(RuntimeKind::thread_pool, RuntimeKind::own_runtime), runtime_kind_name);

}  // namespace
}  // namespace kivo::http
