// How changes reach the devices.
//
// broadcast_mesh_event is the one entry for the rest of the program (chat, notices, tasks,
// inventory): any thread, never blocks and never waits for delivery. It first reports the
// event to the outgoing tap (runtime::tap_mesh_broadcast), so kivo-probe and tests see every
// broadcast with or without a hub, then, when the hub is listening, pushes it onto the hub's
// queue: a push under a lock held only for pushes and swaps, plus one post to the hub's
// runtime when the task that drains the queue is asleep. Never the socket table's lock.
// Events reach each device in the order of the calls that pushed them. Before the hub has
// bound (or after its bind failed) the hand-over is skipped without a log line.
//
// The delivery operations run on the hub's runtime, called on a strand.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "json/json_value.hpp"

namespace kivo::mesh {

class MeshHubConnections;

void broadcast_mesh_event(json::Value event);

// Sends the compact text to every connection but `exclude`, all at once, and waits for every
// send. Connections whose send failed are then dropped from the table and the registry (no
// "client_left" goes out for them).
boost::asio::awaitable<void> broadcast_to_mesh_clients(std::optional<std::string> exclude,
                                                       std::shared_ptr<MeshHubConnections> table, json::Value event);

// Delivers to one connection: `target_id` when not empty, else the first registered device
// whose name matches `target_name` (name_key). Dropped without a word when both are empty,
// nothing matches, the id has no connection or the send fails.
boost::asio::awaitable<void> send_to_mesh_client(std::shared_ptr<MeshHubConnections> table, std::string target_id,
                                                 std::string target_name, json::Value message);

// The two slots that connect synchronous code to the hub. Each keeps the first value put in
// it. serve_mesh_ws fills them; broadcast_mesh_event reads them.
void fill_mesh_runtime_slot(boost::asio::any_io_executor runtime);
void fill_mesh_connections_slot(std::shared_ptr<MeshHubConnections> table);

// Test seam: empties both slots for its lifetime and again at its end, so each test can run
// a hub of its own on a runtime of its own.
class ScopedMeshHubSlots {
 public:
  ScopedMeshHubSlots();
  ~ScopedMeshHubSlots();
  ScopedMeshHubSlots(const ScopedMeshHubSlots&) = delete;
  ScopedMeshHubSlots& operator=(const ScopedMeshHubSlots&) = delete;
};

}  // namespace kivo::mesh
