/*
 * Maps a patient id to its paths, lists the patient files and reads them in bulk. Listing filters
 * the directory entries by name and drops links; the paths then go one by one to the sealed-file
 * reader, where a failed read is logged and left out, or counted. No state is kept here, so each
 * call looks at the disk again. Locking around a read-change-write is left to the caller.
 */
#include "commands/patient_store.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

// A path whose status cannot be had counts as no link, which is what lets a missing attachment
// folder pass check_attachment_folders.
bool is_link(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && status->is_link;
}

}  // namespace

bool is_patient_file_name(std::string_view name) {
  // The shortest name that passes is "PAT-.json": 4 bytes of prefix and 5 of suffix make 9.
  return name.size() >= 9 && name.starts_with("PAT-") && name.ends_with(".json") && text::is_valid_utf8(name);
}

fs::path patient_file_path(std::string_view valid_id) {
  return storage::data_dir() / fmt::format("{}.json", valid_id);
}

// Not the plain opposite of is_link: when the status cannot be had, both answer false.
bool patient_file_exists(const fs::path& path) {
  auto status = platform::link_status(path);
  return status && !status->is_link;
}

fs::path patient_attachments_dir(std::string_view valid_id) {
  return storage::data_dir() / "attachments" / std::string(valid_id);
}

Status check_attachment_folders(std::string_view valid_id) {
  const fs::path root = storage::data_dir() / "attachments";
  // The parent comes first, because a link there would already redirect the lookup of the
  // patient's own folder.
  for (const fs::path& folder : {root, root / std::string(valid_id)}) {
    if (is_link(folder)) return fail(fmt::format("refusing to follow the symbolic link {}", folder.string()));
  }
  return {};
}

std::vector<fs::path> list_patient_files() {
  const fs::path data = storage::data_dir();
  std::vector<fs::path> files;
  auto entries = platform::list_directory(data);
  if (!entries) return files;
  for (const auto& entry : *entries) {
    if (!is_patient_file_name(entry.name)) continue;
    fs::path path = data / entry.name;
    if (is_link(path)) continue;
    files.push_back(std::move(path));
  }
  return files;
}

std::optional<json::Value> read_listed_patient(const fs::path& file) {
  auto document = storage::read_json_secure(file);
  if (document) return std::move(*document);
  log::warn("app_lib::patients", "Skipping patient file {}: {}", file.string(), document.error());
  return std::nullopt;
}

UnreadablePatientFiles find_unreadable_patient_files() {
  UnreadablePatientFiles found;
  for (const fs::path& file : list_patient_files()) {
    auto document = storage::read_json_secure(file);
    if (document) continue;
    // The count is compared before it is raised, so the first failure alone sets the text; later
    // ones only add to the number.
    if (found.count++ == 0) found.first = fmt::format("{}: {}", file.string(), document.error());
  }
  return found;
}

std::optional<std::string> unreadable_patients_warning(const UnreadablePatientFiles& found) {
  if (found.count == 0) return std::nullopt;
  return fmt::format("{} patient {} could not be read and {} missing from the patient lists (first: {})", found.count,
                     found.count == 1 ? "file" : "files", found.count == 1 ? "is" : "are", found.first);
}

// The result can be shorter than `files`, so a document's position does not tell which file it
// came from.
std::vector<json::Value> read_patient_documents(const std::vector<fs::path>& files) {
  std::vector<json::Value> documents;
  documents.reserve(files.size());
  for (const fs::path& file : files) {
    if (auto document = read_listed_patient(file)) documents.push_back(std::move(*document));
  }
  return documents;
}

Result<json::Object> patient_document_object(json::Value document, const fs::path& path) {
  if (document.is_null()) return json::Object();
  // Moves the members out of the by-value document, so a large record is not copied on its way to
  // being changed.
  if (json::Object* object = document.as_object()) return std::move(*object);
  return fail(fmt::format("Stored patient record {} is not a JSON object", path.string()));
}

}  // namespace kivo::commands
