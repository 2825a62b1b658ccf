/*
 * Exports the readable stored patients as one JSON array and writes such an array back. The export
 * hands the file listing straight to the bulk reader. The restore takes each element's own `id` as
 * the file name and locks, checks, writes and indexes one patient at a time, so a refused element
 * does not stop the ones after it.
 */
#include "commands/patient_snapshot.hpp"

#include <cstdint>
#include <string>

#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

std::string_view record_id(const json::Value& element) {
  const json::Object* object = element.as_object();
  const json::Value* id = object ? object->find("id") : nullptr;
  const std::string* text = id ? id->as_string() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

json::Value patient_snapshot() { return json::Value(json::Array(read_patient_documents(list_patient_files()))); }

json::Value patient_restore(const std::vector<json::Value>& records) {
  std::uint64_t restored = 0;
  for (const json::Value& element : records) {
    const std::string_view id = record_id(element);
    if (!is_valid_patient_id(id)) continue;
    const fs::path path = patient_file_path(id);
    // Held to the end of this pass, so the readability check, the write and the index note concern
    // the same state of the file.
    auto lock = storage::lock_store_file(path);
    // A stored file that cannot be opened may be the only copy of that patient: keep it.
    if (patient_file_exists(path) && !storage::read_json_secure(path)) continue;
    if (storage::write_json_secure(path, element)) {
      note_patient_written(path, element);
      ++restored;
    }
  }
  return json::Value(json::Object::from_members(
      {{"restored", restored}, {"total", static_cast<std::uint64_t>(records.size())}}));
}

}  // namespace kivo::commands
