#include "mesh/sync_message.hpp"

#include <memory>
#include <string_view>

#include "mesh/client_registry.hpp"
#include "mesh/mesh_time.hpp"
#include "mesh/sync_patients.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"

namespace kivo::mesh {

std::string SyncFrame::text() const {
  std::string whole;
  whole.reserve(size);
  for (const auto& part : parts) whole += *part;
  return whole;
}

SyncFrame build_mesh_sync_message() {
  SyncPatients patients = read_sync_patients();
  const std::size_t clients = mesh_clients().size();
  // The envelope is written by the JSON writer with an empty array, and the records' texts go
  // in its place: the bytes are those of the whole object written at once.
  const std::string envelope = json::write_compact(json::Value(json::Object::from_members(
      {{"clients", clients}, {"patients", json::Array()}, {"timestamp", unix_seconds(platform::now())}, {"type", "sync"}})));
  constexpr std::string_view kSlot = "\"patients\":[]";
  const std::size_t close = envelope.find(kSlot) + kSlot.size() - 1;  // at the "]"
  static const auto comma = std::make_shared<const std::string>(",");

  SyncFrame frame;
  frame.parts.reserve(2 * patients.texts.size() + 2);
  frame.parts.push_back(std::make_shared<const std::string>(envelope.substr(0, close)));
  for (std::size_t i = 0; i < patients.texts.size(); ++i) {
    if (i > 0) frame.parts.push_back(comma);
    frame.parts.push_back(std::move(patients.texts[i]));
  }
  frame.parts.push_back(std::make_shared<const std::string>(envelope.substr(close)));
  frame.size = envelope.size() + patients.bytes + (patients.texts.empty() ? 0 : patients.texts.size() - 1);
  return frame;
}

}  // namespace kivo::mesh
