// The shared activity log: <data>/_activity.json, a sealed JSON array of entries, oldest
// first, bounded to the newest kActivityLogCap. An entry is an object with who, action,
// target, timestamp (local RFC 3339) and any detail members the caller adds.
//
// Appends are read-change-write sequences under the file's store lock, so appends from any
// number of threads at once each land exactly once. The inventory commands that list or clear
// the log take the same lock (lock_store_file(activity_log_path())) around their own use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "json/json_value.hpp"

namespace kivo::storage {

inline constexpr std::size_t kActivityLogCap = 1000;

std::filesystem::path activity_log_path();

// Appends one entry; detail members are merged in and replace generated members of the same
// name. Never fails the caller: a log it cannot understand (unreadable, not an array) is left
// untouched with an error record, and a failed write leaves the previous log and is reported
// once at warning level in the program log.
void append_activity(std::string_view who, std::string_view action, std::string_view target,
                     const std::optional<json::Object>& details = std::nullopt);

}  // namespace kivo::storage
