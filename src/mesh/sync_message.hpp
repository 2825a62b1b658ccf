// The "sync" snapshot a device receives when its hub connection opens, as the compact JSON text
// of its one frame:
// {"clients":<registry entries>,"patients":[<every readable patient file, as stored>],
//  "timestamp":<Unix seconds>,"type":"sync"}.
// The patients' texts come from sync_patients.hpp, which reads only the files that changed
// since the last connection; the frame is given as its parts, the records' texts shared with
// that cache, so a connection costs no copy of the records. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "mesh/hub_connections.hpp"

namespace kivo::mesh {

struct SyncFrame {
  TextParts parts;  // in order, they are the frame's bytes
  std::size_t size = 0;

  // The frame as one text.
  std::string text() const;
};

SyncFrame build_mesh_sync_message();

}  // namespace kivo::mesh
