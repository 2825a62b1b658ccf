// A device for the hub tests: a real WebSocket client on its own I/O thread that keeps every
// text frame it receives, so a test can ask for the next one with a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo::mesh::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A port nothing listens on at the moment of asking.
inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The service token the hub fixtures write to their data directory; the device proxy's
// credential at the hub.
inline const std::string kHubTestToken(64, 't');

class HubClient {
 public:
  struct Options {
    std::optional<std::string> origin = std::nullopt;
    std::optional<std::string> authorization = "Bearer " + kHubTestToken;
    bool read = true;         // false: a peer that never reads what it is sent
    int receive_buffer = 0;  // SO_RCVBUF before connecting, 0: the system's
  };

  HubClient(std::uint16_t port, const std::string& path) : HubClient(port, path, Options{}) {}
  HubClient(std::uint16_t port, const std::string& path, Options options) : ws_(io_) {
    beast::error_code ec;
    auto& socket = ws_.next_layer();
    socket.open(tcp::v4(), ec);
    if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin = options.origin, authorization = options.authorization](websocket::request_type& request) {
            if (origin) request.set(beast::http::field::origin, *origin);
            if (authorization) request.set(beast::http::field::authorization, *authorization);
          }));
      websocket::response_type response;
      ws_.handshake(response, "127.0.0.1", path, ec);
      status_ = response.result_int();
    }
    handshake_error_ = ec;
    if (ec) return;
    local_port_ = socket.local_endpoint(ec).port();
    if (options.read) read_next();
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }

  ~HubClient() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool connected() const { return !handshake_error_; }
  // The status of the hub's answer to the upgrade (101 when connected).
  unsigned status() const { return status_; }
  std::uint16_t local_port() const { return local_port_; }

  bool send(std::string text, bool binary = false) {
    std::promise<bool> done;
    asio::post(io_, [&] {
      auto frame = std::make_shared<std::string>(std::move(text));
      ws_.binary(binary);
      ws_.async_write(asio::buffer(*frame), [&, frame](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return done.get_future().get();
  }

  bool ping(std::string payload) {
    std::promise<bool> done;
    asio::post(io_, [&] {
      ws_.async_ping(websocket::ping_data(payload), [&](beast::error_code ec) { done.set_value(!ec); });
    });
    return done.get_future().get();
  }

  void close() {
    std::promise<void> done;
    asio::post(io_, [&] { ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); }); });
    done.get_future().get();
  }

  // The next text frame, or nothing within the limit.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !inbox_.empty(); })) return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }

  // Skips what has arrived so far and waits until nothing more comes for a moment.
  void drain() {
    while (next(std::chrono::milliseconds(150))) {
    }
  }

  // Whether the hub closed the connection (a close frame or the end of the stream) in time.
  bool ended_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::optional<websocket::close_reason> close_reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  std::optional<std::string> last_pong() {
    std::lock_guard lock(mutex_);
    return pong_;
  }

 private:
  void read_next() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex_);
      pong_ = std::string(payload);
    });
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      if (ec) {
        ended_ = true;
        if (ec == websocket::error::closed) reason_ = ws_.reason();
      } else if (ws_.got_text()) {
        inbox_.push_back(beast::buffers_to_string(buffer_.data()));
      }
      buffer_.clear();
      arrived_.notify_all();
      if (!ec) asio::post(io_, [this] { read_next(); });
    });
  }

  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  beast::error_code handshake_error_;
  unsigned status_ = 0;
  std::uint16_t local_port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> inbox_;
  bool ended_ = false;
  std::optional<websocket::close_reason> reason_;
  std::optional<std::string> pong_;
};

}  // namespace kivo::mesh::testing
