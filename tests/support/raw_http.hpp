// One HTTP/1.1 request written byte for byte as given (no client library that might tidy its
// fields), and the status of the answer: for the checks that depend on exactly what went over
// the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace kivo::testing {

// The status code of the answer's status line; 0 when none arrived (within 60 s).
inline unsigned raw_http_status(std::uint16_t port, std::string_view request) {
  namespace asio = boost::asio;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::beast::error_code ec;
  stream.socket().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  asio::write(stream.socket(), asio::buffer(request.data(), request.size()), ec);
  if (ec) return 0;
  std::string received;
  while (received.find("\r\n") == std::string::npos) {
    char chunk[1024];
    std::size_t n = 0;
    stream.expires_after(std::chrono::seconds(60));
    stream.async_read_some(asio::buffer(chunk), [&](boost::beast::error_code e, std::size_t got) {
      ec = e;
      n = got;
    });
    io.restart();
    io.run();
    received.append(chunk, n);
    if (ec) break;
  }
  // "HTTP/1.1 401 Unauthorized"
  if (received.size() < 12 || !received.starts_with("HTTP/1.")) return 0;
  return static_cast<unsigned>(std::stoul(received.substr(9, 3)));
}

// A request head with `authorization` as the whole value of its Authorization field.
inline std::string raw_request(std::string_view method, std::string_view target, std::string_view authorization,
                               std::string_view extra_fields = {}) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Authorization: " + std::string(authorization) + "\r\n";
  request += std::string(extra_fields);
  request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return request;
}

}  // namespace kivo::testing
