/*
 * Runs the accept loop of the mesh WebSocket hub and the periodic eviction of quiet clients. One
 * coroutine binds the loopback port, creates the socket table, and gives the sweep and each
 * connection coroutine a shared_ptr to it; these run detached on executors of their own. The
 * runtime slot is filled before the bind but the table slot only after it succeeds, so a failed
 * bind publishes no table. The sweep takes stale ids from the client registry and uses the table
 * to find their sockets.
 */
#include "mesh/hub_server.hpp"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "http/runtime.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/hub_connections.hpp"
#include "mesh/ws_listener.hpp"
#include "platform/log.hpp"

namespace kivo::mesh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTarget = "app_lib::mesh::ws";
constexpr std::chrono::seconds kSweepEvery{15};

std::string peer_text(const tcp::endpoint& peer) {
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

}  // namespace

asio::awaitable<void> serve_mesh_ws(std::uint16_t port) {
  const auto runtime = co_await asio::this_coro::executor;
  fill_mesh_runtime_slot(runtime);
  const std::string address = fmt::format("127.0.0.1:{}", port);

  tcp::acceptor acceptor(runtime);
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only while ec is clear, so the error logged is that of the first step that
  // failed. The option must be set before bind to affect it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error(kTarget, "Mesh WS: failed to bind {}: {}", address, ec.message());
    co_return;
  }
  log::info(kTarget, "Mesh WS server listening on ws://{}", address);

  auto table = std::make_shared<MeshHubConnections>();
  fill_mesh_connections_slot(table);
  asio::co_spawn(asio::make_strand(runtime), sweep_stale_clients(table), asio::detached);

  for (;;) {
    // as_tuple delivers a failed accept as a value instead of an exception, so one failure does
    // not end the loop. The new socket belongs to the executor chosen by place_connection, not to
    // the acceptor's.
    auto [accepted, socket] =
        co_await acceptor.async_accept(http::place_connection(runtime).connection, asio::as_tuple(asio::use_awaitable));
    if (accepted) {
      log::warn(kTarget, "Mesh WS: accept error: {}", accepted.message());
      continue;
    }
    // Read before the move below: argument evaluation order is unspecified, so get_executor inside
    // the call could meet a moved-from socket.
    auto connection = socket.get_executor();
    asio::co_spawn(connection, run_mesh_ws_connection(std::move(socket), table), asio::detached);
  }
}

asio::awaitable<void> run_mesh_ws_connection(tcp::socket socket, std::shared_ptr<MeshHubConnections> table) {
  boost::system::error_code ec;
  // A peer may already be gone, which makes this call fail; with ec it does not throw, and the
  // connection goes on as "unknown".
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  const std::string text = ec ? std::string("unknown") : peer_text(peer);
  auto ended = co_await handle_mesh_ws_connection(boost::beast::tcp_stream(std::move(socket)), text, std::move(table));
  if (!ended) log::debug(kTarget, "Mesh WS: connection ended: {}", ended.error());
}

asio::awaitable<void> sweep_stale_clients(std::shared_ptr<MeshHubConnections> table) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSweepEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::vector<std::string> stale = evict_stale_clients();
    if (stale.empty()) continue;
    // Taken out under the table's write lock, closed after it is released, each close on its
    // own: a dead peer holds up neither the table nor the other closes.
    for (SinkPtr& sink : table->take(stale)) {
      asio::co_spawn(sink->executor(), sink->send_close(), asio::detached);
    }
  }
}

}  // namespace kivo::mesh
