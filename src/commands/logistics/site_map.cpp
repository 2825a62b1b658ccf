#include "commands/logistics/site_map.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

constexpr std::string_view kTarget = "app_lib::wards";

// The stored document; nothing when the file is absent; the reason when it exists but cannot
// be used.
Result<std::optional<json::Value>> read_stored_sitemap(const std::filesystem::path& path) { return read_store_file(path); }

std::string unavailable_text(std::string_view reason) {
  return fmt::format("Site map store is unavailable: {}", reason);
}

}  // namespace

std::filesystem::path sitemap_store_path() { return storage::data_dir() / "_sitemap.json"; }

json::Value default_sitemap() {
  return json::Value(json::Object::from_members({{"pivots", json::Object()}, {"positions", json::Object()}}));
}

Result<json::Value> load_sitemap() {
  auto stored = read_stored_sitemap(sitemap_store_path());
  if (!stored) {
    std::string text = unavailable_text(stored.error());
    log::error(kTarget, "{}", text);
    return fail(std::move(text));
  }
  if (!*stored) return default_sitemap();
  return std::move(**stored);
}

Result<json::Value> save_sitemap(const json::Value& layout) {
  const auto path = sitemap_store_path();
  auto lock = storage::lock_store_file(path);
  if (auto stored = read_stored_sitemap(path); !stored) return fail(unavailable_text(stored.error()));
  if (auto written = storage::write_json_secure(path, layout); !written) return fail(std::move(written.error()));
  return json::Value(json::Object::from_members({{"status", "ok"}}));
}

}  // namespace kivo::commands
