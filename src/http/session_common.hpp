// Pieces both session kinds share. Internal to the server layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/message.hpp"
#include "http/server.hpp"

namespace kivo::http::detail {

inline constexpr std::string_view kTarget = "app_lib::http";

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Shared {
  Handler handler;
  ServerOptions options;
};

// The largest header block of a request: HTTP/1.1 bytes, or an HTTP/2 header list counted as
// HTTP/2 peers count it (name, value and 32 per field).
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// A body's share of the listener's BodyBudget, given back when it is dropped.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(BodyHold&& other) noexcept
      : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}
  BodyHold& operator=(BodyHold&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~BodyHold() { release(); }

  // Holds at least `bytes`; false when the budget cannot give them (what is held stays).
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_ || !budget_) return true;
    // Short bodies need no bookkeeping of their own beyond the first step.
    const std::size_t want = std::max(bytes, held_ + kStep);
    if (!budget_->take(want - held_)) {
      if (bytes == want || !budget_->take(bytes - held_)) return false;
      held_ = bytes;
      return true;
    }
    held_ = want;
    return true;
  }
  void release() {
    if (budget_ && held_ > 0) budget_->give_back(held_);
    held_ = 0;
  }

 private:
  static constexpr std::size_t kStep = 64 * 1024;
  std::shared_ptr<BodyBudget> budget_;
  std::size_t held_ = 0;
};

// When a body begun at `start` must be in: the idle limit's allowance plus its length (the
// declared one, or what came so far when that is more) at the listener's least rate.
inline std::chrono::steady_clock::time_point body_due(const ServerOptions& options,
                                                      std::chrono::steady_clock::time_point start,
                                                      std::size_t length) {
  const std::size_t rate = std::max<std::size_t>(options.body_min_rate, 1);
  return start + options.idle_limit + std::chrono::seconds(length / rate);
}

// The presence of an HTTP/1 client while its request is at the handler. The connection reads
// nothing then, so the socket itself is asked whether the client has closed its side. Ended
// by the session once the handler has answered (or the session is gone), after which the
// socket is never touched again and the client counts as gone.
class SocketPresence final : public ClientPresence {
 public:
  explicit SocketPresence(int socket) : socket_(socket) {}
  bool gone() const override;
  void end();

 private:
  mutable std::mutex mutex_;
  int socket_;               // -1 once ended
  mutable bool gone_ = false;
};

// Ends a SocketPresence when the request's turn at the handler is over, however it ends.
struct EndPresence {
  std::shared_ptr<SocketPresence> presence;
  ~EndPresence() {
    if (presence) presence->end();
  }
};

// The presence of an HTTP/2 client: the session marks the stream's flag when the stream is
// closed before its answer went out, or when the connection ends.
class StreamPresence final : public ClientPresence {
 public:
  bool gone() const override { return gone_.load(std::memory_order_acquire); }
  void mark_gone() { gone_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> gone_{false};
};

// The answer to a body the budget cannot hold.
Reply body_budget_refusal();

// The handler's reply; an exception that escapes it becomes a bare 500 (and a log line).
boost::asio::awaitable<Reply> call_handler(const Shared& shared, Request request);

// A streamed reply made whole, for the framings that send one body of known length: runs
// the producer to its end with every piece appended to the response body, then drops it. A
// producer that throws leaves what it wrote before (and a log line).
boost::asio::awaitable<void> collect_stream(Reply& reply);

// Ends the connection: a TCP half-close, then what the client still sends is read and dropped
// until it closes (at most `limit`, and never longer than two seconds), so that an answer
// given before the whole request was read is not lost to a reset; or the TLS close_notify
// within `limit`.
boost::asio::awaitable<void> close_stream(PlainStream& stream, std::chrono::milliseconds limit);
boost::asio::awaitable<void> close_stream(TlsStream& stream, std::chrono::milliseconds limit);

// The time limit of a connection's current wait (for a request, its bytes, or an answer to go
// out), kept without a timer operation per read or write: starting a wait only moves the
// deadline. One timer per connection wakes at the deadline it last saw and either finds it
// moved (and sleeps on until the new one) or closes the socket, which ends the wait that
// outlived it with an error. Made, used and stopped on the connection's executor only; the
// socket must outlive it or stop() must come first.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket) : timer_(socket.get_executor()), socket_(socket) {}

  // The wait that starts now may last `limit`.
  void wait_at_most(Clock::duration limit) {
    due_ = Clock::now() + limit;
    if (!armed_ || due_ < timer_.expiry()) arm();
  }
  // No limit until the next wait_at_most (a handler at work).
  void unlimited() { due_ = Clock::time_point::max(); }
  // For good; the socket is no longer touched.
  void stop() {
    stopped_ = true;
    if (armed_) timer_.cancel();
  }

 private:
  void arm() {
    if (stopped_) return;
    armed_ = true;
    timer_.expires_at(due_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->woke(ec); });
  }

  void woke(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;  // re-armed earlier, or stopped
    armed_ = false;
    if (stopped_ || due_ == Clock::time_point::max()) return;
    if (Clock::now() < due_) {
      arm();
      return;
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  Clock::time_point due_ = Clock::time_point::max();
  bool armed_ = false;
  bool stopped_ = false;
};

// Runs HTTP/1.1 or HTTP/2 on an established connection, by the client's first bytes; HTTP/2
// requests run their handlers on `handlers`.
template <typename Stream>
boost::asio::awaitable<void> serve_connection(Stream stream, boost::asio::ip::tcp::endpoint peer,
                                              boost::asio::any_io_executor handlers,
                                              std::shared_ptr<const Shared> shared);

}  // namespace kivo::http::detail
