// Fixtures for the server-layer and listener tests: a runtime of the test's own, free
// loopback ports, a throw-away certificate, and curl as the client that speaks HTTP/2.
#pragma once

#include <spawn.h>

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

// Runs a program to its end. posix_spawn rather than fork: these tests fork from a process
// whose server threads may hold the allocator's locks at that moment.
inline kivo::testing::ProgramRun run_spawned(const std::string& program, const std::vector<std::string>& args) {
  kivo::testing::TempFolder scratch;
  const std::string out_file = (scratch / "stdout").string();
  const std::string err_file = (scratch / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  kivo::testing::ProgramRun run;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = kivo::testing::slurp(out_file);
  run.err = kivo::testing::slurp(err_file);
  return run;
}

inline kivo::testing::ProgramRun curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "--max-time", "10"});
  return run_spawned("/usr/bin/curl", args);
}

// "<code> <version>" of one request, the body thrown away.
inline std::string curl_status(std::vector<std::string> args) {
  args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code} %{http_version}"});
  return curl(std::move(args)).out;
}

// cert.pem and key.pem (P-256, PKCS#8) in `folder`, self-signed for 127.0.0.1 and localhost.
inline void make_test_certificate(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto made = run_spawned(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           (folder / "key.pem").string(), "-out", (folder / "cert.pem").string(), "-days", "2", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
}

}  // namespace kivo::http::testing
