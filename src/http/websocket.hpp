// A WebSocket connection handed to its route after the upgrade, the same for plain and TLS
// listeners. Beast's rule holds: at most one read and one write outstanding at a time, both
// from the connection's executor, and besides them at most one ping or pong. Idle links are
// pinged; a peer silent past the idle limit is dropped (the pending read then fails). The
// limits of websocket_limits.hpp apply: a message or frame over them fails the read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>

#include "platform/result.hpp"

namespace kivo::http {

class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WebSocket() = default;

  virtual const boost::asio::ip::tcp::endpoint& peer() const = 0;
  // The connection's strand; tasks that touch the socket run here.
  virtual boost::asio::any_io_executor executor() = 0;

  // The next whole message; boost::beast::websocket::error::closed once the peer has closed.
  virtual boost::asio::awaitable<Result<Message, boost::system::error_code>> read() = 0;
  virtual boost::asio::awaitable<Result<void, boost::system::error_code>> write(std::string data, bool binary) = 0;
  virtual boost::asio::awaitable<Result<void, boost::system::error_code>> close(
      boost::beast::websocket::close_reason reason) = 0;
  // Ends the connection at once, without a close frame: what was written goes out, a pending
  // read or write fails, and nothing more can be read or written. From the connection's
  // executor.
  virtual void drop() = 0;
  // Replaces the idle limit for the rest of the connection; none: no limit at all. The limit
  // counts from the last read, so a route that stops reading but goes on writing needs none,
  // or it is dropped at the limit however busy its writes are. From the connection's executor.
  virtual void set_idle_limit(std::optional<std::chrono::milliseconds> limit) = 0;
  // Lowers the largest message this socket takes in (all its frames together) for the rest of
  // the connection. A frame whose header announces more fails the read before its payload is
  // read, and the connection is closed with 1009 (message too big). From the connection's
  // executor.
  virtual void set_message_limit(std::size_t bytes) = 0;

  enum class Control { ping, pong, close };
  // Called on the connection's executor for each control frame the peer sends while a read is
  // pending. The layer answers a ping with a pong and a close with a close by itself (the read
  // then ends with websocket::error::closed). The observer must not call into the socket; it
  // may post work that does. Replaces an earlier observer; an empty one removes it.
  virtual void observe_control(std::function<void(Control, std::string_view payload)> observer) = 0;
  // A ping or a pong carrying `payload` (cut to the 125 bytes a control frame holds).
  virtual boost::asio::awaitable<Result<void, boost::system::error_code>> ping(std::string payload) = 0;
  virtual boost::asio::awaitable<Result<void, boost::system::error_code>> pong(std::string payload) = 0;
};

}  // namespace kivo::http
