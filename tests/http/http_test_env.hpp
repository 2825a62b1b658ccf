// Fixtures for the server-layer and listener tests: a runtime of the test's own (a thread pool
// or the program's own runtime), free loopback ports, a throw-away certificate, and curl as
// the client that speaks HTTP/2.
#pragma once


#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/runtime.hpp"
#include "support/test_support.hpp"

namespace kivo::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// What the test's server bodies run on: a small thread pool of the test's own (a listener
// on an executor that is not one of the program's runtimes), or the program's own runtime of
// run_on_own_runtime, on a thread of the test's. Stopped and joined when the test ends.
enum class RuntimeKind { thread_pool, own_runtime };

inline std::string runtime_kind_name(const ::testing::TestParamInfo<RuntimeKind>& info) {
  return info.param == RuntimeKind::thread_pool ? "ThreadPool" : "OwnRuntime";
}

class TestRuntime {
 public:
  explicit TestRuntime(RuntimeKind kind = RuntimeKind::thread_pool, unsigned workers = 2) {
    if (kind == RuntimeKind::thread_pool) {
      pool_.emplace(workers);
      executor_ = pool_->get_executor();
      return;
    }
    // The body holds the runtime open until the test ends; the servers run beside it.
    std::promise<asio::any_io_executor> started;
    std::future<asio::any_io_executor> first_worker = started.get_future();
    runner_ = std::thread([this, workers, &started] {
      const auto ran = run_on_own_runtime(workers, [this, &started]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer until_stopped(executor, asio::steady_timer::time_point::max());
        stop_ = &until_stopped;
        started.set_value(executor);
        auto [ec] = co_await until_stopped.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      });
      if (!ran) started.set_exception(std::make_exception_ptr(std::runtime_error(ran.error())));
    });
    executor_ = first_worker.get();
  }
  ~TestRuntime() {
    if (pool_) {
      pool_->stop();
      pool_->join();
      return;
    }
    asio::post(executor_, [this] { stop_->cancel(); });
    runner_.join();
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  asio::any_io_executor executor() { return executor_; }

  // Starts `body`; the returned future is ready once it has returned.
  template <typename Awaitable>
  std::future<void> start(Awaitable body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    asio::co_spawn(executor_, std::move(body), [done](std::exception_ptr, auto&&...) { done->set_value(); });
    return ended;
  }

 private:
  std::optional<asio::thread_pool> pool_;
  std::thread runner_;
  asio::steady_timer* stop_ = nullptr;  // the own runtime's body waits on it
  asio::any_io_executor executor_;
};

// The four security headers as an HTTP/1.1 answer carries them, in the order they are set.
inline constexpr std::string_view kSecurityHeaderLines =
    "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
    "connect-src 'self' data: blob: ws: wss:; worker-src 'self' blob:; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Permissions-Policy: camera=(self), microphone=(self), geolocation=()\r\n";

// The whole answer the server layer gives a request its parser refuses.
inline std::string refusal_answer(std::string_view status_line) {
  return std::string(status_line) + "\r\n" + std::string(kSecurityHeaderLines) +
         "Connection: close\r\nContent-Length: 0\r\n\r\n";
}

inline kivo::testing::ProgramRun curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "--max-time", "10"});
  return kivo::testing::run_program("/usr/bin/curl", args);
}

// "<code> <version>" of one request, the body thrown away.
inline std::string curl_status(std::vector<std::string> args) {
  args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code} %{http_version}"});
  return curl(std::move(args)).out;
}

// cert.pem and key.pem (P-256, PKCS#8) in `folder`, self-signed for 127.0.0.1 and localhost.
inline void make_test_certificate(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto made = kivo::testing::run_program(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           (folder / "key.pem").string(), "-out", (folder / "cert.pem").string(), "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
}

}  // namespace kivo::http::testing
