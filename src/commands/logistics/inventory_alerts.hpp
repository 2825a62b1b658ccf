// The low-stock step of a consumption: a stock that has just fallen to its threshold or run
// out is announced to every device (an announcement, or an emergency when it is gone), with a
// copy in the site chat from "System", and, when the stock was above its threshold before, a
// restock task is opened on the task board (which posts it to chat and broadcasts it itself).
// Whether it fires depends only on the old and new quantity and the threshold: nothing is
// remembered between consumptions.
//
// Called by consume_inventory after its save, with no store lock held: the chat copy goes
// through mesh::append_chat_message under the chat store's lock and the task through
// insert_task under the task lock. Nothing here fails its caller; every failure is logged or
// dropped where it happens. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_value.hpp"
#include "records/inventory_records.hpp"
#include "records/task_record.hpp"

namespace kivo::commands {

// True when a consumption from `old_quantity` to `new_quantity` must alert: never for a
// threshold of 0 or less; on a depletion (new 0, old above 0); on a fall into 1..threshold
// from above it or from 0 or less.
bool low_stock_alert_fires(std::int64_t old_quantity, std::int64_t new_quantity, std::int64_t threshold);

// Posts the alert and opens the restock task as the rules above say. `item` is the item as
// saved; `actor` is the modifier name or "unknown".
void run_low_stock_step(const records::InventoryItem& item, std::string_view location_name, std::int64_t old_quantity,
                        std::string_view actor);

// Builds the announcement (quantity above 0) or emergency (0 or less) and its chat copy,
// appends the copy to the chat, broadcasts the event and logs a warning. Does nothing for a
// quantity above the threshold.
void post_inventory_alert(const records::InventoryItem& item, std::string_view location_name);

// The restock task of the item as saved: "critical" when it has run out, else "urgent".
records::Task restock_task(const records::InventoryItem& item, std::string_view actor);

// Hands restock_task to insert_task; a refusal is logged at error level.
void open_restock_task(const records::InventoryItem& item, std::string_view actor);

}  // namespace kivo::commands
