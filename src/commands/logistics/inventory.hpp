// The site's stock: <data>/_inventory.json, a plain JSON array of items in list order. The
// first operation on a data directory without the file writes the starter list; a store that
// still holds untouched items of the former starter list has them replaced by the current one
// on its next load. Ids are not kept unique: the operations act on the first item with an id
// (delete on all of them).
//
// A store that exists but cannot be read, or is not a list of items, is never replaced and
// never answered as the starter list (that would show stock that is not there): get_inventory
// and every change fail with "Inventory store is unavailable: <reason>", an error is logged,
// and the file stays byte for byte, so a damaged store can still be repaired by hand.
//
// Every read-change-write of _inventory.json holds that file's store lock, so consumptions of
// one item at the same moment all count. consume and restock release it after their save,
// before the activity entry and the low-stock step (which reach the activity log, the chat
// store and the task store under locks of their own): no two store locks are held at once.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/inventory_records.hpp"

namespace kivo::commands {

// data_dir() / "_inventory.json".
std::filesystem::path inventory_store_path();

// The 11 items of a new installation, and the 6 of the former starter list (only ever
// compared against, by the migration).
std::vector<records::InventoryItem> starter_inventory();
std::vector<records::InventoryItem> legacy_starter_inventory();

// "Inventory store is unavailable: " + reason.
std::string inventory_unavailable_text(std::string_view reason);

// The items as they stand: written fresh (starter list) when the file is missing, migrated
// when it holds untouched former starter items; the unavailable text (nothing written) when
// the file cannot be used.
Result<std::vector<records::InventoryItem>> get_inventory();

// Replaces the whole store with the list; the store's error text unchanged.
Status save_inventory(const std::vector<records::InventoryItem>& items);

// Moves every item whose `locationId` is `from` to `to` (no stamps, no activity entry) and
// saves the whole list, even when no item moved.
Status relocate_inventory_items(std::string_view from, std::string_view to);

// Appends the item as given (no duplicate check, no stamps) and answers it.
Result<records::InventoryItem> add_inventory_item(records::InventoryItem item);

// Removes every item with the id ("Inventory item not found" when none has it). Replies
// {"deleted": id, "status": "ok"}.
Result<json::Value> delete_inventory_item(std::string_view id);

// Lowers the first item with the id by `amount`, not below 0 (a negative amount raises it),
// stamps it when `modified_by` is not empty, saves, records the movement in the activity log
// and runs the low-stock step. Answers the item as saved; "Inventory item not found." when no
// item has the id; "Invalid quantity: result is outside the 64-bit integer range" (nothing
// written) when the raised quantity does not fit. What happens after the save never changes
// the answer.
Result<records::InventoryItem> consume_inventory(std::string_view id, std::int64_t amount,
                                                 const std::optional<std::string>& modified_by);

// As consume_inventory, raising the quantity by `amount` without floor or cap and without the
// low-stock step.
Result<records::InventoryItem> restock_inventory(std::string_view id, std::int64_t amount,
                                                 const std::optional<std::string>& modified_by);

}  // namespace kivo::commands
