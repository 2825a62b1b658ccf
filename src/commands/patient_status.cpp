/*
 * Changes one field of a stored patient and answers name queries from the index. The change
 * rewrites the whole document: check the arguments, lock, test existence, read, set the field,
 * write, then tell the index. The query opens no file itself; it measures and lowercases the text
 * and hands it on.
 */
#include "commands/patient_status.hpp"

#include <fmt/format.h>

#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "storage/record_store.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

using text::code_point_count;
using text::to_lower_full;
using text::trim_white_space;

// "Status must be one of: [\"active\", \"stable\", ...]"
std::string status_refusal() {
  std::string list;
  for (std::string_view status : kPatientStatuses) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", status);
  }
  return fmt::format("Status must be one of: [{}]", list);
}

}  // namespace

Result<json::Value> update_patient_status(std::string_view patient_id, std::string_view status) {
  if (!is_valid_patient_id(patient_id)) return fail("Invalid patient ID");
  // Both arguments are refused before the lock is taken, so a bad call touches no file.
  if (!is_patient_status(status)) return fail(status_refusal());
  const fs::path path = patient_file_path(patient_id);
  auto lock = storage::lock_store_file(path);
  if (!patient_file_exists(path)) return fail("Patient not found");
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  auto document = patient_document_object(std::move(*stored), path);
  if (!document) return fail(std::move(document.error()));
  document->set("status", std::string(status));
  json::Value updated(std::move(*document));
  if (auto written = storage::write_json_secure(path, updated); !written) return fail(std::move(written.error()));
  // Told only after a successful write and still under the lock, so the index hears of changes to
  // this file in the order they were written.
  note_patient_written(path, updated);
  return json::Value(json::Object::from_members({{"id", std::string(patient_id)}, {"status", std::string(status)}}));
}

json::Value public_patient_lookup(const std::optional<std::string>& name) {
  const std::string query = name.value_or(std::string());
  json::Array found;
  // A missing name became an empty query and ends here too; " a " trims to one code point and
  // gives the same empty array.
  if (code_point_count(trim_white_space(query)) < 2) return json::Value(std::move(found));
  return indexed_public_lookup(to_lower_full(query), kPublicLookupLimit);
}

}  // namespace kivo::commands
