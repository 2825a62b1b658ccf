// The ward layouts of the site: <data>/_wards.json, a plain JSON array of wards in list order.
// An older installation kept one ward in <data>/_ward_config.json; the first read of a data
// directory without _wards.json takes that ward over as "ward-1" (or starts from the default
// ward) and writes _wards.json. _ward_config.json itself is only ever read.
//
// A _wards.json that exists but cannot be read or is not a list of wards is never replaced
// and never answered as a default ward: reads and changes fail with "Ward store is
// unavailable: <reason>" (logged as an error) and leave the file byte for byte, so a damaged
// file can still be repaired by hand rather than silently losing every ward it held.
//
// Every read-change-write of _wards.json holds that file's store lock. delete_ward releases it
// before it clears the deleted ward from the patients, each rewritten under its own patient
// file's lock, so no two store locks are ever held at once. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/ward_config.hpp"

namespace kivo::commands {

// data_dir() / "_wards.json" and data_dir() / "_ward_config.json".
std::filesystem::path wards_store_path();
std::filesystem::path legacy_ward_config_path();

// "ward-1", "Ward Alpha", 4 columns, rooms "R01" to "R20".
records::WardConfig default_ward_config();
// The default layout under `id`, named "New Ward " + id.
records::WardConfig new_ward_config(std::string_view id);

// The stored wards in stored order (an empty list included); migrates a directory without
// _wards.json; the unavailable text for a file that does not read.
Result<std::vector<records::WardConfig>> list_wards();

// The first ward with the id (absent: "ward-1"), else a new layout for it that is not stored;
// as list_wards when the store does not read.
Result<records::WardConfig> get_ward_config(const std::optional<std::string>& id);

// Stores `config` under the id (absent: "ward-1"), replacing the first ward with that id in
// its place or appending it. Returns the ward as stored.
Result<records::WardConfig> save_ward_config(records::WardConfig config, const std::optional<std::string>& id);

// Removes every ward with the id ("Ward not found" when there is none), then clears `wardId`
// and `roomNumber` of each patient of that ward who has not left it. Replies {"deleted",
// "patientsRelocated", "status": "ok"}; only patients whose rewrite landed are counted, and
// each failed rewrite is logged at warning level.
Result<json::Value> delete_ward(std::string_view id);

}  // namespace kivo::commands
