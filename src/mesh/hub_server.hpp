// The mesh hub: a WebSocket listener on 127.0.0.1 through which presence, call signalling,
// patient changes and every broadcast reach the devices, and the sweep that closes devices
// gone quiet. Started once by the start-up sequence with port 7779 on the runtime of the HTTP
// listener; tests start it on a runtime and a free port of their own.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kivo::mesh {

class MeshHubConnections;

// Fills the runtime slot with the calling coroutine's executor, binds 127.0.0.1:<port>,
// publishes the socket table and accepts for ever, one task per connection. A failed bind is
// logged ("Mesh WS: failed to bind <address>: <error>") and returns; the hub then stays down
// and broadcasts are dropped silently.
boost::asio::awaitable<void> serve_mesh_ws(std::uint16_t port);

// One accepted connection, where http::place_connection put it: a worker of its own or a
// strand of its own, so its handlers never overlap.
boost::asio::awaitable<void> run_mesh_ws_connection(boost::asio::ip::tcp::socket socket,
                                                    std::shared_ptr<MeshHubConnections> table);

// Every 15 seconds: drops registry entries unseen for more than 30 seconds and sends their
// sockets a close frame, after releasing the table. The closed connection announces itself.
boost::asio::awaitable<void> sweep_stale_clients(std::shared_ptr<MeshHubConnections> table);

}  // namespace kivo::mesh
