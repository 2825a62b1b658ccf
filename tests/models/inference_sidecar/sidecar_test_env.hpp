// Fixtures of the language-model supervision tests: a network namespace of the test's own
// (so port 8000 is this test's, whatever else runs on the machine), a virtual monotonic
// clock (minutes of start-up waiting in moments), a stand-in for the service on 8000 whose
// answers the test scripts (HTTP and the /inference/ws socket), small programs written as
// scripts, and readers for the event log and the supervisor's log lines.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/log.hpp"
#include "platform/steady_clock.hpp"
#include "support/test_support.hpp"

namespace kivo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A new network namespace for the calling thread (and the threads and children it starts
// afterwards) with its loopback interface up; false when the system does not allow it.
inline bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// steady_now() stands still except where a sleep or the test moves it; every sleep is
// recorded and takes 1 ms of real time, so children and servers still get to run.
class VirtualClock {
 public:
  VirtualClock()
      : seam_([this] { return now(); }, [this](std::chrono::milliseconds d) { sleep(d); }) {}

  platform::SteadyTime now() const { return base_ + std::chrono::milliseconds(offset_ms_.load()); }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  std::vector<long> sleeps_ms() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  void sleep(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(static_cast<long>(d.count()));
    }
    offset_ms_ += d.count();
    std::this_thread::sleep_for(1ms);
  }

  const platform::SteadyTime base_ = std::chrono::steady_clock::now();
  std::atomic<long long> offset_ms_{0};
  mutable std::mutex mutex_;
  std::vector<long> sleeps_;
  platform::ScopedSteadyClock seam_;
};

// A script the system runs as a program (mode 0755), e.g. "#!/bin/sh\nexit 3\n".
inline void write_program(const fs::path& path, std::string_view script, unsigned mode = 0755) {
  put(path, script);
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

inline constexpr std::string_view kExitsThree =
    "#!/bin/sh\n"
    "echo \"port=$KIVO_INFERENCE_PORT tier=$KIVO_PERFORMANCE_TIER\" >&2\n"
    "echo \"[kivo-inference] FATAL: no model file in the models folder\" >&2\n"
    "exit 3\n";
inline constexpr std::string_view kRunsSilently = "#!/bin/sh\nexec sleep 100000\n";

// A process table under `root` (for platform::ScopedProcRoot) in which one process of this
// account, PID 4245, running `program`, is the only holder of a socket listening on
// 127.0.0.1:8000: whoever really listens there, the clients see `program` as its holder.
inline fs::path port_8000_held_by(const fs::path& root, const std::string& program) {
  fs::create_directories(root / "net");
  fs::create_directories(root / "4245" / "fd");
  put(root / "net" / "tcp",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 778 1 0 100 0 0 10 0\n");
  fs::create_symlink(program, root / "4245" / "exe");
  fs::create_symlink("socket:[778]", root / "4245" / "fd" / "3");
  const std::string uid = std::to_string(::geteuid());
  put(root / "4245" / "status", "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
  return root;
}

// The "event=..." part of every INFERENCE line of the event log, in order.
inline std::vector<std::string> inference_events(const fs::path& data_dir, std::string_view category = "INFERENCE") {
  std::vector<std::string> events;
  std::istringstream lines(slurp(data_dir / "KIVO_install.log"));
  const std::string marker = "] [" + std::string(category) + "] ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at != std::string::npos) events.push_back(line.substr(at + marker.size()));
  }
  return events;
}

// The events whose text starts with "event=<name>".
inline std::vector<std::string> events_named(const fs::path& data_dir, std::string_view name) {
  std::vector<std::string> named;
  for (auto& event : inference_events(data_dir)) {
    if (event == "event=" + std::string(name) || event.starts_with("event=" + std::string(name) + " ")) {
      named.push_back(event);
    }
  }
  return named;
}

// Captured lines of one log target as "<LEVEL> <message>", digits after "PID: " replaced by N.
inline std::vector<std::string> lines_of(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  static const std::regex pid("PID: [0-9]+");
  for (const auto& line : capture.lines()) {
    if (line.target != target) continue;
    out.push_back(std::string(log::level_name(line.level)) + " " + std::regex_replace(line.message, pid, "PID: N"));
  }
  return out;
}

// What the stand-in saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  std::string body;
  std::optional<std::string> content_type;
};

struct CannedReply {
  int status = 200;
  std::string body;
  bool reset = false;  // no answer: the connection is reset instead
};

// The abrupt end of a connection: a reset instead of an orderly close.
inline void reset_connection(tcp::socket& socket) {
  ::linger hard{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  boost::system::error_code ec;
  socket.close(ec);
}

// The service's socket as the test plays it: the request frame the client sent, then
// whatever the test writes or does to the stream.
using SocketScript = std::function<void(websocket::stream<tcp::socket>& ws, const std::string& request_frame)>;

inline constexpr std::string_view kReadyHealth =
    R"({"accelerated":false,"busy":false,"model":"tiny-medgemma-test.gguf","performance_tier":"low","ready":true,"service":"kivo_inference","vision":false})";

// A stand-in for the language-model service on 127.0.0.1:8000 (the test's own network):
// /health answers `health` (ready by default), other paths what on() set (else 404), and an
// upgrade on /inference/ws with the expected Authorization runs the socket script (a wrong one
// is answered 401). Every request is recorded. Stops (closing every connection) when it ends.
class FakeInferenceService {
 public:
  explicit FakeInferenceService(std::uint16_t port = 8000) : acceptor_(io_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    on("/health", [this](const SeenRequest&) {
      std::lock_guard lock(mutex_);
      return health_;
    });
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~FakeInferenceService() { stop(); }

  void set_health(CannedReply reply) {
    std::lock_guard lock(mutex_);
    health_ = std::move(reply);
  }
  void on(const std::string& target, std::function<CannedReply(const SeenRequest&)> answer) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(answer);
  }
  void on_socket(SocketScript script, std::string expected_authorization) {
    std::lock_guard lock(mutex_);
    socket_script_ = std::move(script);
    expected_authorization_ = std::move(expected_authorization);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> seen_targets() const {
    std::vector<std::string> targets;
    for (const auto& request : seen()) targets.push_back(request.method + " " + request.target);
    return targets;
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(connections_);
    }
    for (auto& thread : threads) thread.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopped_) return;
      std::lock_guard lock(mutex_);
      open_.insert(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // A connection's descriptor is known to stop() only while it is open, so stop() never shuts
  // down a number the system has handed out again.
  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    bool registered = true;
    auto unregister = [&] {
      if (!registered) return;
      registered = false;
      std::lock_guard lock(mutex_);
      open_.erase(fd);
    };
    struct Release {
      std::function<void()> run;
      ~Release() { run(); }
    } release{unregister};
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request<beast::http::string_body> request;
      beast::error_code ec;
      beast::http::read(socket, buffer, request, ec);
      if (ec) return;
      SeenRequest seen{std::string(request.method_string()), std::string(request.target()), std::nullopt, request.body(),
                       std::nullopt};
      if (auto auth = request.find(beast::http::field::authorization); auth != request.end()) {
        seen.authorization = std::string(auth->value());
      }
      if (auto type = request.find(beast::http::field::content_type); type != request.end()) {
        seen.content_type = std::string(type->value());
      }
      std::function<CannedReply(const SeenRequest&)> answer;
      SocketScript script;
      std::string expected;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        if (auto route = routes_.find(seen.target); route != routes_.end()) answer = route->second;
        script = socket_script_;
        expected = expected_authorization_;
      }
      if (websocket::is_upgrade(request) && seen.target == "/inference/ws" && script &&
          seen.authorization == std::optional<std::string>(expected)) {
        unregister();
        run_socket(std::move(socket), request, script);
        return;
      }
      CannedReply reply = answer ? answer(seen) : CannedReply{websocket::is_upgrade(request) ? 401 : 404, "", false};
      if (reply.reset) {
        unregister();
        return reset_connection(socket);
      }
      beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(reply.status),
                                                               request.version()};
      if (!reply.body.empty()) response.set(beast::http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      beast::http::write(socket, response, ec);
      if (ec || !request.keep_alive()) return;
    }
  }

  static void run_socket(tcp::socket socket, const beast::http::request<beast::http::string_body>& request,
                         const SocketScript& script) {
    beast::error_code ec;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(request, ec);
    if (ec) return;
    beast::flat_buffer frame;
    ws.read(frame, ec);
    if (ec) return;
    script(ws, beast::buffers_to_string(frame.data()));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  CannedReply health_{200, std::string(kReadyHealth), false};
  std::map<std::string, std::function<CannedReply(const SeenRequest&)>> routes_;
  SocketScript socket_script_;
  std::string expected_authorization_;
  std::vector<SeenRequest> seen_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
};

}  // namespace kivo::testing
