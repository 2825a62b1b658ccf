/*
 * Accepts TCP connections, counts them against limits in all and per address, and runs each one as
 * a coroutine on the executor chosen for it. On a TLS listener the handshake comes first; then the
 * opening bytes decide whether the HTTP/1 or the HTTP/2 session takes the stream over, together
 * with the bytes already read. The handler and options live in one shared immutable object that
 * each connection holds, so connections can outlast the accept loop. The rest serves those
 * sessions: calling the handler, collecting a streamed body, closing a stream and budgeting body
 * memory.
 */
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/answers.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/session_common.hpp"
#include "http/sessions.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/log.hpp"
#include "platform/peer_closed.hpp"

namespace kivo::http {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// The 24 bytes an HTTP/2 client sends before anything else.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Upper bound on draining a plain connection, whatever limit the caller passes.
constexpr std::chrono::milliseconds kLingerLimit{2'000};

// The comparison is exact, so the caller must have lowered the name already; "Connection" would
// not match.
bool is_connection_field(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

// This reply does not come through the router, so the security headers are set here.
Reply body_budget_refusal() {
  Reply reply = plain_text_response(503, kBodyBudgetSpent);
  set_security_headers(reply.response);
  return reply;
}

// The answer latches: once the peer is seen gone, the socket is not probed again. The lock keeps
// the probe from overlapping end().
bool SocketPresence::gone() const {
  const std::lock_guard lock(mutex_);
  if (!gone_) gone_ = socket_ < 0 || platform::peer_has_closed(socket_);
  return gone_;
}

// After this the descriptor is no longer probed, and gone() answers true. That matters because the
// system may give a closed descriptor's number to another connection.
void SocketPresence::end() {
  const std::lock_guard lock(mutex_);
  socket_ = -1;
}

// Turns whatever the handler throws, while making its coroutine or while running it, into an empty
// 500, so the session has a reply to send either way.
asio::awaitable<Reply> call_handler(const Shared& shared, Request request) {
  try {
    auto answering = shared.handler(std::move(request));
    Reply reply = co_await std::move(answering);
    co_return reply;
  } catch (const std::exception& e) {
    log::error(kTarget, "HTTP handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "HTTP handler failed");
  }
  Reply failed;
  failed.response.result(beast::http::status::internal_server_error);
  co_return failed;
}

namespace {

// Lets a streaming producer write into a string instead of a connection. It answers true to every
// piece, so the producer is never told to stop, and it keeps only a reference: the string must
// outlive it.
class CollectingWriter final : public BodyWriter {
 public:
  explicit CollectingWriter(std::string& body) : body_(body) {}
  asio::awaitable<bool> write(std::string_view piece) override {
    body_.append(piece);
    co_return true;
  }

 private:
  std::string& body_;
};

}  // namespace

// Runs the reply's producer to its end and leaves the result as an ordinary body, replacing what
// the body held. A producer's exception is logged here and does not reach the caller.
asio::awaitable<void> collect_stream(Reply& reply) {
  BodyProducer producer = std::move(reply.stream);
  // A moved-from object is not sure to be empty, so the stream is cleared explicitly; the reply
  // then counts as one without a stream.
  reply.stream = nullptr;
  std::string& body = reply.response.body();
  body.clear();
  CollectingWriter writer(body);
  try {
    auto producing = producer(writer);
    co_await std::move(producing);
  } catch (const std::exception& e) {
    log::error(kTarget, "HTTP body producer failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "HTTP body producer failed");
  }
}

// Closes the sending side first, then reads and drops input until the peer closes or time runs
// out. Closing with unread input pending can make TCP send a reset, which may destroy the end of
// an answer the peer has not read yet.
asio::awaitable<void> close_stream(PlainStream& stream, std::chrono::milliseconds limit) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once before the loop, so it bounds the whole drain and a peer that keeps sending cannot
  // prolong it. A limit of 5 s becomes 2 s; one of 500 ms stays.
  stream.expires_after(std::min<std::chrono::milliseconds>(limit, kLingerLimit));
  std::array<char, 16384> dropped;
  for (;;) {
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_error) break;
  }
  stream.socket().close(ec);
}

// The TLS shutdown sends the closing alert and waits for the peer's, all within the caller's full
// limit. The socket is closed whether or not that succeeds.
asio::awaitable<void> close_stream(TlsStream& stream, std::chrono::milliseconds limit) {
  beast::get_lowest_layer(stream).expires_after(limit);
  auto [ec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().close(ignored);
}

template <typename Stream>
asio::awaitable<void> serve_connection(Stream stream, tcp::endpoint peer, asio::any_io_executor handlers,
                                       std::shared_ptr<const Shared> shared) {
  // The first bytes tell the two protocols apart: an HTTP/1.x request line never begins
  // with the HTTP/2 preface, so reading stops at the first byte that differs from it.
  beast::flat_buffer buffer;
  bool is_http2 = false;
  for (;;) {
    const auto seen = buffer.data();
    const std::string_view got(static_cast<const char*>(seen.data()), seen.size());
    const std::size_t common = std::min(got.size(), kPreface.size());
    // Compares only what has arrived. "GET" differs at its first byte and "POST" at its second, so
    // both leave at once; an empty buffer compares equal and reads on.
    if (got.compare(0, common, kPreface.substr(0, common)) != 0) break;
    if (got.size() >= kPreface.size()) {
      is_http2 = true;
      break;
    }
    // Renewed before each read, so it limits the wait for the next bytes and not the whole
    // detection.
    beast::get_lowest_layer(stream).expires_after(shared->options.idle_limit);
    // Asks for no more than the rest of the preface: with 10 bytes in, at most 14 more. What was
    // read stays in the buffer, since the session must see the stream from its first byte.
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kPreface.size() - got.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    // A timeout or a closed connection ends here without an answer, as no protocol is known yet.
    if (ec) co_return;
    buffer.commit(n);
  }
  // From here on each session keeps its own time limits.
  beast::get_lowest_layer(stream).expires_never();
  if (is_http2) {
    co_await run_http2_session(std::move(stream), std::move(buffer), std::move(peer), std::move(handlers),
                               std::move(shared));
  } else {
    // Only the HTTP/2 session receives the separate handler executor; this one gets none.
    co_await run_http1_session(std::move(stream), std::move(buffer), std::move(peer), std::move(shared));
  }
}

// The template is defined in this source file, so other sources can link only to the stream types
// instantiated here.
template asio::awaitable<void> serve_connection<PlainStream>(PlainStream, tcp::endpoint, asio::any_io_executor,
                                                             std::shared_ptr<const Shared>);
template asio::awaitable<void> serve_connection<TlsStream>(TlsStream, tcp::endpoint, asio::any_io_executor,
                                                           std::shared_ptr<const Shared>);

namespace {

// The coroutine holds its own share of the TLS context, which keeps it alive while the connection
// runs. The connection's slot is already taken by now, so unfinished handshakes count against the
// limits.
asio::awaitable<void> serve_tls_connection(tcp::socket socket, tcp::endpoint peer, asio::any_io_executor handlers,
                                           std::shared_ptr<asio::ssl::context> tls,
                                           std::shared_ptr<const Shared> shared) {
  TlsStream stream(PlainStream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(shared->options.tls_handshake_limit);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log::debug(kTarget, "TLS handshake with {} failed: {}", peer.address().to_string(), ec.message());
    co_return;
  }
  auto serving = serve_connection(std::move(stream), std::move(peer), std::move(handlers), std::move(shared));
  co_await std::move(serving);
}

// Errors after which accepting goes on: the connection went away before it was taken, or
// the process ran out of descriptors for a moment.
bool is_passing(const boost::system::error_code& ec) {
  // Any other error, such as the abort that closing the acceptor causes, ends the accept loop.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

// The connections a listener serves at once, in all and per remote address. Any thread.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  ConnectionCount(std::size_t total, std::size_t per_peer) : total_limit_(total), peer_limit_(per_peer) {}

  // Ends the connection's count when dropped.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionCount> count, asio::ip::address address)
        : count_(std::move(count)), address_(std::move(address)) {}
    // Moving empties the source's pointer, so only the final holder gives the count back.
    Slot(Slot&&) noexcept = default;
    // A plain member-wise assignment would overwrite a live slot without giving its count back.
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) count_->leave(address_);
    }

   private:
    std::shared_ptr<ConnectionCount> count_;
    asio::ip::address address_;
  };

  // A slot, or none when the listener or the address already has all it may.
  std::optional<Slot> enter(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    // Inserts a zero entry for a new address; the refusal branch must remove it again, or refused
    // addresses would pile up in the map.
    std::size_t& mine = by_peer_[address];
    if (total_ >= total_limit_ || mine >= peer_limit_) {
      // Copied because erasing the entry below leaves `mine` dangling.
      const std::size_t open = total_;
      const std::size_t from_peer = mine;
      if (mine == 0) by_peer_.erase(address);
      refused(address, open, from_peer);
      return std::nullopt;
    }
    ++mine;
    ++total_;
    // Needs this object to be owned by a shared_ptr; the slot then keeps the count alive for
    // connections that outlast the listener.
    return Slot(shared_from_this(), address);
  }

 private:
  void leave(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    --total_;
    const auto it = by_peer_.find(address);
    // Dropping the entry at zero keeps the map to addresses with open connections.
    if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
  }

  // One line per burst of refusals, however many connections it closes.
  void refused(const asio::ip::address& address, std::size_t open, std::size_t from_peer) {
    // Called with the mutex held. The first refusal is logged at once with a count of 1; if 40
    // more follow within 10 s they are only counted, and the next one after that gap logs 41.
    const auto now = std::chrono::steady_clock::now();
    ++refused_since_line_;
    if (logged_once_ && now - last_line_ < kBurstGap) return;
    log::warn(kTarget, "connections refused: {} open ({} from {}), {} refused since the last such line", open,
              from_peer, address.to_string(), refused_since_line_);
    logged_once_ = true;
    last_line_ = now;
    refused_since_line_ = 0;
  }

  static constexpr std::chrono::seconds kBurstGap{10};
  const std::size_t total_limit_;
  const std::size_t peer_limit_;
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> by_peer_;
  bool logged_once_ = false;
  std::chrono::steady_clock::time_point last_line_;
  std::size_t refused_since_line_ = 0;
};

// The slot lives in the coroutine frame, so the count is given back when the work ends, throws, or
// is destroyed unfinished with its event loop.
template <typename Work>
asio::awaitable<void> holding([[maybe_unused]] ConnectionCount::Slot slot, Work work) {
  co_await std::move(work);
}

// Returns only with an error that is not passing. `options` is a reference, so the caller must
// keep it alive until the loop ends.
template <typename Start>
asio::awaitable<Result<void, boost::system::error_code>> accept_loop(tcp::acceptor acceptor, Start start,
                                                                     const ServerOptions& options) {
  const asio::any_io_executor listener = acceptor.get_executor();
  asio::steady_timer pause(listener);
  // Every connection holds a descriptor: one listener keeps at most a quarter of them.
  const std::size_t total = std::min(options.max_connections, std::max<std::size_t>(platform::descriptor_limit() / 4, 1));
  const auto count = std::make_shared<ConnectionCount>(total, options.max_connections_per_peer);
  for (;;) {
    // Chosen before accepting because the new socket is created on this executor.
    ConnectionPlace place = place_connection(listener);
    auto [ec, socket] = co_await acceptor.async_accept(place.connection, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!is_passing(ec)) co_return tl::unexpected(ec);
      log::debug(kTarget, "accept failed: {}", ec.message());
      // Without the pause, a lack of descriptors would fail again immediately and the loop would
      // spin.
      pause.expires_after(std::chrono::milliseconds(100));
      auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)waited;
      continue;
    }
    boost::system::error_code peer_error;
    tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;  // already gone
    auto slot = count->enter(peer.address());
    // Over the limit the socket is closed without any answer, before a coroutine is spent on it.
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Answers leave as soon as they are written: with Nagle's rule on, the tail of an answer
    // longer than one segment waits for the client's delayed acknowledgement (about 40 ms).
    boost::system::error_code no_delay_error;
    socket.set_option(tcp::no_delay(true), no_delay_error);
    // Taken before the socket is moved into `start` below.
    auto connection = socket.get_executor();
    asio::co_spawn(connection,
                   holding(std::move(*slot), start(std::move(socket), std::move(peer), std::move(place.handlers))),
                   asio::detached);
  }
}

}  // namespace
}  // namespace detail

namespace asio = boost::asio;
using asio::ip::tcp;

// Reserves the bytes in full or not at all; any thread may call it. Relaxed order is enough, as
// the counter guards no other data.
bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing `bytes` first keeps the subtraction from wrapping, and no sum can overflow. With a
    // limit of 100 and 70 used, 30 fits (70 > 70 is false) and 40 is refused (70 > 60).
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::shared_ptr<BodyBudget> process_body_budget() {
  // 256 MiB, created once on first use and shared by every caller in the process.
  static const auto budget = std::make_shared<BodyBudget>(std::size_t{256} << 20);
  return budget;
}

// Each step runs only if the ones before it succeeded, so the error returned is the first one.
// Address reuse must be set before bind to have an effect.
Result<tcp::acceptor, boost::system::error_code> bind_listener(const asio::any_io_executor& executor,
                                                               const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec);
  return acceptor;
}

asio::awaitable<Result<void, boost::system::error_code>> serve(tcp::acceptor acceptor, Handler handler,
                                                               ServerOptions options) {
  // One object for all connections; each holds a share, so it lives until the last of them ends.
  auto shared = std::make_shared<const detail::Shared>(detail::Shared{std::move(handler), options});
  // The lambda only makes the coroutine and passes `shared` by value, so a running connection does
  // not depend on the lambda's captures.
  auto start = [shared](tcp::socket socket, tcp::endpoint peer, asio::any_io_executor handlers) {
    return detail::serve_connection(detail::PlainStream(std::move(socket)), std::move(peer), std::move(handlers),
                                    shared);
  };
  // The options reference points into `shared`, which this frame holds until the loop has ended.
  auto accepting = detail::accept_loop(std::move(acceptor), std::move(start), shared->options);
  auto ended = co_await std::move(accepting);
  co_return ended;
}

asio::awaitable<Result<void, boost::system::error_code>> serve_tls(tcp::acceptor acceptor,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   Handler handler, ServerOptions options) {
  auto shared = std::make_shared<const detail::Shared>(detail::Shared{std::move(handler), options});
  // As in serve(), but each connection also takes a share of the TLS context.
  auto start = [shared, tls](tcp::socket socket, tcp::endpoint peer, asio::any_io_executor handlers) {
    return detail::serve_tls_connection(std::move(socket), std::move(peer), std::move(handlers), tls, shared);
  };
  auto accepting = detail::accept_loop(std::move(acceptor), std::move(start), shared->options);
  auto ended = co_await std::move(accepting);
  co_return ended;
}

}  // namespace kivo::http
