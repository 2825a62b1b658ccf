// TLS for a listener: what the loader accepts and refuses, ALPN choosing HTTP/2 or HTTP/1.1,
// the peer address over TLS, the handshake limit and the parser's refusals over TLS; served on
// a thread pool of the test's own and on the program's own runtime.
#include "http/tls_config.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "http/server.hpp"
#include "http_test_env.hpp"

namespace kivo::http {
namespace {

using namespace kivo::http::testing;
namespace bhttp = boost::beast::http;

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_test_certificate(certs_.path());
    cert_ = kivo::testing::slurp(certs_ / "cert.pem");
    key_ = kivo::testing::slurp(certs_ / "key.pem");
  }

  void start(ServerOptions options = {}, RuntimeKind kind = RuntimeKind::thread_pool) {
    auto tls = make_tls_context(cert_, key_);
    ASSERT_TRUE(tls.has_value()) << tls.error();
    port_ = free_loopback_port();
    runtime_.emplace(kind);
    auto acceptor = bind_listener(runtime_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor.has_value());
    Handler echo_peer = [this](Request request) -> asio::awaitable<Reply> {
      {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
      }
      Reply reply;
      reply.response.result(bhttp::status::not_found);
      reply.response.body() = fmt::format("v{} {}", request.message.version(), request.peer.address().to_string());
      co_return reply;
    };
    served_ = runtime_->start(serve_tls(std::move(*acceptor), std::move(*tls), echo_peer, options));
  }

  std::vector<std::string> curl_args(std::string version_flag) const {
    return {version_flag, "--cacert", (certs_ / "cert.pem").string(), fmt::format("https://127.0.0.1:{}/", port_)};
  }

  kivo::testing::TempFolder certs_;
  std::string cert_;
  std::string key_;
  std::optional<TestRuntime> runtime_;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;  // each handler call's
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

TEST_F(TlsTest, LoaderRefusesWhatCannotServe) {
  kivo::testing::TempFolder other;
  make_test_certificate(other.path());
  const std::string other_key = kivo::testing::slurp(other / "key.pem");
  const std::string broken_block = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"empty certificate file", "", key_, "no certificate in certificate file"},
      {"key where the certificate belongs", key_, key_, "no certificate in certificate file"},
      {"empty key file", cert_, "", "no private key in key file"},
      {"two keys", cert_, key_ + other_key, "expected one private key in key file, found 2"},
      {"another certificate's key", cert_, other_key,
       "private key does not match the certificate: key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_tls_context(c.cert, c.key);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), c.error);
  }
  auto unreadable = make_tls_context(broken_block, key_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("unreadable PEM block in certificate file: ")) << unreadable.error();
}

TEST_F(TlsTest, LoaderTakesTheWholeChainAndTheOtherKeyForms) {
  // A chain of two certificates, and the key as SEC1 "EC PRIVATE KEY".
  kivo::testing::TempFolder other;
  make_test_certificate(other.path());
  const auto sec1 = kivo::testing::run_program("/usr/bin/openssl", {"ec", "-in", (certs_ / "key.pem").string()});
  ASSERT_EQ(sec1.exit_code, 0);
  ASSERT_TRUE(sec1.out.starts_with("-----BEGIN EC PRIVATE KEY-----")) << sec1.out;
  auto made = make_tls_context(cert_ + kivo::testing::slurp(other / "cert.pem"), sec1.out);
  EXPECT_TRUE(made.has_value()) << made.error();
}

class TlsServeTest : public TlsTest, public ::testing::WithParamInterface<RuntimeKind> {
 protected:
  void start(ServerOptions options = {}) { TlsTest::start(options, GetParam()); }
};

TEST_P(TlsServeTest, AlpnChoosesTheProtocolAndThePeerIsAttached) {
  start();
  struct Case {
    const char* flag;
    const char* status;
    const char* body;
  };
  const Case cases[] = {{"--http2", "404 2", "v20 127.0.0.1"}, {"--http1.1", "404 1.1", "v11 127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(curl_status(curl_args(c.flag)), c.status);
    EXPECT_EQ(curl(curl_args(c.flag)).out, c.body);
  }
}

TEST_P(TlsServeTest, Http2ServesSeveralRequestsOnOneConnection) {
  start();
  auto args = curl_args("--http2");
  args.insert(args.begin(), {"-w", " [%{http_version} %{num_connects}]\n"});
  args.push_back(fmt::format("https://127.0.0.1:{}/b", port_));
  args.push_back(fmt::format("https://127.0.0.1:{}/c", port_));
  const auto run = curl(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One connection made, then reused for the second and third request.
  EXPECT_EQ(run.out, "v20 127.0.0.1 [2 1]\nv20 127.0.0.1 [2 0]\nv20 127.0.0.1 [2 0]\n");
  // On the program's own runtime the streams are handled on the connection's worker.
  if (GetParam() == RuntimeKind::own_runtime) {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(threads_.size(), 3u);
    EXPECT_EQ(threads_[1], threads_[0]);
    EXPECT_EQ(threads_[2], threads_[0]);
  }
}

TEST_P(TlsServeTest, SilentConnectionIsDroppedAfterTheHandshakeLimit) {
  ServerOptions options;
  options.tls_handshake_limit = std::chrono::milliseconds(400);
  start(options);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const auto begin = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  char byte = 0;
  socket.read_some(asio::buffer(&byte, 1), ec);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  // The listener itself goes on serving.
  EXPECT_EQ(curl_status(curl_args("--http2")), "404 2");
}

TEST_P(TlsServeTest, MalformedRequestIsAnsweredBeforeTheCloseNotify) {
  start();
  asio::io_context io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  asio::ssl::stream<boost::beast::tcp_stream> stream(io, client_tls);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nBroken header\r\n\r\n")));
  // Read until the server ends the connection, within five seconds.
  std::string received;
  boost::system::error_code ec;
  char chunk[4096];
  stream.next_layer().expires_after(std::chrono::seconds(5));
  while (!ec) {
    stream.async_read_some(asio::buffer(chunk), [&](boost::system::error_code got, std::size_t n) {
      received.append(chunk, n);
      ec = got;
    });
    io.restart();
    io.run();
  }
  EXPECT_EQ(received, refusal_answer("HTTP/1.1 400 Bad Request"));
  EXPECT_EQ(ec, asio::error::eof) << ec.message();  // the server's close_notify
}

INSTANTIATE_TEST_SUITE_P(Runtimes, TlsServeTest, ::testing::Values(RuntimeKind::thread_pool, RuntimeKind::own_runtime),
                         runtime_kind_name);

}  // namespace
}  // namespace kivo::http
