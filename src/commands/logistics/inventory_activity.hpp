// The stock movements of the shared activity log (<data>/_activity.json, written by
// storage::append_activity for stock, tasks and the roster): the newest of them, and clearing
// them while every other entry stays. A log that is not a JSON array is refused by both,
// never hidden and never rewritten.
//
// Both hold the activity log's store lock (a leaf) while they read, and the clear until its
// write, so an entry appended meanwhile is neither lost nor counted twice. Any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::commands {

// The last `limit` (absent: 50) stock movements, oldest first; [] without a log. Refusals: the
// store reader's text; "Inventory activity store is not a JSON array; refusing to hide
// corruption".
Result<json::Value> get_inventory_activity(std::optional<std::uint64_t> limit);

// Removes every stock movement; replies {"removed": count, "status": "ok"} ({"removed": 0}
// without a log, which is not created). Refusals: the store reader's text; "Inventory
// activity store is not a JSON array; refusing to overwrite it"; the writer's text.
Result<json::Value> clear_inventory_activity();

}  // namespace kivo::commands
