#include "commands/patient_status.hpp"

#include <fmt/format.h>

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

bool opted_in(const json::Object& document) {
  for (std::string_view key : {"publicOptIn", "public_opt_in"}) {
    const json::Value* flag = document.find(key);
    if (flag && flag->as_bool() == true) return true;
  }
  return false;
}

std::string text_or_empty(const json::Object& document, std::string_view key) {
  const json::Value* value = document.find(key);
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

Result<json::Value> update_patient_status(std::string_view patient_id, std::string_view status) {
  if (!is_valid_patient_id(patient_id)) return fail("Invalid patient ID");
  if (!is_patient_status(status)) return fail(status_refusal());
  const fs::path path = patient_file_path(patient_id);
  auto lock = storage::lock_store_file(path);
  if (!patient_file_exists(path)) return fail("Patient not found");
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  auto document = patient_document_object(std::move(*stored), path);
  if (!document) return fail(std::move(document.error()));
  document->set("status", std::string(status));
  if (auto written = storage::write_json_secure(path, json::Value(std::move(*document))); !written) {
    return fail(std::move(written.error()));
  }
  return json::Value(json::Object::from_members({{"id", std::string(patient_id)}, {"status", std::string(status)}}));
}

json::Value public_patient_lookup(const std::optional<std::string>& name) {
  const std::string query = name.value_or(std::string());
  json::Array found;
  if (code_point_count(trim_white_space(query)) < 2) return json::Value(std::move(found));
  const std::string wanted = to_lower_full(query);
  for (const fs::path& file : list_patient_files()) {
    auto stored = read_listed_patient(file);
    const json::Object* document = stored ? stored->as_object() : nullptr;
    if (document == nullptr || !opted_in(*document)) continue;
    const std::string patient_name = text_or_empty(*document, "name");
    if (to_lower_full(patient_name).find(wanted) == std::string::npos) continue;
    found.push_back(json::Object::from_members({{"name", patient_name},
                                                {"roomNumber", text_or_empty(*document, "roomNumber")},
                                                {"ward", text_or_empty(*document, "wardId")}}));
    if (found.size() >= kPublicLookupLimit) break;
  }
  return json::Value(std::move(found));
}

}  // namespace kivo::commands
