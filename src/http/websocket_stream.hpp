// The WebSocket interface over Beast's websocket::stream, for either kind of connection.
// Internal to the server layer.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/websocket.hpp"

namespace kivo::http::detail {

template <typename Stream>
class WebSocketStream final : public WebSocket {
 public:
  WebSocketStream(Stream stream, boost::asio::ip::tcp::endpoint peer, std::chrono::milliseconds idle_limit)
      : ws_(std::move(stream)), peer_(std::move(peer)) {
    boost::beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeouts.idle_timeout = idle_limit;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
  }

  boost::beast::websocket::stream<Stream>& stream() { return ws_; }

  const boost::asio::ip::tcp::endpoint& peer() const override { return peer_; }
  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }

  boost::asio::awaitable<Result<Message, boost::system::error_code>> read() override {
    boost::beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return tl::unexpected(ec);
    co_return Message{boost::beast::buffers_to_string(buffer.data()), ws_.got_binary()};
  }

  boost::asio::awaitable<Result<void, boost::system::error_code>> write(std::string data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(data), boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) co_return tl::unexpected(ec);
    co_return Result<void, boost::system::error_code>{};
  }

  boost::asio::awaitable<Result<void, boost::system::error_code>> close(
      boost::beast::websocket::close_reason reason) override {
    auto [ec] = co_await ws_.async_close(reason, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return tl::unexpected(ec);
    co_return Result<void, boost::system::error_code>{};
  }

 private:
  boost::beast::websocket::stream<Stream> ws_;
  boost::asio::ip::tcp::endpoint peer_;
};

}  // namespace kivo::http::detail
