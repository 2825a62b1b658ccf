/*
 * Tells an absent store file from one that is there but cannot be used, by asking for its metadata
 * before reading its contents.
 */
#include "commands/logistics/store_file.hpp"

#include <cerrno>

#include "platform/files.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {

Result<std::optional<json::Value>> read_store_file(const std::filesystem::path& path) {
  auto status = platform::file_status(path);
  if (!status) {
    // ENOENT alone means none; a refused permission, say, is returned as a failure.
    if (status.error().code == ENOENT) return std::optional<json::Value>();
    return fail(fmt::format("Failed to read {}: {}", path.string(), status.error().text()));
  }
  auto value = storage::read_json_secure(path);
  if (!value) return fail(std::move(value.error()));
  return std::optional<json::Value>(std::move(*value));
}

}  // namespace kivo::commands
