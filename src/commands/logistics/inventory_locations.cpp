/*
 * Keeps the list of stock locations in one JSON file and resolves a location id to a display name.
 * Reads and changes both go through read_stored_locations, which tells a missing file from an
 * unusable one; for changes, load_for_change turns the unusable case into a refusal. A change
 * holds the store's lock from that read until save_locations has rewritten the whole list.
 * Deleting has a second stage in the inventory store, which runs once the first lock is gone.
 */
#include "commands/logistics/inventory_locations.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "commands/logistics/inventory.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

using records::InventoryLocation;

constexpr std::string_view kTarget = "app_lib::inventory";
// This id has three roles: it cannot be deleted, it receives the items of a deleted location, and
// it resolves to a name even when no stored location carries it.
constexpr std::string_view kDefaultLocationId = "loc-1";

// What the store holds: the locations, or why an existing file cannot be used. A missing
// file is neither: `missing` is set and the list is empty.
struct StoredLocations {
  bool missing = false;
  std::vector<InventoryLocation> locations;
  std::optional<std::string> unavailable;
};

// read_store_list answers on two levels: an outer error means the file cannot be used, an empty
// inner value means there is no file, and a list, even an empty one, means it was read. No lock is
// taken here, so a caller that writes afterwards must already hold it.
StoredLocations read_stored_locations(const std::filesystem::path& path) {
  StoredLocations stored;
  auto locations = read_store_list(path, "inventory locations", &records::inventory_locations_from_value);
  if (!locations) {
    stored.unavailable = std::move(locations.error());
  } else if (!*locations) {
    stored.missing = true;
  } else {
    stored.locations = std::move(**locations);
  }
  return stored;
}

// The stored list for a change, with the lock held by the caller; refused when the file exists
// but cannot be used, so the change never lands on top of a list it could not see.
Result<StoredLocations> load_for_change(const std::filesystem::path& path) {
  StoredLocations stored = read_stored_locations(path);
  if (stored.unavailable) return fail(inventory_locations_unavailable_text(*stored.unavailable));
  return stored;
}

Status save_locations(const std::filesystem::path& path, const std::vector<InventoryLocation>& locations) {
  json::Array list;
  list.reserve(locations.size());
  for (const InventoryLocation& location : locations) list.push_back(records::inventory_location_to_value(location));
  return storage::write_json_secure(path, json::Value(std::move(list)));
}

// The predicate keeps a view, so the text of the id must outlive the search it is used in.
auto with_id(std::string_view id) {
  return [id](const InventoryLocation& location) { return location.id == id; };
}

}  // namespace

std::filesystem::path inventory_locations_path() { return storage::data_dir() / "_inventory_locations.json"; }

InventoryLocation default_inventory_location() { return {std::string(kDefaultLocationId), "Main Supply Room"}; }

std::string inventory_locations_unavailable_text(std::string_view reason) {
  return fmt::format("Inventory location store is unavailable: {}", reason);
}

std::string inventory_location_name(std::string_view location_id) {
  // An unusable store is logged and leaves the list empty, so the lookup falls through to the same
  // fallbacks as for a missing file: loc-1 gives "Main Supply Room", loc-7 gives "loc-7".
  StoredLocations stored = read_stored_locations(inventory_locations_path());
  if (stored.unavailable) log::error(kTarget, "{}", inventory_locations_unavailable_text(*stored.unavailable));
  const auto found = std::find_if(stored.locations.begin(), stored.locations.end(), with_id(location_id));
  if (found != stored.locations.end()) return found->name;
  if (location_id == kDefaultLocationId) return default_inventory_location().name;
  return std::string(location_id);
}

Result<std::vector<InventoryLocation>> get_inventory_locations() {
  const auto path = inventory_locations_path();
  auto lock = storage::lock_store_file(path);
  StoredLocations stored = read_stored_locations(path);
  if (stored.missing) {
    std::vector<InventoryLocation> defaults{default_inventory_location()};
    // A failed write is just logged: the default list is answered anyway, and a later call that
    // still finds no file tries again.
    if (auto written = save_locations(path, defaults); !written) {
      log::warn(kTarget, "Default inventory locations not written: {}", written.error());
    }
    return defaults;
  }
  if (stored.unavailable) {
    std::string text = inventory_locations_unavailable_text(*stored.unavailable);
    log::error(kTarget, "{}", text);
    return fail(std::move(text));
  }
  return std::move(stored.locations);
}

Result<InventoryLocation> add_inventory_location(InventoryLocation location) {
  const auto path = inventory_locations_path();
  auto lock = storage::lock_store_file(path);
  auto stored = load_for_change(path);
  if (!stored) return fail(std::move(stored.error()));
  std::vector<InventoryLocation>& locations = stored->locations;
  // Without this, the first added location would create a store lacking loc-1. Adding loc-2 when
  // the file is missing saves both; adding it to a stored [] saves loc-2 alone.
  if (stored->missing) locations = {default_inventory_location()};
  if (auto found = std::find_if(locations.begin(), locations.end(), with_id(location.id)); found != locations.end()) {
    found->name = location.name;
  } else {
    locations.push_back(location);
  }
  if (auto written = save_locations(path, locations); !written) return fail(std::move(written.error()));
  return location;
}

Result<InventoryLocation> update_inventory_location(std::string_view id, InventoryLocation location) {
  const auto path = inventory_locations_path();
  auto lock = storage::lock_store_file(path);
  auto stored = load_for_change(path);
  if (!stored) return fail(std::move(stored.error()));
  if (stored->missing) return fail("Locations not found");
  std::vector<InventoryLocation>& locations = stored->locations;
  const auto found = std::find_if(locations.begin(), locations.end(), with_id(id));
  if (found == locations.end()) return fail("Location not found");
  // Just the name is taken over. If the given location carries another id, the stored entry keeps
  // `id` while the answer shows the given one.
  found->name = location.name;
  if (auto written = save_locations(path, locations); !written) return fail(std::move(written.error()));
  return location;
}

Result<json::Value> delete_inventory_location(std::string_view id) {
  if (id == kDefaultLocationId) return fail("Cannot delete default location loc-1");
  {
    const auto path = inventory_locations_path();
    auto lock = storage::lock_store_file(path);
    auto stored = load_for_change(path);
    if (!stored) return fail(std::move(stored.error()));
    if (stored->missing) return fail("Locations not found");
    // Erases all matches, where a rename touches the first one. Without a match it returns before
    // the write, so neither the locations nor the items change.
    if (std::erase_if(stored->locations, with_id(id)) == 0) return fail("Location not found");
    if (auto written = save_locations(path, stored->locations); !written) return fail(std::move(written.error()));
  }
  // The locations' lock is released before the items' is taken.
  if (auto moved = relocate_inventory_items(id, kDefaultLocationId); !moved) return fail(std::move(moved.error()));
  return json::Value(json::Object::from_members({{"deleted", std::string(id)}, {"status", "ok"}}));
}

}  // namespace kivo::commands
