/*
 * Keeps ward layouts as one list in a single store file and answers reads, saves and deletions
 * from it. Each public operation takes that file's store lock and loads through load_wards_locked,
 * which sorts the outcome into three states: wards read, file absent (migrated on the spot), or
 * file unusable (refused untouched). Changes are made to the loaded list and the whole list is
 * written back before the lock goes. Deletion then runs a second phase, over the patient files one
 * by one, with the ward lock already released.
 */
#include "commands/logistics/wards.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patient_validation.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

using records::WardConfig;

constexpr std::string_view kTarget = "app_lib::wards";
constexpr std::string_view kFirstWardId = "ward-1";

// What the store holds: the wards, or why an existing file cannot be used. A missing file is
// neither: `missing` is set and the wards are empty.
struct StoredWards {
  // At most one of `missing` and `unavailable` is set by read_stored_wards, and `wards` is filled
  // only when neither is. Callers test `unavailable` before they use the wards, since an empty
  // list alone is also a valid store.
  bool missing = false;
  std::vector<WardConfig> wards;
  std::optional<std::string> unavailable;
};

// Only a file that is really absent may be migrated over.
StoredWards read_stored_wards(const std::filesystem::path& path) {
  StoredWards stored;
  // The result has two layers: an error means the file is there but unusable, an empty optional
  // means there is no file, and a value is the list. Folding the first two together would let the
  // migration overwrite a damaged store.
  auto wards = read_store_list(path, "ward layouts", &records::ward_configs_from_value);
  if (!wards) {
    stored.unavailable = std::move(wards.error());
  } else if (!*wards) {
    stored.missing = true;
  } else {
    stored.wards = std::move(**wards);
  }
  return stored;
}

// The one ward of the migration: the older store's ward renamed "ward-1", or the default.
WardConfig migrated_ward() {
  const auto path = legacy_ward_config_path();
  // No older store is the normal case for a new installation, so it is not logged; an older file
  // that does not read or parse is logged and also ends in the default ward.
  if (!platform::path_exists(path)) return default_ward_config();
  auto value = storage::read_json_secure(path);
  if (!value) {
    log::error(kTarget, "Ignoring the older ward store: {}", value.error());
    return default_ward_config();
  }
  auto ward = records::ward_config_from_value(*value);
  if (!ward) {
    log::error(kTarget, "Ignoring the older ward store: {} is not a ward layout: {}", path.string(), ward.error());
    return default_ward_config();
  }
  // The older id is replaced whatever it was, because calls without an id look for "ward-1" and
  // would otherwise miss the migrated ward.
  ward->id = std::string(kFirstWardId);
  return std::move(*ward);
}

// Keeps the order of the vector. An empty vector becomes an empty array, so deleting the last ward
// leaves a store that exists and is not migrated again.
json::Value wards_value(const std::vector<WardConfig>& wards) {
  json::Array list;
  list.reserve(wards.size());
  for (const WardConfig& ward : wards) list.push_back(records::ward_config_to_value(ward));
  return json::Value(std::move(list));
}

std::string unavailable_text(std::string_view reason) { return fmt::format("Ward store is unavailable: {}", reason); }

// The wards as list_wards answers them, with the store's lock held by the caller: a missing
// store is migrated (the write's failure only logged), an unusable one is left alone and
// reported in `unavailable` beside the migration's ward, for the caller to log or refuse.
StoredWards load_wards_locked() {
  const auto path = wards_store_path();
  StoredWards stored = read_stored_wards(path);
  // After a successful write the file exists and later loads skip this branch. If the write fails,
  // the caller still gets the ward and the next load tries the migration again.
  if (stored.missing) {
    stored.wards = {migrated_ward()};
    if (auto written = storage::write_json_secure(path, wards_value(stored.wards)); !written) {
      log::warn(kTarget, "Ward migration not written: {}", written.error());
    }
  }
  return stored;
}

// Clears the ward of one patient of the deleted ward, under that patient file's own lock.
// True when the patient was rewritten.
bool relocate_patient(const std::filesystem::path& file, std::string_view ward_id) {
  // Held until the function returns, so the read, the write and the note to the patient index form
  // one step for other holders of this lock.
  auto lock = storage::lock_store_file(file);
  auto stored = read_listed_patient(file);
  if (!stored) return false;
  auto document = patient_document_object(std::move(*stored), file);
  if (!document) {
    log::warn(kTarget, "Skipping patient file {}: {}", file.string(), document.error());
    return false;
  }
  const json::Value* ward = document->find("wardId");
  const json::Value* status = document->find("status");
  // A missing or non-text `wardId` reads as empty, and a missing or non-text status as "active".
  // Both views point into the document, so they must not be used once the set calls below have
  // changed it.
  const std::string_view patient_ward = ward && ward->as_string() ? std::string_view(*ward->as_string()) : "";
  const std::string_view patient_status =
      status && status->as_string() ? std::string_view(*status->as_string()) : "active";
  // Tested on the record as read under the lock, not on an earlier listing: a patient moved to
  // another ward in the meantime is left alone, and one who has left keeps the old ward id.
  if (patient_ward != ward_id || has_left_ward(patient_status)) return false;
  document->set("wardId", json::Value(""));
  document->set("roomNumber", json::Value(""));
  json::Value updated(std::move(*document));
  if (auto written = storage::write_json_secure(file, updated); !written) {
    log::warn(kTarget, "Patient {} kept deleted ward {}: {}", file.string(), ward_id, written.error());
    return false;
  }
  // Reached only after the write succeeded, with the same value that was written, so a failed
  // write does not change the index.
  note_patient_written(file, updated);
  return true;
}

}  // namespace

std::filesystem::path wards_store_path() { return storage::data_dir() / "_wards.json"; }
std::filesystem::path legacy_ward_config_path() { return storage::data_dir() / "_ward_config.json"; }

WardConfig default_ward_config() {
  WardConfig ward{std::string(kFirstWardId), "Ward Alpha", 4, {}};
  // The width of two pads with a zero: room 7 gives "R07" and room 20 gives "R20".
  for (int room = 1; room <= 20; ++room) ward.rooms.push_back(fmt::format("R{:02}", room));
  return ward;
}

WardConfig new_ward_config(std::string_view id) {
  WardConfig ward = default_ward_config();
  ward.id = std::string(id);
  // The id goes into the name whole, so "ward-3" is named "New Ward ward-3".
  ward.name = fmt::format("New Ward {}", id);
  return ward;
}

Result<std::vector<WardConfig>> list_wards() {
  // Reading needs the lock too, because loading an absent store writes the migrated one.
  auto lock = storage::lock_store_file(wards_store_path());
  StoredWards stored = load_wards_locked();
  if (stored.unavailable) {
    std::string text = unavailable_text(*stored.unavailable);
    log::error(kTarget, "{}", text);
    return fail(std::move(text));
  }
  return std::move(stored.wards);
}

Result<WardConfig> get_ward_config(const std::optional<std::string>& id) {
  // Only an absent id falls back to "ward-1"; an empty string is a given id and is searched for as
  // it stands.
  const std::string wanted = id.value_or(std::string(kFirstWardId));
  auto wards = list_wards();
  if (!wards) return tl::unexpected(std::move(wards.error()));
  for (WardConfig& ward : *wards) {
    if (ward.id == wanted) return std::move(ward);
  }
  return new_ward_config(wanted);
}

Result<WardConfig> save_ward_config(WardConfig config, const std::optional<std::string>& id) {
  // The id argument wins over any id inside `config`, so the ward that is searched for, stored and
  // returned carries the same one.
  config.id = id.value_or(std::string(kFirstWardId));
  const auto path = wards_store_path();
  auto lock = storage::lock_store_file(path);
  StoredWards stored = load_wards_locked();
  if (stored.unavailable) return fail(unavailable_text(*stored.unavailable));
  bool replaced = false;
  // Stops at the first match, the same ward get_ward_config would answer; a later ward with the
  // same id stays as it is.
  for (WardConfig& ward : stored.wards) {
    if (ward.id == config.id) {
      ward = config;
      replaced = true;
      break;
    }
  }
  // On an absent store the list already holds the migrated ward here: saving "ward-2" writes
  // "ward-1" and "ward-2", while saving "ward-1" replaces the migrated one.
  if (!replaced) stored.wards.push_back(config);
  if (auto written = storage::write_json_secure(path, wards_value(stored.wards)); !written) {
    return fail(std::move(written.error()));
  }
  return config;
}

Result<json::Value> delete_ward(std::string_view id) {
  {
    const auto path = wards_store_path();
    auto lock = storage::lock_store_file(path);
    StoredWards stored = load_wards_locked();
    if (stored.unavailable) return fail(unavailable_text(*stored.unavailable));
    const auto removed = std::erase_if(stored.wards, [&](const WardConfig& ward) { return ward.id == id; });
    // Returns before any write or patient work, so an unknown id changes no patient.
    if (removed == 0) return fail("Ward not found");
    if (auto written = storage::write_json_secure(path, wards_value(stored.wards)); !written) {
      return fail(std::move(written.error()));
    }
  }
  // The ward is already gone from the store at this point. A patient that cannot be rewritten does
  // not fail the call; it is only left out of the count.
  std::uint64_t relocated = 0;
  for (const std::filesystem::path& file : list_patient_files()) {
    if (relocate_patient(file, id)) ++relocated;
  }
  return json::Value(json::Object::from_members(
      {{"deleted", std::string(id)}, {"patientsRelocated", relocated}, {"status", "ok"}}));
}

}  // namespace kivo::commands
