#include "mesh/lan_address.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;

// Any address outside the local networks will do: the kernel routes it through the default
// gateway, whose interface is the one devices reach us on. Documentation range, never used.
constexpr std::string_view kOutsideAddress = "192.0.2.1";

std::mutex g_mutex;
std::string g_target;  // empty: kOutsideAddress

std::string probe_target() {
  std::lock_guard lock(g_mutex);
  return g_target.empty() ? std::string(kOutsideAddress) : g_target;
}

}  // namespace

std::string local_lan_ip() {
  const std::string fallback = "127.0.0.1";
  boost::system::error_code ec;
  const auto remote = asio::ip::make_address_v4(probe_target(), ec);
  if (ec) return fallback;
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return fallback;
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.connect(asio::ip::udp::endpoint(remote, 80), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (ec) return fallback;
  return local.address().to_string();
}

ScopedLanProbeTarget::ScopedLanProbeTarget(std::string address) {
  std::lock_guard lock(g_mutex);
  previous_ = std::exchange(g_target, std::move(address));
}

ScopedLanProbeTarget::~ScopedLanProbeTarget() {
  std::lock_guard lock(g_mutex);
  g_target = std::move(previous_);
}

}  // namespace kivo::mesh
