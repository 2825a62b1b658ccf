// A WebSocket connection handed to its route after the upgrade, the same for plain and TLS
// listeners. Beast's rule holds: at most one read and one write outstanding at a time, both
// from the connection's executor. Idle links are pinged; a peer silent past the idle limit is
// dropped (the pending read then fails).
#pragma once

#include <string>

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
};

}  // namespace kivo::http
