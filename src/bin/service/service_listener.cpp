/*
 * Announces the address, then binds and serves it in a coroutine on a runtime of its own, and
 * turns the outcome into an exit code. The announcement comes first, so a failed bind shows up as
 * a second line after it. Failures inside the coroutine travel out through exit_code, while a
 * failure of the runtime itself aborts the process.
 */
#include "bin/service/service_listener.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "bin/service/service_port.hpp"
#include "http/runtime.hpp"
#include "platform/os_error.hpp"

namespace kivo::service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The operating system's own text for its errors, as every other error of the system shows
// them; the library's text for the rest.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

}  // namespace

Result<tcp::acceptor> bind_service_address(const asio::any_io_executor& executor, std::string_view address) {
  auto endpoints = resolve_bind_address(address);
  if (!endpoints) return fail(std::move(endpoints.error()));
  // Kept only when there is no endpoint to try, since each failed bind overwrites it.
  std::string last_error = "could not resolve to any address";
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto bound = http::bind_listener(executor, endpoint);
    if (bound) return std::move(*bound);
    last_error = error_text(bound.error());
  }
  return fail(std::move(last_error));
}

int run_service_listener(const ServiceIdentity& identity, const std::string& port_text, http::Handler handler,
                         http::ServerOptions options, unsigned workers, const LineSink& lines) {
  const std::string address = bind_address(port_text);
  lines(fmt::format("{}Ready on {}", identity.tag, address));
  int exit_code = 0;
  const unsigned threads = workers == 0 ? http::default_worker_count() : workers;
  // The coroutine works on this function's locals and parameters by reference, across its
  // suspensions too. They stay alive because this call returns only when the listener has ended.
  Status ran = http::run_on_own_runtime(threads, [&]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto acceptor = bind_service_address(executor, address);
    if (!acceptor) {
      lines(fmt::format("{}FATAL: Cannot bind {}: {} \u2014 is another instance already running on port {}?",
                        identity.tag, address, acceptor.error(), port_text));
      // The coroutine returns no value, so the failure has to leave through this variable before
      // co_return.
      exit_code = 1;
      co_return;
    }
    // Moves the handler out of the captured parameter, so the coroutine can serve only once.
    auto serving = http::serve(std::move(*acceptor), std::move(handler), options);
    auto ended = co_await std::move(serving);
    if (!ended) {
      lines(fmt::format("{}FATAL: Server error: {}", identity.tag, error_text(ended.error())));
      exit_code = 1;
    }
  });
  if (!ran) {
    // Nothing can be served without a runtime; this is no failure a starter could act on.
    lines(fmt::format("{}Failed building the Runtime: {}", identity.tag, ran.error()));
    std::abort();
  }
  return exit_code;
}

}  // namespace kivo::service
