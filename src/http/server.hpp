// The server layer of every listener: binds, accepts, and runs one session per connection as
// a task of its own on the listener's runtime. A connection speaks HTTP/1.1 (keep-alive, the
// WebSocket upgrade handed to its route) or HTTP/2, told apart by the client's connection
// preface, on plain TCP and on TLS alike (a TLS client learns of HTTP/2 through ALPN "h2").
// Every request carries the connection's remote address. Errors of one connection end that
// connection only and are not logged at all but at debug level.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.hpp"
#include "platform/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kivo::http {

// Bytes of request bodies held at once by every listener that shares it: each body takes its
// share while it is received and gives it back once its handler has answered. Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  // False, taking nothing, when `bytes` more would pass the budget.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The process's own budget (256 MiB), the default of every listener.
std::shared_ptr<BodyBudget> process_body_budget();

// The answer to a request whose body does not fit the budget: 503 in plain text, and the
// connection closes.
inline constexpr std::string_view kBodyBudgetSpent =
    "The server is receiving too many request bodies at once; try again shortly";

struct ServerOptions {
  // The largest request body kept for the handler; a longer one is flagged, not read. A
  // handler's admitter may lower it per request.
  std::size_t body_limit = 26'214'400;
  // A body must come in at this many bytes per second on average, its declared length (or
  // what came so far) counted, after the idle limit's allowance; past that the connection
  // (HTTP/2: the stream) ends.
  std::size_t body_min_rate = 8 * 1024;
  // Connections served at once, in all and from one remote address; one more is closed at
  // once. The total is also held to a quarter of the process's descriptor limit.
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_peer = 128;
  // Keep the Authorization field's bytes as sent (`Request::raw_authorization`, HTTP/1 only):
  // the model services' token check needs them, the conductor's listeners do not.
  bool raw_authorization = false;
  std::shared_ptr<BodyBudget> body_budget = process_body_budget();
  // A TLS connection that has not finished its handshake by then is dropped.
  std::chrono::milliseconds tls_handshake_limit{10'000};
  // How long a connection may stay silent: waiting for the next request, between the bytes
  // of one, or, on HTTP/2, with no request in progress.
  std::chrono::milliseconds idle_limit{60'000};
  // How long one answer may take to go out to a client that does not read.
  std::chrono::milliseconds write_limit{60'000};
  // A WebSocket peer that answers no ping within this time is dropped.
  std::chrono::milliseconds websocket_idle_limit{120'000};
};

// Opens, binds and listens on `endpoint` with SO_REUSEADDR (never SO_REUSEPORT, so a port
// that another program listens on stays refused). The error of the step that failed.
Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts until the acceptor fails for good (closed, or an error other than the passing ones
// of a full process table or an aborted connection); returns that error. Each connection runs
// where place_connection (http/runtime.hpp) puts it: on the next worker of a runtime of
// run_on_own_runtime, else on a strand of its own over the acceptor's executor.
//
// A request the HTTP/1.1 parser refuses is answered before the connection closes, with an
// empty body and the security headers: 431 for a header block over 64 KiB, 400 for any other
// malformed request line, header or body framing. A body over options.body_limit is not a
// refusal of this layer: the request goes to the handler flagged (Request::body_too_large).
// The handler's admitter sees each request's header block first; what it refuses is answered
// before the body is read. The same caps on HTTP/2 streams: a header list over 64 KiB (name,
// value and 32 per field) resets the stream.
boost::asio::awaitable<Result<void, boost::system::error_code>> serve(boost::asio::ip::tcp::acceptor acceptor,
                                                                      Handler handler, ServerOptions options = {});

// As serve, with a TLS handshake (within options.tls_handshake_limit) before HTTP.
boost::asio::awaitable<Result<void, boost::system::error_code>> serve_tls(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls, Handler handler,
    ServerOptions options = {});

}  // namespace kivo::http
