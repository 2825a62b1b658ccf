// The registry of the field devices connected to the hub: who they are (name and role as
// they last registered), since when, and when they were last heard from. In memory only: it
// starts empty at every launch.
//
// One process-wide map behind one blocking mutex, held only for in-memory work; readers get
// copies. Any thread, including the hub's tasks: no call here ever waits for anything else
// while it holds the lock, so the hub may call in while holding its own table lock.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record_decl.hpp"

namespace kivo::mesh {

struct MeshClient {
  std::string client_id;  // the hub connection id, also the registry key
  std::string name;
  std::string role;
  std::string connected_at;  // registry time text of the last registration
  std::string last_seen;     // registry time text of the last registration or refresh
  bool is_leader = false;    // never set: the conductor is the only leader
  friend bool operator==(const MeshClient&, const MeshClient&) = default;
};

// (Re)registers the id, first removing every other entry whose name matches the new one by
// name_key, with one info line each: "Evicting duplicate client '<name>' (<old id>), replaced
// by <id>". A second registration of an id resets its connected_at.
void register_mesh_client(std::string_view client_id, std::string_view name, std::string_view role);

// Moves last_seen of a registered id to now; an unknown id stays unknown.
void touch_mesh_client(std::string_view client_id);

void remove_mesh_client(std::string_view client_id);

// Removes every entry whose last_seen text sorts (as bytes) before now - 30 s written as
// registry time text, logging "Evicted stale client: <id>" for each; returns their ids.
std::vector<std::string> evict_stale_clients();

// Copies of every entry, in the map's (arbitrary) order.
std::vector<MeshClient> mesh_clients();

}  // namespace kivo::mesh

namespace kivo::records {

template <>
struct Record<mesh::MeshClient> {
  static constexpr std::string_view name = "MeshClient";
  static constexpr auto fields = std::tuple{
      required("client_id", &mesh::MeshClient::client_id),
      required("name", &mesh::MeshClient::name),
      required("role", &mesh::MeshClient::role),
      required("connected_at", &mesh::MeshClient::connected_at),
      required("last_seen", &mesh::MeshClient::last_seen),
      required("is_leader", &mesh::MeshClient::is_leader),
  };
};

}  // namespace kivo::records
