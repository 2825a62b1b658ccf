// The two listener bodies on ports and runtimes of the tests' own: the bind attempts of the
// HTTP listener, the hub it starts, the HTTPS listener's certificate loading and its bind,
// the route table they serve, and the thread bodies ending with their listener.
#include "startup/listeners.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "http/server.hpp"
#include "http_test_env.hpp"
#include "platform/log.hpp"

namespace kivo::startup {
namespace {

using namespace kivo::http::testing;
using kivo::testing::TempFolder;
using Clock = std::chrono::steady_clock;

// "<level> <message>" of the start-up module's lines, in order.
std::vector<std::string> startup_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const log::Captured& line : capture.lines()) {
    // Lines of other targets are dropped here, so the exact comparisons in the tests hold whatever
    // other modules log meanwhile.
    if (line.target == "app_lib::startup") lines.push_back(fmt::format("{} {}", log::level_name(line.level), line.message));
  }
  return lines;
}

// A real TCP connect, closed again on return. The error_code overload turns a refusal into false
// instead of an exception, so wait_until can poll it.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Holds a port the way another program would: bound and listening.
struct PortHolder {
  // Nothing calls accept here, yet the kernel completes connections from the listen backlog, so
  // accepts(port) is true while a holder lives. A test must drop the holder before it takes
  // accepts() as a sign of the listener.
  explicit PortHolder(std::uint16_t port, asio::ip::address address = asio::ip::make_address("127.0.0.1"))
      : acceptor(io, tcp::endpoint(address, port)) {}
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor;
};

HttpRestSettings rest_settings(std::uint16_t port) {
  HttpRestSettings settings;
  settings.address = fmt::format("127.0.0.1:{}", port);
  // The default is the fixed port 7779; clearing it keeps tests that don't ask for a hub off that
  // port. Attempts and pause keep their defaults, which the timing tests rely on.
  settings.mesh_port = std::nullopt;
  return settings;
}

TEST(HttpRestListener, ServesTheRouteTableAndStartsTheHub) {
  TempFolder models;  // empty: the readiness probe answers 503
  // Environment and capture are declared before the runtime, so destruction in reverse order joins
  // the pool threads while both are still in place.
  kivo::testing::ScopedEnv env({{"KIVO_MODELS_DIR", models.path().string()}});
  log::Capture capture;
  TestRuntime runtime;
  const std::uint16_t port = free_loopback_port();
  const std::uint16_t hub = free_loopback_port();
  HttpRestSettings settings = rest_settings(port);
  settings.mesh_port = hub;
  // The future is not waited on: the listener keeps serving until the runtime's destructor stops
  // the pool.
  auto served = runtime.start(serve_http_rest(settings));
  ASSERT_TRUE(kivo::testing::wait_until([&] { return accepts(port); }, std::chrono::seconds(5)));

  const std::string url = fmt::format("http://127.0.0.1:{}/health/ready", port);
  EXPECT_EQ(curl_status({"--http1.1", url}), "503 1.1");
  EXPECT_EQ(curl_status({"--http2-prior-knowledge", url}), "503 2");
  EXPECT_TRUE(kivo::testing::wait_until([&] { return accepts(hub); }, std::chrono::seconds(5)));
  // An exact match: a first bind that succeeds leaves no WARN line, and starting the hub adds no
  // start-up line.
  EXPECT_EQ(startup_lines(capture),
            std::vector<std::string>{fmt::format("INFO [startup] HTTP REST listening on http://127.0.0.1:{}", port)});
}

TEST(HttpRestListener, PortFreeAtTheSecondAttempt) {
  log::Capture capture;
  const std::uint16_t port = free_loopback_port();
  auto holder = std::make_unique<PortHolder>(port);
  TestRuntime runtime;
  auto served = runtime.start(serve_http_rest(rest_settings(port)));
  // The release has to fall between two attempts. The first fails at about 0 ms, the port is freed
  // at 200 ms, and the second comes after the 500 ms pause and succeeds. Freed before the first
  // attempt, there would be no WARN line; freed after the second, there would be two.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  holder.reset();
  ASSERT_TRUE(kivo::testing::wait_until([&] { return accepts(port); }, std::chrono::seconds(5)));
  const auto lines = startup_lines(capture);
  // ASSERT, not EXPECT, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN [startup] HTTP bind attempt 1/3 failed: Address already in use");
  EXPECT_EQ(lines[1], fmt::format("INFO [startup] HTTP REST listening on http://127.0.0.1:{}", port));
}

TEST(HttpRestListener, PortHeldThroughoutGivesUpAfterThreeAttemptsAndItsThreadEnds) {
  log::Capture capture;
  const std::uint16_t port = free_loopback_port();
  PortHolder holder(port);
  HttpRestSettings settings = rest_settings(port);
  const std::uint16_t hub = free_loopback_port();
  settings.mesh_port = hub;
  const auto begin = Clock::now();
  Clock::duration took{};
  // The thread body returns once the listener has given up, its runtime gone.
  std::thread body([&] {
    run_http_listener(settings, 2);
    took = Clock::now() - begin;
  });
  // The hub has to be probed before the join, since it lives only while the listener is still
  // retrying, about 1.5 s. Seeing it here also shows that it doesn't depend on the HTTP port being
  // bound.
  EXPECT_TRUE(kivo::testing::wait_until([&] { return accepts(hub); }, std::chrono::seconds(1)));
  // The join also orders the body's write of `took` before the reads below.
  body.join();
  // Three failures with a 500 ms pause after each, the last included: 3 x 500 = 1500 ms. Pausing
  // only between attempts would give about 1000 ms and fail here.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  EXPECT_FALSE(accepts(hub));  // the hub ended with the runtime
  const std::vector<std::string> expected = {
      "WARN [startup] HTTP bind attempt 1/3 failed: Address already in use",
      "WARN [startup] HTTP bind attempt 2/3 failed: Address already in use",
      "WARN [startup] HTTP bind attempt 3/3 failed: Address already in use",
      "ERROR [startup] HTTP server failed to bind after 3 attempts",
  };
  EXPECT_EQ(startup_lines(capture), expected);
}

// GoogleTest builds a new fixture for each test, so each starts with its own empty certificate
// folder.
class HttpsFieldListener : public ::testing::Test {
 protected:
  HttpsFieldSettings settings(std::uint16_t port) {
    HttpsFieldSettings settings;
    // The closure holds its own copy of the path, so it stays usable independently of the fixture.
    settings.ssl_dir = [dir = ssl_.path()] { return dir; };
    settings.endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    return settings;
  }
  std::string disabled_line(const std::string& error) const {
    return fmt::format("ERROR [startup] HTTPS disabled: failed to load {} / {}: {}", (ssl_ / "cert.pem").string(),
                       (ssl_ / "key.pem").string(), error);
  }

  TempFolder ssl_;
};

TEST_F(HttpsFieldListener, ServesHttp2AndHttp11WithThePeerAddress) {
  // The files must exist before the listener starts, because it loads them before it serves.
  make_test_certificate(ssl_.path());
  log::Capture capture;
  TestRuntime runtime;
  const std::uint16_t port = free_loopback_port();
  HttpsFieldSettings field = settings(port);
  field.build_handler = [] {
    // The handler captures nothing and takes the request by value, so the coroutine frame owns all
    // it uses across suspension. The peer address goes into the body, where curl can read it back.
    return [](http::Request request) -> asio::awaitable<http::Reply> {
      http::Reply reply;
      reply.response.result(404);
      reply.response.body() = request.peer.address().to_string();
      co_return reply;
    };
  };
  auto served = runtime.start(serve_https_field(field));
  ASSERT_TRUE(kivo::testing::wait_until([&] { return accepts(port); }, std::chrono::seconds(5)));
  const std::string url = fmt::format("https://127.0.0.1:{}/", port);
  const std::string ca = (ssl_ / "cert.pem").string();
  EXPECT_EQ(curl_status({"--cacert", ca, "--http2", url}), "404 2");
  EXPECT_EQ(curl_status({"--cacert", ca, "--http1.1", url}), "404 1.1");
  // Uses curl() directly, since curl_status discards the body.
  EXPECT_EQ(curl({"--cacert", ca, "--http2", url}).out, "127.0.0.1");
  EXPECT_EQ(startup_lines(capture),
            std::vector<std::string>{
                fmt::format("INFO [startup] HTTPS field-client server listening on https://127.0.0.1:{}", port)});
}

TEST_F(HttpsFieldListener, UnusableCertificateDisablesHttps) {
  TempFolder other;
  make_test_certificate(other.path());
  make_test_certificate(ssl_.path());
  // Read up front, because the second case deletes this file and the third needs its contents.
  const std::string key = kivo::testing::slurp(ssl_ / "key.pem");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"no cert.pem", [&] { std::filesystem::remove(ssl_ / "cert.pem"); },
       (ssl_ / "cert.pem").string() + ": No such file or directory (os error 2)"},
      {"no key.pem",
       [&] {
         // The first case removed cert.pem. With a certificate back in place, loading gets past it
         // and the missing key is what gets reported.
         std::filesystem::copy_file(other / "cert.pem", ssl_ / "cert.pem", std::filesystem::copy_options::overwrite_existing);
         std::filesystem::remove(ssl_ / "key.pem");
       },
       (ssl_ / "key.pem").string() + ": No such file or directory (os error 2)"},
      {"two keys",
       [&] {
         // The other folder's key comes first and matches the certificate copied in the second
         // case; appending the saved key makes the count 2.
         kivo::testing::put(ssl_ / "key.pem", kivo::testing::slurp(other / "key.pem") + key);
       },
       "expected one private key in key file, found 2"},
  };
  // The cases share one folder and build on each other's changes, so their order matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new capture per case, so lines of earlier cases don't reach the comparison.
    log::Capture capture;
    TestRuntime runtime;
    const std::uint16_t port = free_loopback_port();
    auto served = runtime.start(serve_https_field(settings(port)));
    // The body returning shows that the listener gives up on a bad certificate instead of
    // retrying.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(startup_lines(capture), std::vector<std::string>{disabled_line(c.error)});
  }
}

TEST_F(HttpsFieldListener, PortHeldEndsTheListenerAfterItsListeningLine) {
  make_test_certificate(ssl_.path());
  log::Capture capture;
  const std::uint16_t port = free_loopback_port();
  PortHolder holder(port);
  // Runs on the test's own thread and returns because the bind fails; with the port free it would
  // go on serving and block the test.
  run_https_listener(settings(port), 2);
  const std::vector<std::string> expected = {
      fmt::format("INFO [startup] HTTPS field-client server listening on https://127.0.0.1:{}", port),
      "ERROR [startup] HTTPS server failed: Address already in use",
  };
  // The listening line is logged before the bind, so it appears even though the bind fails. A
  // single ERROR follows, with no retries as the HTTP listener has.
  EXPECT_EQ(startup_lines(capture), expected);
}

TEST(ListenerDefaults, AreTheProgramsFixedValues) {
  const HttpRestSettings rest;
  EXPECT_EQ(rest.address, "127.0.0.1:7778");
  EXPECT_EQ(rest.mesh_port, std::optional<std::uint16_t>(7779));
  EXPECT_EQ(rest.attempts, 3);
  // With three attempts this gives the 1500 ms that the held-port test measures; changing either
  // value means changing that test's bounds.
  EXPECT_EQ(rest.pause_after_failure, std::chrono::milliseconds(500));
  const HttpsFieldSettings field;
  EXPECT_EQ(field.endpoint, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 7780));
  EXPECT_EQ(field.server.tls_handshake_limit, std::chrono::milliseconds(10'000));
  // The loopback listener takes the window's 64 MiB upload (every route has its own lower
  // limit); the field devices' listener keeps 25 MiB.
  EXPECT_EQ(rest.server.body_limit, 67'108'864u);
  // 25 x 1,048,576 = 26,214,400 bytes; the loopback limit above is 64 x 1,048,576 = 67,108,864.
  EXPECT_EQ(field.server.body_limit, 26'214'400u);
}

}  // namespace
}  // namespace kivo::startup
