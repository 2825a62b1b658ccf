// checksums.json in the models directory: one free-form JSON value the front end stores and
// reads back. Nothing else reads it; the download verifies against the catalogue alone.
// Any thread; no locks (two writers both replace the whole file, the last one wins).
#pragma once

#include <filesystem>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::distribution {

// Writes `checksums` pretty-printed (two spaces per level, members in key order, no final
// line break) through a temporary file in the models directory, flushed and renamed over
// checksums.json, so a reader never sees half a file. The models directory is not created.
// Result {"status":"ok"}; a failure is the operating system's text alone.
Result<json::Value> set_checksums(const json::Value& checksums);
Result<json::Value> set_checksums_in(const std::filesystem::path& models_dir, const json::Value& checksums);

// The stored value unchanged, or {"checksums":{}} when the file is absent, unreadable, not
// UTF-8 or not JSON. Never fails.
json::Value distribution_checksums();
json::Value distribution_checksums_in(const std::filesystem::path& models_dir);

}  // namespace kivo::distribution
