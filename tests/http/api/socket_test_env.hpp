// Fixtures of the socket route tests: a device (a real WebSocket client over TCP or TLS on an
// I/O thread of its own) that keeps every frame it receives, control frames and the close
// included, and a stand-in hub on a free loopback port that keeps every frame each of its
// connections receives and sends what a test tells it to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace kivo::http::api::testing {

namespace sock {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One frame as the receiving side saw it. A close frame's data is "<code> <reason>", "" when
// it carried neither; `end` marks the end of the connection (the reading side's error).
struct Frame {
  enum Kind { text, binary, ping, pong, close, end };
  Kind kind;
  std::string data;
  friend bool operator==(const Frame&, const Frame&) = default;
};

inline std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none && reason.reason.empty()) return "";
  return fmt::format("{} {}", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
}

inline std::string describe(const Frame& f) {
  static constexpr const char* kNames[] = {"text", "binary", "ping", "pong", "close", "end"};
  return fmt::format("{}({})", kNames[f.kind], f.data.size() > 200 ? f.data.substr(0, 200) + "..." : f.data);
}

inline void PrintTo(const Frame& f, std::ostream* os) { *os << describe(f); }

// Frames arriving from another thread, handed out in order with a time limit.
class Inbox {
 public:
  void put(Frame frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    arrived_.notify_all();
  }
  std::optional<Frame> next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }
  // The next frame that is not a control frame (pings, pongs) nor `skip`.
  std::optional<Frame> next_data(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = next(left);
      if (!frame) return std::nullopt;
      if (frame->kind != Frame::ping && frame->kind != Frame::pong) return frame;
    }
  }
  // Everything that arrives until nothing more comes for `quiet`.
  std::vector<Frame> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Frame> got;
    while (auto frame = next(quiet)) got.push_back(std::move(*frame));
    return got;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Frame> frames_;
};

// Reads frames of `ws` into `inbox` until the connection ends; runs on the stream's executor.
template <class Ws>
asio::awaitable<void> read_into(Ws& ws, Inbox& inbox) {
  ws.control_callback([&ws, &inbox](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) inbox.put({Frame::ping, std::string(payload)});
    if (kind == websocket::frame_type::pong) inbox.put({Frame::pong, std::string(payload)});
    if (kind == websocket::frame_type::close) inbox.put({Frame::close, close_text(ws.reason())});
  });
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      inbox.put({Frame::end, ec.message()});
      co_return;
    }
    inbox.put({ws.got_text() ? Frame::text : Frame::binary, beast::buffers_to_string(buffer.data())});
  }
}

// A device: connects, upgrades `path` and reads everything from then on. Over TLS the
// server's certificate is not checked (the tests make their own).
class Device {
 public:
  struct Options {
    bool tls = false;
    bool read = true;
  };

  Device(std::uint16_t port, const std::string& path) : Device(port, path, Options{}) {}
  Device(std::uint16_t port, const std::string& path, Options options) : options_(options) {
    beast::error_code ec;
    tcp::socket& socket = lowest();
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec && options_.tls) tls_ws_->next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (!ec) {
      if (options_.tls) {
        tls_ws_->handshake(response_, fmt::format("127.0.0.1:{}", port), path, ec);
      } else {
        ws_->handshake(response_, fmt::format("127.0.0.1:{}", port), path, ec);
      }
    }
    error_ = ec;
    if (ec) return;
    if (options_.read) {
      if (options_.tls) {
        asio::co_spawn(io_, read_into(*tls_ws_, inbox_), asio::detached);
      } else {
        asio::co_spawn(io_, read_into(*ws_, inbox_), asio::detached);
      }
    }
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~Device() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool connected() const { return !error_; }
  const websocket::response_type& response() const { return response_; }
  Inbox& inbox() { return inbox_; }

  bool send(std::string data, bool binary = false) {
    return run([this, data = std::move(data), binary](auto& ws) -> asio::awaitable<bool> {
      beast::error_code ec;
      ws.binary(binary);
      co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  bool ping(std::string payload) {
    return run([payload = std::move(payload)](auto& ws) -> asio::awaitable<bool> {
      beast::error_code ec;
      co_await ws.async_ping(websocket::ping_data(payload.c_str()), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  bool pong(std::string payload) {
    return run([payload = std::move(payload)](auto& ws) -> asio::awaitable<bool> {
      beast::error_code ec;
      co_await ws.async_pong(websocket::ping_data(payload.c_str()), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  // Starts the closing handshake; the answer shows in the inbox.
  bool close(websocket::close_reason reason) {
    return run([reason](auto& ws) -> asio::awaitable<bool> {
      beast::error_code ec;
      co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  // Bytes written on the TCP connection as they stand (plain devices only).
  bool send_raw(std::string bytes) {
    std::promise<bool> done;
    asio::post(io_, [&] {
      beast::error_code ec;
      asio::write(lowest(), asio::buffer(bytes), ec);
      done.set_value(!ec);
    });
    return done.get_future().get();
  }

 private:
  tcp::socket& lowest() { return options_.tls ? beast::get_lowest_layer(*tls_ws_) : beast::get_lowest_layer(*ws_); }

  template <class Body>
  bool run(Body body) {
    std::promise<bool> done;
    auto start = [&]() -> asio::awaitable<void> {
      bool ok = false;
      if (options_.tls) {
        ok = co_await body(*tls_ws_);
      } else {
        ok = co_await body(*ws_);
      }
      done.set_value(ok);
    };
    asio::co_spawn(io_, start(), asio::detached);
    auto result = done.get_future();
    if (result.wait_for(10s) != std::future_status::ready) return false;
    return result.get();
  }

  static asio::ssl::context client_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
  }

  Options options_;
  asio::io_context io_;
  asio::ssl::context tls_context_ = client_context();
  std::unique_ptr<websocket::stream<tcp::socket>> ws_ =
      options_.tls ? nullptr : std::make_unique<websocket::stream<tcp::socket>>(io_);
  std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> tls_ws_ =
      options_.tls ? std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(io_, tls_context_) : nullptr;
  websocket::response_type response_;
  beast::error_code error_;
  Inbox inbox_;
  std::thread thread_;
};

// The stand-in hub: every connection's request target and Origin, and its frames in order.
class FakeHub {
 public:
  struct Connection {
    std::string target;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    Inbox inbox;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
  };

  FakeHub() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHub() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // The n-th connection (from 0) once it has been upgraded.
  Connection* connection(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!upgraded_.wait_for(lock, limit, [&] { return connections_.size() > n; })) return nullptr;
    return connections_[n].get();
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  bool send(Connection& c, std::string data, bool binary = false) {
    return run([&c, data = std::move(data), binary]() -> asio::awaitable<bool> {
      beast::error_code ec;
      c.ws->binary(binary);
      co_await c.ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  bool ping(Connection& c, std::string payload) {
    return run([&c, payload = std::move(payload)]() -> asio::awaitable<bool> {
      beast::error_code ec;
      co_await c.ws->async_ping(websocket::ping_data(payload.c_str()), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }
  bool close(Connection& c, websocket::close_reason reason) {
    return run([&c, reason]() -> asio::awaitable<bool> {
      beast::error_code ec;
      co_await c.ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    });
  }

 private:
  template <class Body>
  bool run(Body body) {
    std::promise<bool> done;
    auto start = [&]() -> asio::awaitable<void> { done.set_value(co_await body()); };
    asio::co_spawn(io_, start(), asio::detached);
    auto result = done.get_future();
    if (result.wait_for(10s) != std::future_status::ready) return false;
    return result.get();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto c = std::make_unique<Connection>();
    c->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::error_code ec;
    co_await beast::http::async_read(c->ws->next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    c->target = std::string(request.target());
    if (auto it = request.find(beast::http::field::origin); it != request.end()) c->origin = std::string(it->value());
    if (auto it = request.find(beast::http::field::authorization); it != request.end()) {
      c->authorization = std::string(it->value());
    }
    // A larger message limit than the proxy's, so that the proxy's own limit is what shows.
    c->ws->read_message_max(128 * 1024 * 1024);
    co_await c->ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Connection& kept = *c;
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(std::move(c));
      upgraded_.notify_all();
    }
    co_await read_into(*kept.ws, kept.inbox);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable upgraded_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread thread_;
};

// A raw WebSocket frame as a client sends it: FIN as asked, masked with a zero key (so the
// payload goes out as it stands) unless `masked` is false.
inline std::string client_frame(std::uint8_t opcode, std::uint64_t length, bool fin = true, bool masked = true,
                                std::string_view payload = {}) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  if (length < 126) {
    frame.push_back(static_cast<char>(mask_bit | length));
  } else if (length <= 0xffff) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  if (masked) frame.append(4, '\0');
  frame.append(payload);
  return frame;
}

}  // namespace sock

}  // namespace kivo::http::api::testing
