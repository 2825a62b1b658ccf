// The WebSocket interface over Beast's websocket::stream, for either kind of connection, with
// the limits of websocket_limits.hpp. Internal to the server layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/websocket.hpp"
#include "http/websocket_limits.hpp"

namespace kivo::http::detail {

// Wraps one connection in Beast's websocket stream, with the frame-limit layer between the two,
// and turns each Beast completion into a Result instead of an exception. It performs no handshake
// itself, so one has to be completed through the exposed stream before messages can flow. Incoming
// frames pass the frame limit first, then gather in one buffer that successive reads share, and
// leave as an owned string. That shared buffer and the stream's message-type setting are why reads
// must not overlap each other, nor writes each other.
template <typename Stream>
class WebSocketStream final : public WebSocket {
 public:
  WebSocketStream(Stream stream, boost::asio::ip::tcp::endpoint peer, std::chrono::milliseconds idle_limit)
      : ws_(std::move(stream)), peer_(std::move(peer)) {
    // The TCP layer's own timer is switched off because the websocket stream runs its own
    // timeouts; with both active, the lower one could end a healthy connection.
    boost::beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeouts.idle_timeout = idle_limit;
    // Beast pings after half the idle limit without traffic: with 60 s, a ping goes out after 30 s
    // of silence, and the connection fails if the other half passes silently too.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    apply_websocket_limits(ws_);
  }

  boost::beast::websocket::stream<FrameLimitStream<Stream>>& stream() { return ws_; }

  const boost::asio::ip::tcp::endpoint& peer() const override { return peer_; }
  boost::asio::any_io_executor executor() override { return ws_.get_executor(); }

  boost::asio::awaitable<Result<Message, boost::system::error_code>> read() override {
    read_buffer_.clear();
    const boost::system::error_code ec = co_await read_websocket_message(ws_, read_buffer_);
    Message message;
    // The bytes are copied out before the buffer is released below, which happens after a failed
    // read too, so a partial message is never kept.
    if (!ec) message = Message{boost::beast::buffers_to_string(read_buffer_.data()), ws_.got_binary()};
    release_large_buffer(read_buffer_);
    if (ec) co_return tl::unexpected(ec);
    co_return message;
  }

  boost::asio::awaitable<Result<void, boost::system::error_code>> write(std::string data, bool binary) override {
    // The type is stream state that applies to the next message started, so it is set right before
    // the write. `data` lives in the coroutine frame, which keeps the buffer valid until
    // completion.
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

  void drop() override {
    boost::system::error_code ignored;
    // Closes the TCP socket beneath any TLS layer, which cancels pending operations; an error,
    // such as from an already closed socket, changes nothing for the caller.
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void set_idle_limit(std::optional<std::chrono::milliseconds> limit) override {
    boost::beast::websocket::stream_base::timeout timeouts;
    // Starts from the current options so that the handshake timeout survives the change.
    ws_.get_option(timeouts);
    timeouts.idle_timeout = limit ? std::chrono::duration_cast<decltype(timeouts.idle_timeout)>(*limit)
                                  : boost::beast::websocket::stream_base::none();
    timeouts.keep_alive_pings = limit.has_value();
    ws_.set_option(timeouts);
  }

  void set_message_limit(std::size_t bytes) override { ws_.read_message_max(bytes); }

  void observe_control(std::function<void(Control, std::string_view)> observer) override {
    namespace websocket = boost::beast::websocket;
    // An empty function must not be wrapped, since calling it would throw on the next control
    // frame.
    if (!observer) {
      ws_.control_callback();
      return;
    }
    ws_.control_callback([observer = std::move(observer)](websocket::frame_type kind, boost::beast::string_view payload) {
      const Control control = kind == websocket::frame_type::ping   ? Control::ping
                              : kind == websocket::frame_type::pong ? Control::pong
                                                                    : Control::close;
      observer(control, std::string_view(payload.data(), payload.size()));
    });
  }

  boost::asio::awaitable<Result<void, boost::system::error_code>> ping(std::string payload) override {
    const boost::beast::websocket::ping_data data = control_payload(payload);
    auto [ec] = co_await ws_.async_ping(data, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return tl::unexpected(ec);
    co_return Result<void, boost::system::error_code>{};
  }

  boost::asio::awaitable<Result<void, boost::system::error_code>> pong(std::string payload) override {
    const boost::beast::websocket::ping_data data = control_payload(payload);
    auto [ec] = co_await ws_.async_pong(data, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return tl::unexpected(ec);
    co_return Result<void, boost::system::error_code>{};
  }

 private:
  static boost::beast::websocket::ping_data control_payload(std::string_view payload) {
    boost::beast::websocket::ping_data data;
    // Assigning more than the fixed capacity would throw, so a 200-byte payload is cut to its
    // first 125 bytes.
    const std::size_t size = std::min(payload.size(), data.max_size());
    data.assign(payload.data(), size);
    return data;
  }

  boost::beast::websocket::stream<FrameLimitStream<Stream>> ws_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::beast::flat_buffer read_buffer_;
};

}  // namespace kivo::http::detail
