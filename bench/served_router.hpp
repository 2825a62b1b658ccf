// The program's routes served over TLS on loopback for a benchmark, outside the test harness:
// a network namespace of the process's own (so the services' fixed ports are free), the
// certificate made by the openssl program, the router on a runtime of its own, a field session
// signed as the join flow signs one, and a blocking wss client for a device.
//
// enter_private_network must run before any thread exists: a thread keeps the namespace it was
// made in. Header-only; every benchmark that includes it links kivo_http_api, kivo_http,
// kivo_mesh and OpenSSL::SSL.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/api/api_router.hpp"
#include "http/server.hpp"
#include "http/tls_config.hpp"
#include "mesh/join_token.hpp"

namespace kivo::bench {

namespace served_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace served_detail

// A network namespace with its loopback up; false when the system refuses one (not root).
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

inline std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : fallback;
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A line of /proc/self/status such as "VmRSS:" in KiB; -1 when absent.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

inline std::uint16_t free_loopback_port() {
  served_detail::asio::io_context io;
  served_detail::tcp::acceptor acceptor(io, {served_detail::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// build_router() over TLS on 127.0.0.1:port, on threads of its own, for the rest of the process.
struct ServedRouter {
  std::optional<served_detail::asio::thread_pool> runtime;
  std::uint16_t port = 0;
  std::string session;  // a responder's field session credential

  // The certificate and key go into `tls_folder`. Returns what failed, "" when serving.
  std::string start(const std::filesystem::path& tls_folder) {
    namespace asio = served_detail::asio;
    std::filesystem::create_directories(tls_folder);
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                             (tls_folder / "key.pem").string() + "' -out '" + (tls_folder / "cert.pem").string() +
                             "' -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return "openssl req failed";
    auto context = http::make_tls_context(slurp(tls_folder / "cert.pem"), slurp(tls_folder / "key.pem"));
    if (!context) return "TLS: " + context.error();
    runtime.emplace(std::max(2u, std::thread::hardware_concurrency() / 2));
    port = free_loopback_port();
    auto acceptor =
        http::bind_listener(runtime->get_executor(), served_detail::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!acceptor) return "bind: " + acceptor.error().message();
    asio::co_spawn(*runtime, http::serve_tls(std::move(*acceptor), std::move(*context), http::api::build_router()),
                   asio::detached);
    session = mesh::sign_mesh_credential(records::JoinClaims{"Bench", "responder",
                                                             mesh::credential_now() + mesh::kSessionLifetime,
                                                             records::CredentialKind::session, std::string("bench-1"),
                                                             std::nullopt});
    return "";
  }
};

inline served_detail::asio::ssl::context unchecked_client_context() {
  namespace ssl = served_detail::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  return context;
}

// One device's wss connection on `io`: blocking, or async with the caller running `io`. The
// certificate is not checked.
struct WssDevice {
  explicit WssDevice(served_detail::asio::io_context& io) : ws(io, tls) {}
  served_detail::asio::ssl::context tls = unchecked_client_context();
  served_detail::websocket::stream<served_detail::asio::ssl::stream<served_detail::tcp::socket>> ws;

  // `target`: the path with its query. False when any step of the opening fails.
  bool open(std::uint16_t port, const std::string& target) {
    namespace asio = served_detail::asio;
    namespace beast = served_detail::beast;
    beast::error_code ec;
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    beast::get_lowest_layer(ws).set_option(served_detail::tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (!ec) ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
};

}  // namespace kivo::bench
