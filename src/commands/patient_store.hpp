// Where patients live on disk, shared by the patient operations (patients, attachments,
// snapshot, status) and by the ward operations that rewrite patient files.
//
//   <data>/<id>.json                     one sealed patient file per patient
//   <data>/attachments/<id>/<name>       its attachments, sealed in the marked layout
//
// Every function that takes an id or a name requires one that has passed is_valid_patient_id
// or is_safe_attachment_name (patient_validation.hpp); paths are built from data_dir() the same
// way every time, so the store's per-file lock (lock_store_file) keys on the same text.
//
// A symbolic link is never taken for a patient file or an attachment folder: the data
// directory holds only what this system wrote, and following a planted link would read or
// write outside it.
//
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::commands {

namespace fs = std::filesystem;

fs::path patient_file_path(std::string_view valid_id);

// The patient exists exactly when its file's path exists and is not a symbolic link.
bool patient_file_exists(const fs::path& path);

// <data>/attachments/<id>
fs::path patient_attachments_dir(std::string_view valid_id);

// Nothing when none of <data>/attachments and <data>/attachments/<id> is a symbolic link (a
// missing folder is fine); else the text "refusing to follow the symbolic link " + its path.
Status check_attachment_folders(std::string_view valid_id);

// A name list_patient_files takes: "PAT-" ... ".json", valid UTF-8.
bool is_patient_file_name(std::string_view name);

// The entries of the data directory whose names begin "PAT-" and end ".json" (valid UTF-8,
// not symbolic links), as full paths in the order the listing yields them. A missing or
// unreadable data directory gives none; never fails.
std::vector<fs::path> list_patient_files();

// One listed patient file's document. A file that cannot be read, decrypted or parsed gives
// nothing and one warning naming the file and the reason (target "app_lib::patients"): a
// patient missing from a list without a trace is the worst failure this system can have.
std::optional<json::Value> read_listed_patient(const fs::path& file);

// The patient files that cannot be read, decrypted or parsed: how many, and the first one with
// why. The lists leave them out, so the operator must hear of them some other way.
struct UnreadablePatientFiles {
  std::uint64_t count = 0;
  std::string first;  // "<path>: <reason>", empty when count is 0
};
UnreadablePatientFiles find_unreadable_patient_files();

// The operator's text for a non-zero count: "<n> patient file(s) could not be read and are
// missing from the patient lists (first: <path>: <reason>)"; nothing for none.
std::optional<std::string> unreadable_patients_warning(const UnreadablePatientFiles& found);

// Every readable patient document, in listing order; the others are left out, each with the
// warning of read_listed_patient.
std::vector<json::Value> read_patient_documents(const std::vector<fs::path>& files);

// The stored document as an object for a read-change-write: null counts as an empty object;
// any other kind is refused with "Stored patient record " + path + " is not a JSON object".
Result<json::Object> patient_document_object(json::Value document, const fs::path& path);

}  // namespace kivo::commands
