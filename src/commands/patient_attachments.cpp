/*
 * Stores, reads and deletes encrypted files that belong to a patient, and keeps the list of their
 * names in the patient's record in step. Every operation first checks the id and name, then the
 * attachment folders, before it touches the attachment itself. Upload and deletion hold the
 * patient file's store lock throughout, change the file first and then edit the record through
 * rewrite_record, which also updates the patient index. Reading takes no patient lock and does not
 * look at the record.
 */
#include "commands/patient_attachments.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "platform/files.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

constexpr std::string_view kInvalid = "Invalid patient ID or attachment filename";
constexpr std::string_view kNotFound = "Patient not found";

// Both values become parts of paths, so each public function calls this before it builds one.
bool valid_call(std::string_view patient_id, std::string_view filename) {
  return is_valid_patient_id(patient_id) && is_safe_attachment_name(filename);
}

std::string with_prefix(std::string_view prefix, std::string_view text) { return fmt::format("{}{}", prefix, text); }

// Reads the stored record, lets `change` edit its object and writes it back. The caller holds
// the patient file's lock.
template <class Change>
Status rewrite_record(const fs::path& path, Change change) {
  // Reads the record afresh under the caller's lock, so entries added by earlier holders are kept.
  // Each failure before the write returns with the stored record unchanged.
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  auto document = patient_document_object(std::move(*stored), path);
  if (!document) return fail(std::move(document.error()));
  // The callback edits the object in place and cannot refuse: whatever it leaves, even an
  // unchanged record, is written back.
  change(*document);
  json::Value updated(std::move(*document));
  if (auto written = storage::write_json_secure(path, updated); !written) return written;
  // Told only after a successful write and while the caller still holds the patient file's lock,
  // as the index requires of its write paths.
  note_patient_written(path, updated);
  return {};
}

}  // namespace

Result<json::Value> upload_attachment(std::string_view patient_id, std::string_view filename,
                                      const std::vector<std::uint8_t>& data) {
  // Views the vector's memory as characters without copying it. The view lasts only for the call,
  // which the caller's vector outlives.
  return upload_attachment_bytes(patient_id, filename,
                                 std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<json::Value> upload_attachment_bytes(std::string_view patient_id, std::string_view filename,
                                            std::string_view bytes) {
  constexpr std::string_view kWriteFailed = "Failed to write encrypted attachment: ";
  if (!valid_call(patient_id, filename)) return fail(std::string(kInvalid));
  const fs::path record_path = patient_file_path(patient_id);
  // Taken before the existence test, so the patient file cannot be removed by another holder of
  // this lock between the test and the rewrite of the record.
  auto lock = storage::lock_store_file(record_path);
  if (!patient_file_exists(record_path)) return fail(std::string(kNotFound));

  // Checked before the folders are made: making them through a link would create a folder
  // outside the data directory.
  if (auto folders = check_attachment_folders(patient_id); !folders) return fail(with_prefix(kWriteFailed, folders.error()));
  const fs::path folder = patient_attachments_dir(patient_id);
  (void)platform::make_directories(folder);  // a failure shows in the write below
  // The file goes first, so a failed write returns before its name is listed.
  if (auto written = storage::write_encrypted_file(folder / std::string(filename), bytes); !written) {
    return fail(with_prefix(kWriteFailed, written.error()));
  }

  auto listed = rewrite_record(record_path, [&](json::Object& record) {
    json::Value* names = record.find("attachmentNames");
    // A missing `attachmentNames`, or one that is not an array, is replaced by a list with just
    // this name. With ["a.pdf"] stored, uploading "a.pdf" again adds nothing, while "b.pdf" gives
    // ["a.pdf", "b.pdf"].
    if (json::Array* list = names ? names->as_array() : nullptr) {
      const json::Value name(filename);
      if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
    } else {
      record.set("attachmentNames", json::Array{json::Value(filename)});
    }
  });
  if (!listed) return fail(std::move(listed.error()));
  return json::Value(json::Object::from_members({{"filename", std::string(filename)}, {"patientId", std::string(patient_id)}}));
}

Result<std::vector<std::uint8_t>> get_attachment(std::string_view patient_id, std::string_view filename) {
  constexpr std::string_view kReadFailed = "Failed to read encrypted attachment: ";
  if (!valid_call(patient_id, filename)) return fail(std::string(kInvalid));
  if (auto folders = check_attachment_folders(patient_id); !folders) return fail(with_prefix(kReadFailed, folders.error()));
  const fs::path file = patient_attachments_dir(patient_id) / std::string(filename);
  // Asks about the entry itself, so a link can be told from a plain file. The refusal must come
  // before the read, because reading a legacy plain file rewrites it sealed.
  auto status = platform::link_status(file);
  if (!status) return fail("File not found");
  if (status->is_link) return fail(fmt::format("{}refusing to follow the symbolic link {}", kReadFailed, file.string()));
  auto plain = storage::read_bytes_secure(file);
  if (!plain) return fail(with_prefix(kReadFailed, plain.error()));
  // Copies the decrypted text into a byte vector, the form in which upload_attachment takes its
  // data.
  return std::vector<std::uint8_t>(plain->begin(), plain->end());
}

Result<json::Value> delete_attachment(std::string_view patient_id, std::string_view filename) {
  constexpr std::string_view kDeleteFailed = "Failed to delete: ";
  if (!valid_call(patient_id, filename)) return fail(std::string(kInvalid));
  const fs::path record_path = patient_file_path(patient_id);
  auto lock = storage::lock_store_file(record_path);
  // Unlike get_attachment, deletion needs the patient file, since the name has to be taken out of
  // its record.
  if (!patient_file_exists(record_path)) return fail(std::string(kNotFound));
  if (auto folders = check_attachment_folders(patient_id); !folders) return fail(with_prefix(kDeleteFailed, folders.error()));

  const fs::path file = patient_attachments_dir(patient_id) / std::string(filename);
  {
    // Under the file's own lock, so a read that is sealing a legacy file cannot put it back.
    // A link here is removed as itself; what it points to is never touched.
    auto file_lock = storage::lock_store_file(file);
    // A file that is already gone is not an error: the call goes on to unlist the name, which is
    // how repeating a deletion clears an entry left by a failed rewrite.
    if (platform::link_status(file)) {
      if (auto removed = platform::remove_path(file); !removed) return fail(with_prefix(kDeleteFailed, removed.error().text()));
    }
  }

  auto unlisted = rewrite_record(record_path, [&](json::Object& record) {
    json::Value* names = record.find("attachmentNames");
    if (json::Array* list = names ? names->as_array() : nullptr) {
      const json::Value name(filename);
      // Removes every copy of the name and keeps the order of the rest: deleting "a" from ["a",
      // "b", "a"] leaves ["b"]. A record without a list is not given one.
      list->erase(std::remove(list->begin(), list->end(), name), list->end());
    }
  });
  if (!unlisted) return fail(std::move(unlisted.error()));
  return json::Value(json::Object::from_members({{"deleted", std::string(filename)}, {"patientId", std::string(patient_id)}}));
}

}  // namespace kivo::commands
