// The "sync" snapshot a device receives when its hub connection opens:
// {"clients":<registry entries>,"patients":[<every readable patient file, as stored>],
//  "timestamp":<Unix seconds>,"type":"sync"}. Reads every patient file, so its cost grows
// with the ward; nothing is cached between connections. Any thread.
#pragma once

#include "json/json_value.hpp"

namespace kivo::mesh {

json::Value build_mesh_sync_message();

}  // namespace kivo::mesh
