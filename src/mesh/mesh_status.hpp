// What the desktop window and the HTTP routes read about the mesh: the registry's counts and
// records and the chat history, in the objects the front end expects. None of them fails.
// Any thread.
#pragma once

#include <vector>

#include "json/json_value.hpp"
#include "mesh/client_registry.hpp"

namespace kivo::mesh {

// {"conductor":"local","connected":<entries>,"local_ip":local_lan_ip(),"port":7777}; the
// port is the fixed number devices are told, not a listener of this program.
json::Value mesh_status();

// {"is_local_leader":true,"leader_id":null}: this conductor is always the leader.
json::Value mesh_leader_info();

// {"chat":<the whole stored chat, or [] when it is absent or unreadable or not an array>,
//  "clients":[<MeshClient objects, keys sorted>],"conductor":"local"}
json::Value mesh_snapshot();

// {"active_calls":0,"connected_clients":<entries>}: calls run device to device, unseen here.
json::Value active_video_calls();

}  // namespace kivo::mesh
