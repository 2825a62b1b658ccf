/*
 * Gathers the front end's mesh answers afresh on each call from the client registry, the LAN
 * address probe and the stored chat file, keeping no state between calls. The counts come from the
 * size of the registry listing, so they are as old as the call.
 */
#include "mesh/mesh_status.hpp"

#include "mesh/chat_store.hpp"
#include "mesh/lan_address.hpp"
#include "platform/files.hpp"
#include "records/record_write.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {

json::Value mesh_status() {
  std::string ip = local_lan_ip();  // before the registry: the socket steps may take a while
  const std::size_t connected = mesh_clients().size();
  return json::Value(json::Object::from_members(
      {{"conductor", "local"}, {"connected", connected}, {"local_ip", std::move(ip)}, {"port", 7777}}));
}

json::Value mesh_leader_info() {
  return json::Value(json::Object::from_members({{"is_local_leader", true}, {"leader_id", nullptr}}));
}

json::Value mesh_snapshot() {
  json::Array clients;
  for (const MeshClient& client : mesh_clients()) clients.push_back(records::record_to_value(client));
  // Stays an empty array unless the file exists, reads and holds an array; a stored object, for
  // example, is passed over.
  json::Value chat{json::Array{}};
  const auto path = chat_store_path();
  if (platform::file_status(path)) {
    auto stored = storage::read_json_secure(path);
    // Moved, since a long chat history would otherwise be copied whole.
    if (stored && stored->is_array()) chat = std::move(*stored);
  }
  return json::Value(json::Object::from_members(
      {{"chat", std::move(chat)}, {"clients", std::move(clients)}, {"conductor", "local"}}));
}

json::Value active_video_calls() {
  const std::size_t connected = mesh_clients().size();
  return json::Value(json::Object::from_members({{"active_calls", 0}, {"connected_clients", connected}}));
}

}  // namespace kivo::mesh
