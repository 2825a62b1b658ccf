// Streamed bodies through the server layer: on HTTP/1.1 each piece leaves as a chunk of its
// own while the producer is still at work, the connection stays usable afterwards, and a
// client that leaves makes the producer's next writes fail; HTTP/1.0 and HTTP/2 get the whole
// body at once, HEAD runs no producer.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http_test_env.hpp"

namespace kivo::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace kivo::http::testing;
using namespace std::chrono_literals;

// Waits on the connection's executor, without blocking it, until `flag` is set (at most 10 s).
asio::awaitable<void> wait_for(const std::atomic<bool>& flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 1000 && !flag.load(); ++i) {
    timer.expires_after(10ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

// "/two-pieces": "one", then (once the test says so) "two". "/empty-pieces": "", "a", "".
// "/until-gone": "tick" every 20 ms until a write fails. "/throws": "a", then an exception.
// "/plain": an ordinary answer.
class StreamedBodyTest : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  void SetUp() override {
    port_ = free_loopback_port();
    auto acceptor = bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    served_ = runtime_.start(serve(std::move(*acceptor), handler()));
  }

  Handler handler() {
    return [this](Request request) -> asio::awaitable<Reply> {
      const std::string target(request.message.target());
      Reply reply;
      reply.response.result(bhttp::status::ok);
      reply.response.set(bhttp::field::content_type, "text/event-stream");
      if (target == "/plain") {
        reply.response.body() = "plain";
        co_return reply;
      }
      // A Content-Length set by the handler must not reach a streamed answer.
      reply.response.set(bhttp::field::content_length, "999");
      if (target == "/two-pieces") {
        reply.stream = [this](BodyWriter& out) -> asio::awaitable<void> {
          producer_ran_ = true;
          (void)co_await out.write("one");
          co_await wait_for(second_piece_);
          (void)co_await out.write("two");
        };
      } else if (target == "/empty-pieces") {
        reply.stream = [](BodyWriter& out) -> asio::awaitable<void> {
          for (const char* piece : {"", "a", ""}) (void)co_await out.write(piece);
        };
      } else if (target == "/until-gone") {
        reply.stream = [this](BodyWriter& out) -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int i = 0; i < 1000; ++i) {
            if (!co_await out.write("tick")) {
              write_failed_ = true;
              break;
            }
            timer.expires_after(20ms);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
          }
          // Once failed, a write stays failed.
          if (write_failed_ && !co_await out.write("again")) failed_again_ = true;
          producer_ended_ = true;
        };
      } else if (target == "/throws") {
        reply.stream = [](BodyWriter& out) -> asio::awaitable<void> {
          (void)co_await out.write("a");
          throw std::runtime_error("producer broke");
        };
      }
      co_return reply;
    };
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  TestRuntime runtime_{GetParam(), 2};
  std::uint16_t port_ = 0;
  std::future<void> served_;
  std::atomic<bool> producer_ran_{false};
  std::atomic<bool> second_piece_{false};
  std::atomic<bool> write_failed_{false};
  std::atomic<bool> failed_again_{false};
  std::atomic<bool> producer_ended_{false};
};

// A raw client: writes bytes, reads what arrives.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void write(std::string_view bytes) { asio::write(stream_.socket(), asio::buffer(bytes.data(), bytes.size())); }
  // Reads until `size` bytes have come in all, the server closes, or five seconds pass.
  std::string read_until_size(std::size_t size) {
    while (received_.size() < size && !closed_) read_some();
    return received_;
  }
  // Reads until the server closes the connection (or five seconds pass without a byte).
  std::string read_to_end() {
    while (!closed_) read_some();
    return received_;
  }
  bool closed() const { return closed_; }
  void close() { stream_.socket().close(); }

 private:
  void read_some() {
    char chunk[4096];
    beast::error_code ec;
    std::size_t got = 0;
    stream_.expires_after(5s);
    stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    io_.restart();
    io_.run();
    received_.append(chunk, got);
    if (ec) closed_ = true;
  }

  asio::io_context io_;
  beast::tcp_stream stream_;
  std::string received_;
  bool closed_ = false;
};

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_P(StreamedBodyTest, EachPieceLeavesAsItsOwnChunkWhileTheProducerIsStillAtWork) {
  RawClient client(port_);
  client.write("POST /two-pieces HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  const std::string first = std::string(kChunkedHead) + "3\r\none\r\n";
  // The second piece is held back until the first has arrived.
  EXPECT_EQ(client.read_until_size(first.size()), first);
  second_piece_ = true;
  const std::string whole = first + "3\r\ntwo\r\n0\r\n\r\n";
  EXPECT_EQ(client.read_until_size(whole.size()), whole);
  EXPECT_FALSE(client.closed());

  // The connection is still in step for the next request.
  client.write("GET /plain HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const std::string rest = client.read_to_end().substr(whole.size());
  EXPECT_EQ(rest, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nContent-Length: 5\r\n\r\nplain");
}

TEST_P(StreamedBodyTest, EmptyPiecesSendNothingAndCloseIsHonouredAfterTheLastChunk) {
  RawClient client(port_);
  client.write("GET /empty-pieces HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\na\r\n0\r\n\r\n");
  EXPECT_TRUE(client.closed());
}

TEST_P(StreamedBodyTest, AClientThatLeavesMakesTheProducersWritesFail) {
  {
    RawClient client(port_);
    client.write("GET /until-gone HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read_until_size(kChunkedHead.size() + 10).substr(0, kChunkedHead.size()), kChunkedHead);
    client.close();
  }
  EXPECT_TRUE(kivo::testing::wait_until([this] { return producer_ended_.load(); }, 10s));
  EXPECT_TRUE(write_failed_);
  EXPECT_TRUE(failed_again_);
}

TEST_P(StreamedBodyTest, AProducerThatThrowsLeavesTheBodyWithoutItsEnd) {
  RawClient client(port_);
  client.write("GET /throws HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), std::string(kChunkedHead) + "1\r\na\r\n");
  EXPECT_TRUE(client.closed());
}

TEST_P(StreamedBodyTest, Http10AndHttp2GetTheWholeBodyWithItsLength) {
  second_piece_ = true;
  RawClient client(port_);
  client.write("GET /two-pieces HTTP/1.0\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 6\r\n\r\nonetwo");

  const auto h2 = curl({"--http2-prior-knowledge", "-i", url("/two-pieces")});
  EXPECT_EQ(h2.out, "HTTP/2 200 \r\ncontent-type: text/event-stream\r\ncontent-length: 6\r\n\r\nonetwo");
}

TEST_P(StreamedBodyTest, HeadRunsNoProducer) {
  RawClient client(port_);
  client.write("HEAD /two-pieces HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read_to_end(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
  const auto h2 = curl({"--http2-prior-knowledge", "-I", url("/two-pieces")});
  EXPECT_TRUE(h2.out.starts_with("HTTP/2 200")) << h2.out;
  EXPECT_FALSE(producer_ran_);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, StreamedBodyTest,
                         ::testing::Values(RuntimeKind::thread_pool, RuntimeKind::own_runtime), runtime_kind_name);

}  // namespace
}  // namespace kivo::http
