/*
 * Carries the port setting from the environment to a list of endpoints. service_port_text and
 * bind_address pass the text on unchecked; resolve_bind_address splits the address again and is
 * the one place where the port is parsed.
 */
#include "bin/service/service_port.hpp"

#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/env.hpp"

namespace kivo::service {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string service_port_text(const ServiceIdentity& identity) {
  const platform::EnvVar port = platform::read_env(identity.port_variable);
  if (!port.present || !port.valid_utf8) return std::string(identity.default_port);
  return port.value;
}

std::string bind_address(std::string_view port_text) { return "127.0.0.1:" + std::string(port_text); }

namespace {

// Decimal digits only: an empty text must not stand for port 0, which the system would
// replace by a port of its own choice.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // cannot overflow 32 bits, however long the text. "65536" fails at its last digit, where 6553
    // * 10 + 6 passes the limit, while "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<std::vector<tcp::endpoint>> resolve_bind_address(std::string_view address) {
  // Splitting at the last colon leaves an IPv6 host its own colons: "::1:8000" gives the host
  // "::1" and port 8000.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const auto port = parse_port(address.substr(colon + 1));
  if (!port) return fail("invalid port value");
  const std::string host(address.substr(0, colon));

  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup.
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, *port);
    return endpoints;
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // A synchronous lookup that blocks the calling thread, so the io_context needs no run. Addresses
  // made by bind_address hold a literal host and return before this point.
  const auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) return fail("could not resolve to any address");
  return endpoints;
}

}  // namespace kivo::service
