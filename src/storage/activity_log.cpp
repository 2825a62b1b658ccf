#include "storage/activity_log.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"
#include "text/local_time.hpp"

namespace kivo::storage {
namespace {

constexpr std::string_view kTarget = "app_lib::storage";

}  // namespace

std::filesystem::path activity_log_path() { return data_dir() / "_activity.json"; }

void append_activity(std::string_view who, std::string_view action, std::string_view target,
                     const std::optional<json::Object>& details) {
  const fs::path path = activity_log_path();
  auto lock = lock_store_file(path);

  json::Array entries;
  auto status = platform::file_status(path);
  // Only a log that is really absent starts empty: one whose metadata cannot be read may hold
  // a thousand entries that a one-entry log must not replace.
  if (!status && status.error().code != ENOENT) {
    log::error(kTarget, "Refusing to overwrite unreadable activity store: {}",
               fmt::format("Failed to read {}: {}", path.string(), status.error().text()));
    return;
  }
  if (status) {
    auto current = read_json_secure(path);
    if (!current) {
      log::error(kTarget, "Refusing to overwrite unreadable activity store: {}", current.error());
      return;
    }
    json::Array* array = current->as_array();
    if (array == nullptr) {
      log::error(kTarget, "Refusing to overwrite malformed activity store: expected JSON array");
      return;
    }
    entries = std::move(*array);
  }

  json::Object entry;
  entry.set("who", json::Value(who));
  entry.set("action", json::Value(action));
  entry.set("target", json::Value(target));
  entry.set("timestamp", json::Value(text::local_rfc3339(platform::now())));
  if (details) {
    for (const auto& [key, value] : *details) entry.set(key, value);
  }
  entries.emplace_back(std::move(entry));
  if (entries.size() > kActivityLogCap) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kActivityLogCap));
  }

  // The caller never fails because of the log, but a lost entry must leave a trace.
  if (auto written = write_json_secure(path, json::Value(std::move(entries))); !written) {
    log::warn(kTarget, "Activity entry not recorded: {}", written.error());
  }
}

}  // namespace kivo::storage
