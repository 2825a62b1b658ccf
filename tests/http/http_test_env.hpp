// Fixtures for the server-layer and listener tests: a runtime of the test's own, free
// loopback ports, a throw-away certificate, and curl as the client that speaks HTTP/2.
#pragma once


#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/test_support.hpp"

namespace kivo::http::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A small pool the test's server bodies run on; stopped and joined when the test ends.
class TestRuntime {
 public:
  TestRuntime() : pool_(2) {}
  ~TestRuntime() {
    pool_.stop();
    pool_.join();
  }
  asio::any_io_executor executor() { return pool_.get_executor(); }

  // Starts `body`; the returned future is ready once it has returned.
  template <typename Awaitable>
  std::future<void> start(Awaitable body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    asio::co_spawn(pool_, std::move(body), [done](std::exception_ptr, auto&&...) { done->set_value(); });
    return ended;
  }

 private:
  asio::thread_pool pool_;
};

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
