// Fixtures of the route tests: a handler served on a free loopback port (plain or TLS) on a
// runtime of the test's own, answers read back whole (status, every header in order, body)
// from curl or from a raw socket, and field sessions minted in this process.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "http/http_test_env.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "http/tls_config.hpp"
#include "mesh/join_token.hpp"
#include "support/test_support.hpp"

namespace kivo::http::api::testing {

using namespace kivo::http::testing;
using kivo::testing::TempFolder;

// One answer as the client saw it. Header names as sent; `header` compares names ignoring case.
struct Answer {
  int status = 0;  // 0: no answer (the connection closed or timed out first)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
  }
};

// "HTTP/1.1 200 OK\r\nName: value\r\n...\r\n\r\nbody" (the last answer when curl followed
// an interim 100 Continue).
inline Answer parse_answer(std::string_view raw) {
  Answer answer;
  while (raw.starts_with("HTTP/1.1 100")) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return answer;
    raw.remove_prefix(end + 4);
  }
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos || !raw.starts_with("HTTP/")) return answer;
  std::string_view head = raw.substr(0, head_end);
  answer.body = std::string(raw.substr(head_end + 4));
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto space = status_line.find(' ');
  answer.status = std::stoi(std::string(status_line.substr(space + 1, 3)));
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!head.empty()) {
    const auto next = head.find("\r\n");
    const std::string_view line = head.substr(0, next);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    head = next == std::string_view::npos ? std::string_view() : head.substr(next + 2);
  }
  return answer;
}

// One request by curl (HTTP/1.1 unless the arguments say otherwise), the answer whole.
inline Answer fetch(std::vector<std::string> args) {
  args.insert(args.begin(), {"-i", "--http1.1"});
  return parse_answer(curl(std::move(args)).out);
}

// `request` written as it stands on a fresh connection; the answer read up to its declared
// length, or up to the close when it declares none. Status 0 when nothing came back within
// `limit`.
inline Answer raw_exchange(std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(request.data(), request.size()), ec);
  // A refusal may come while the rest of a long request is still unsent: read anyway.
  std::string got;
  char chunk[65536];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk, n);
    if (ec) break;
    const auto head_end = got.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    Answer head = parse_answer(got.substr(0, head_end + 4));
    const auto length = head.header("Content-Length");
    if (length && got.size() >= head_end + 4 + std::stoul(*length)) break;
  }
  return parse_answer(got);
}

// A handler served on a free loopback port for the test's lifetime, over plain HTTP, and with
// `tls_dir` (cert.pem and key.pem) over TLS on a second port, both with `options`.
class ServedHandler {
 public:
  explicit ServedHandler(http::Handler handler, const std::optional<std::filesystem::path>& tls_dir = std::nullopt,
                         http::ServerOptions options = {})
      : port_(free_loopback_port()) {
    auto acceptor = http::bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    if (!acceptor) throw std::runtime_error("bind failed: " + acceptor.error().message());
    served_.push_back(runtime_.start(http::serve(std::move(*acceptor), handler, options)));
    if (tls_dir) {
      auto tls = http::make_tls_context(kivo::testing::slurp(*tls_dir / "cert.pem"), kivo::testing::slurp(*tls_dir / "key.pem"));
      if (!tls) throw std::runtime_error("TLS: " + tls.error());
      tls_port_ = free_loopback_port();
      auto secure = http::bind_listener(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), tls_port_));
      if (!secure) throw std::runtime_error("bind failed: " + secure.error().message());
      served_.push_back(runtime_.start(http::serve_tls(std::move(*secure), std::move(*tls), handler, options)));
    }
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::string tls_url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", tls_port_, path); }

 private:
  TestRuntime runtime_;
  std::uint16_t port_;
  std::uint16_t tls_port_ = 0;
  std::vector<std::future<void>> served_;
};

// A field session credential of this process for Ana with the role, bound to the client id
// (and to the patient, for a patient session), valid for the usual 12 hours.
inline std::string session_for(std::string_view role, std::string_view client_id = "dev-7",
                               std::optional<std::string> patient_id = std::nullopt) {
  return mesh::sign_mesh_credential(records::JoinClaims{"Ana", std::string(role),
                                                        mesh::credential_now() + mesh::kSessionLifetime,
                                                        records::CredentialKind::session, std::string(client_id),
                                                        std::move(patient_id)});
}

inline std::string bearer(std::string_view credential) { return fmt::format("Authorization: Bearer {}", credential); }

}  // namespace kivo::http::api::testing
