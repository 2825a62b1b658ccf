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

// The revision a layout carries: its member "revision" when that is a non-negative integer,
// else 0 (a layout saved before revisions were kept, or one that is not an object).
std::uint64_t revision_of(const json::Value& layout) {
  const json::Object* object = layout.as_object();
  const json::Value* revision = object ? object->find("revision") : nullptr;
  return revision ? revision->as_u64().value_or(0) : 0;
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
  auto stored = read_stored_sitemap(path);
  if (!stored) return fail(unavailable_text(stored.error()));
  // Every save sends the whole layout: one made from a copy older than the stored one would
  // put back what another device has moved or added since, so it is refused instead.
  const std::uint64_t current = *stored ? revision_of(**stored) : 0;
  if (revision_of(layout) != current) {
    return fail(fmt::format(
        "Site map conflict: the layout was changed on another device (now revision {}); reload it before saving",
        current));
  }
  json::Value next = layout;
  std::uint64_t revision = 0;
  if (json::Object* object = next.as_object()) {
    revision = current + 1;
    object->set("revision", revision);
  }
  if (auto written = storage::write_json_secure(path, next); !written) return fail(std::move(written.error()));
  return json::Value(json::Object::from_members({{"revision", revision}, {"status", "ok"}}));
}

}  // namespace kivo::commands
