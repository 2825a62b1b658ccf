#include "mesh/sync_message.hpp"

#include "commands/patient_store.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/mesh_time.hpp"

namespace kivo::mesh {

json::Value build_mesh_sync_message() {
  json::Array patients = commands::read_patient_documents(commands::list_patient_files());
  const std::size_t clients = mesh_clients().size();
  return json::Value(json::Object::from_members({{"clients", clients},
                                                 {"patients", std::move(patients)},
                                                 {"timestamp", unix_seconds(platform::now())},
                                                 {"type", "sync"}}));
}

}  // namespace kivo::mesh
