// The program's two listeners. Both serve the same handler, each building its own instance
// when it starts, and hand every request on with the connection's remote address.
//
// - serve_http_rest: starts the mesh hub (port 7779) as a task of its own on the same
//   runtime, never awaited, then binds 127.0.0.1:7778 (the text resolved when binding) in up
//   to 3 attempts, pausing 500 ms after each failure, the third included; serves until the
//   process ends. After the third failure it logs and returns (the hub ends with the runtime).
// - serve_https_field: reads cert.pem and key.pem of the certificate folder once, builds TLS
//   1.2-1.3 with ALPN "h2" then "http/1.1", binds 0.0.0.0:7780 once, and drops connections
//   whose TLS handshake takes more than 10 s. Without a usable certificate and key HTTPS stays
//   off for the launch; nothing else is affected.
//
// Log lines (target "app_lib::startup"): "[startup] HTTP REST listening on http://<address>",
// "[startup] HTTP bind attempt <n>/3 failed: <error>", "[startup] HTTP server failed to bind
// after 3 attempts", "[startup] HTTPS disabled: failed to load <cert> / <key>: <error>",
// "[startup] HTTPS field-client server listening on https://0.0.0.0:7780" (before the bind),
// "[startup] HTTPS server failed: <error>", and "[startup] failed to build HTTP runtime:
// <error>" / "... HTTPS runtime: <error>" from the thread bodies.
//
// The settings exist for tests, which run the bodies on free ports and runtimes of their own;
// the program uses the defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/api/api_router.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace kivo::startup {

// The program's route table (http::api::build_router), built anew by each listener.
http::Handler default_router();

struct HttpRestSettings {
  std::string address = "127.0.0.1:7778";
  std::optional<std::uint16_t> mesh_port = 7779;  // none: no hub
  int attempts = 3;
  std::chrono::milliseconds pause_after_failure{500};
  std::function<http::Handler()> build_handler = default_router;  // the program's route table
  http::ServerOptions server = http::api::router_server_options();  // the window's uploads fit
};

struct HttpsFieldSettings {
  HttpsFieldSettings();
  std::function<std::filesystem::path()> ssl_dir;  // setup::ssl_dir by default
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::address_v4::any(), 7780};
  std::function<http::Handler()> build_handler = default_router;
  // Its TLS handshake limit is 10 s. Its body limit stays the usual one: the one route with a
  // larger body is the desktop window's, which talks to the loopback listener.
  http::ServerOptions server{};
};

boost::asio::awaitable<void> serve_http_rest(HttpRestSettings settings = {});
boost::asio::awaitable<void> serve_https_field(HttpsFieldSettings settings = {});

// Bodies of the threads "kivo-http" and "kivo-https": each builds its own runtime (a pool of
// one worker per logical CPU) and runs its listener on it until the listener returns.
void run_http_listener();
void run_https_listener();
void run_http_listener(HttpRestSettings settings, unsigned workers);
void run_https_listener(HttpsFieldSettings settings, unsigned workers);

}  // namespace kivo::startup
