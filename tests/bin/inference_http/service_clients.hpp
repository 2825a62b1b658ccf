// The clients the service tests talk to a language-model service with: one HTTP request on
// a connection of its own, a raw HTTP/1.1 exchange, and a WebSocket client of /inference/ws;
// and the service token they carry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kivo::inference::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kBearer = "Bearer " + kToken;

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// One request on a connection of its own; the body read whole (chunked or not).
inline Answer send(std::uint16_t port, bhttp::verb method, std::string target, std::optional<std::string> authorization,
                   std::optional<std::string> content_type = std::nullopt, std::string body = {},
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::chrono::seconds limit = 60s) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(limit);
  bhttp::request<bhttp::string_body> request{method, target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  if (authorization) request.set(bhttp::field::authorization, *authorization);
  if (content_type) request.set(bhttp::field::content_type, *content_type);
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = std::move(body);
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 << 20);
  bhttp::read(stream, buffer, parser);
  const auto& response = parser.get();
  return Answer{response.result_int(), std::string(response[bhttp::field::content_type]), response.body()};
}

inline Answer post_json(std::uint16_t port, std::string target, std::string body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return send(port, bhttp::verb::post, std::move(target), kBearer, "application/json", std::move(body), headers);
}

// A raw HTTP/1.1 exchange: writes `request`, reads until the server closes or `until` has
// arrived (at most 60 s).
inline std::string raw_exchange(std::uint16_t port, std::string_view request, std::string_view until = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(stream.socket(), asio::buffer(request.data(), request.size()));
  std::string received;
  for (;;) {
    char chunk[4096];
    beast::error_code ec;
    std::size_t n = 0;
    stream.expires_after(60s);
    stream.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    io.restart();
    io.run();
    received.append(chunk, n);
    if (ec || (!until.empty() && received.find(until) != std::string::npos)) break;
  }
  return received;
}

// A WebSocket client of /inference/ws.
class SocketClient {
 public:
  explicit SocketClient(std::uint16_t port, std::optional<std::string> authorization = kBearer) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().expires_after(60s);
    if (authorization) {
      ws_.set_option(websocket::stream_base::decorator(
          [value = *authorization](websocket::request_type& request) { request.set(bhttp::field::authorization, value); }));
    }
    ws_.handshake("127.0.0.1", "/inference/ws");
  }
  void send(std::string_view text) { ws_.write(asio::buffer(text.data(), text.size())); }
  // The next text frame; none when the connection ended (`ended` tells how).
  std::optional<std::string> next() {
    beast::flat_buffer buffer;
    ws_.read(buffer, ended);
    if (ended) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // Every frame until the connection ends.
  std::vector<std::string> rest() {
    std::vector<std::string> frames;
    while (auto frame = next()) frames.push_back(std::move(*frame));
    return frames;
  }
  beast::tcp_stream& tcp() { return ws_.next_layer(); }

  beast::error_code ended;

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace kivo::inference::test
