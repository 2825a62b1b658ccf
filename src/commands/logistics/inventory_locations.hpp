// The places that hold stock: <data>/_inventory_locations.json, a plain JSON array of
// locations in list order. "loc-1" ("Main Supply Room") is the default home of every item; it
// can never be deleted and takes in the items of a deleted location. The list is never
// refilled: a store holding [] stays empty until a location is added.
//
// A store that exists but cannot be read, or is not a list of locations, is never replaced:
// reads answer the default list (or the default names) and log an error, every change
// refuses with "Inventory location store is unavailable: <reason>" and leaves the file byte
// for byte.
//
// Every read-change-write of the store holds that file's store lock. delete_inventory_location
// releases it before it moves the items, which it does under the inventory's lock, so no two
// store locks are ever held at once. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/inventory_records.hpp"

namespace kivo::commands {

// data_dir() / "_inventory_locations.json".
std::filesystem::path inventory_locations_path();

// {"loc-1", "Main Supply Room"}.
records::InventoryLocation default_inventory_location();

// "Inventory location store is unavailable: " + reason.
std::string inventory_locations_unavailable_text(std::string_view reason);

// The display name of a location id: the name of the first stored location with the id, else
// "Main Supply Room" for "loc-1", else the id itself. Reads only; never fails.
std::string inventory_location_name(std::string_view location_id);

// The stored list (an empty one included); writes the default list when the file is missing;
// "Inventory location store is unavailable: <reason>" (logged) for a file that does not read,
// never the default list in place of the stored one.
Result<std::vector<records::InventoryLocation>> get_inventory_locations();

// Renames the first location with the location's id, or appends it; starts from the default
// list when the file is missing. Answers the location as given.
Result<records::InventoryLocation> add_inventory_location(records::InventoryLocation location);

// Gives the first location with `id` the location's name (its id is not used). "Locations
// not found" without a file, "Location not found" without such an entry. Answers the location
// as given.
Result<records::InventoryLocation> update_inventory_location(std::string_view id, records::InventoryLocation location);

// Removes every location with the id, then moves its items to "loc-1". Refuses "loc-1"
// ("Cannot delete default location loc-1") before touching any file; "Locations not found",
// "Location not found" as update. A failure moving the items is answered, the location stays
// deleted. Replies {"deleted": id, "status": "ok"}.
Result<json::Value> delete_inventory_location(std::string_view id);

}  // namespace kivo::commands
