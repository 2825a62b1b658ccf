/*
 * Runs the plain HTTP and the HTTPS listeners, each as a coroutine handed to
 * http::run_on_own_runtime with its own worker count. The HTTP side resolves a text address and
 * retries a failed bind; the HTTPS side loads its certificate and key first and tries a ready
 * endpoint once. Failures end in the log, as the run functions return nothing to their caller.
 */
#include "startup/listeners.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands/setup/certificates.hpp"
#include "http/api/api_router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "http/tls_config.hpp"
#include "mesh/hub_server.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace kivo::startup {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kLog = "app_lib::startup";

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// "host:port" resolved into the first address it names; the resolver's error otherwise.
asio::awaitable<Result<tcp::endpoint, boost::system::error_code>> resolve(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  const std::string host(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  const std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers the error code as a value, so a failed lookup becomes a Result instead of an
  // exception that would end the retry loop.
  auto [ec, found] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(ec);
  if (found.empty()) co_return tl::unexpected(asio::error::make_error_code(asio::error::host_not_found));
  co_return found.begin()->endpoint();
}

// Lookup and bind errors share one error type, so the caller treats a name that does not resolve
// yet like a port still in use.
asio::awaitable<Result<tcp::acceptor, boost::system::error_code>> bind_text(std::string_view address) {
  auto endpoint = co_await resolve(address);
  if (!endpoint) co_return tl::unexpected(endpoint.error());
  co_return http::bind_listener(co_await asio::this_coro::executor, *endpoint);
}

std::string read_error(const std::filesystem::path& path, const platform::OsError& error) {
  return fmt::format("{}: {}", path.string(), error.text());
}

}  // namespace

// The lambda puts off the directory lookup until serve_https_field calls it, so building the
// settings touches no path and a caller can set another function first.
HttpsFieldSettings::HttpsFieldSettings() : ssl_dir([] { return setup::ssl_dir(); }) {}

http::Handler default_router() { return http::api::build_router(); }

asio::awaitable<void> serve_http_rest(HttpRestSettings settings) {
  const auto runtime = co_await asio::this_coro::executor;
  // Started once, ahead of the retry loop, so a repeated bind attempt cannot start it twice. Being
  // detached, it is not awaited and its end does not affect the HTTP side.
  if (settings.mesh_port) asio::co_spawn(runtime, mesh::serve_mesh_ws(*settings.mesh_port), asio::detached);
  http::Handler handler = settings.build_handler();

  asio::steady_timer pause(runtime);
  // Every attempt resolves the address afresh. With attempts at 0 or less the loop is skipped and
  // only the final error is logged.
  for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
    auto acceptor = co_await bind_text(settings.address);
    if (acceptor) {
      log::info(kLog, "[startup] HTTP REST listening on http://{}", settings.address);
      // Moving the handler inside the loop is sound because this branch always leaves the
      // coroutine; no later attempt can find it empty.
      auto serving = http::serve(std::move(*acceptor), std::move(handler), settings.server);
      auto served = co_await std::move(serving);
      (void)served;
      co_return;
    }
    log::warn(kLog, "[startup] HTTP bind attempt {}/{} failed: {}", attempt, settings.attempts,
              acceptor.error().message());
    pause.expires_after(settings.pause_after_failure);
    // Suspends the coroutine rather than blocking its thread, so other work on this runtime goes
    // on during the pause.
    auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
  log::error(kLog, "[startup] HTTP server failed to bind after {} attempts", settings.attempts);
}

asio::awaitable<void> serve_https_field(HttpsFieldSettings settings) {
  const std::filesystem::path cert_path = settings.ssl_dir() / "cert.pem";
  const std::filesystem::path key_path = settings.ssl_dir() / "key.pem";
  // Two small files, read once before anything is served on this runtime.
  Result<std::shared_ptr<asio::ssl::context>> tls = fail("");
  auto cert_pem = platform::read_file(cert_path);
  // The key is read only once the certificate has been, and the checks below follow the same
  // order: if both files are missing, the log names cert.pem.
  auto key_pem = cert_pem ? platform::read_file(key_path) : Result<std::string, platform::OsError>(std::string());
  if (!cert_pem) {
    tls = fail(read_error(cert_path, cert_pem.error()));
  } else if (!key_pem) {
    tls = fail(read_error(key_path, key_pem.error()));
  } else {
    tls = http::make_tls_context(*cert_pem, *key_pem);
  }
  // Unreadable files and a pair that make_tls_context refuses both end here, before the handler is
  // built or the port is bound.
  if (!tls) {
    log::error(kLog, "[startup] HTTPS disabled: failed to load {} / {}: {}", cert_path.string(), key_path.string(),
               tls.error());
    co_return;
  }
  log::info(kLog, "[startup] HTTPS field-client server listening on https://{}", endpoint_text(settings.endpoint));
  http::Handler handler = settings.build_handler();
  auto acceptor = http::bind_listener(co_await asio::this_coro::executor, settings.endpoint);
  if (!acceptor) {
    log::error(kLog, "[startup] HTTPS server failed: {}", acceptor.error().message());
    co_return;
  }
  auto serving = http::serve_tls(std::move(*acceptor), std::move(*tls), std::move(handler), settings.server);
  // The awaitable does nothing until awaited; the coroutine then stays here while the server runs.
  auto served = co_await std::move(serving);
  if (!served) log::error(kLog, "[startup] HTTPS server failed: {}", served.error().message());
}

void run_http_listener(HttpRestSettings settings, unsigned workers) {
  // The lambda only calls the coroutine, which takes its settings by value, so they live in the
  // coroutine's own frame and do not depend on the capture.
  auto ran = http::run_on_own_runtime(workers, [settings = std::move(settings)]() { return serve_http_rest(settings); });
  if (!ran) log::error(kLog, "[startup] failed to build HTTP runtime: {}", ran.error());
}

void run_https_listener(HttpsFieldSettings settings, unsigned workers) {
  auto ran =
      http::run_on_own_runtime(workers, [settings = std::move(settings)]() { return serve_https_field(settings); });
  if (!ran) log::error(kLog, "[startup] failed to build HTTPS runtime: {}", ran.error());
}

void run_http_listener() { run_http_listener(HttpRestSettings{}, http::default_worker_count()); }
void run_https_listener() { run_https_listener(HttpsFieldSettings{}, http::default_worker_count()); }

}  // namespace kivo::startup
