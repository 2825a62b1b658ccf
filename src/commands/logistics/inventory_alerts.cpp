/*
 * Turns a fall in stock into an alert and, in some cases, a restock task. run_low_stock_step puts
 * the old quantity, the saved one and the threshold to low_stock_alert_fires; if it fires,
 * post_inventory_alert appends a chat copy, broadcasts an event and logs a line, and
 * open_restock_task may follow. The caller must pass in the quantity from before the change, since
 * the item carries just the new one.
 */
#include "commands/logistics/inventory_alerts.hpp"

#include <string>

#include <fmt/format.h>

#include "commands/logistics/tasks.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/mesh_time.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "text/local_time.hpp"

namespace kivo::commands {
namespace {

using records::InventoryItem;

constexpr std::string_view kTarget = "app_lib::inventory";

// The wording of one alert; `food` also decides the categories of the emergency event.
struct StockKind {
  std::string_view word;
  std::string_view advice;
  bool food;
};

// Food stock is `purpose` "food" exactly; everything else is a supply.
StockKind stock_kind(const InventoryItem& item) {
  if (item.purpose == "food") return {"FOOD STOCK", "consider substitutes", true};
  return {"SUPPLY", "consider alternatives", false};
}

json::Value chat_copy(platform::SystemTime at, std::string message) {
  // The id carries the time to the nanosecond, so that copies made within one second can be told
  // apart.
  return json::Value(json::Object::from_members({{"id", "INV-" + text::local_compact_nanos_timestamp(at)},
                                                 {"message", std::move(message)},
                                                 {"sender_name", "System"},
                                                 {"sender_role", "system"},
                                                 {"target_name", ""},
                                                 {"timestamp", text::local_rfc3339(at)}}));
}

}  // namespace

bool low_stock_alert_fires(std::int64_t old_quantity, std::int64_t new_quantity, std::int64_t threshold) {
  if (threshold <= 0) return false;
  // With a threshold of 5, 8 to 5 and 8 to 3 cross, 5 to 3 stays silent because the stock was
  // already low, and 3 to 0 fires as a depletion. A rise from 0 to 3, which a negative consumption
  // can cause, counts as a crossing too.
  const bool depleted = new_quantity == 0 && old_quantity > 0;
  const bool crossed =
      new_quantity >= 1 && new_quantity <= threshold && (old_quantity > threshold || old_quantity <= 0);
  return depleted || crossed;
}

void run_low_stock_step(const InventoryItem& item, std::string_view location_name, std::int64_t old_quantity,
                        std::string_view actor) {
  if (!low_stock_alert_fires(old_quantity, item.quantity, item.minThreshold)) return;
  // Alert and task have different conditions: with a threshold of 5, 3 to 0 alerts without opening
  // a task, while 8 to 0 does both.
  post_inventory_alert(item, location_name);
  // A stock already at or below its threshold had its task opened when it got there.
  if (old_quantity > item.minThreshold) open_restock_task(item, actor);
}

void post_inventory_alert(const InventoryItem& item, std::string_view location_name) {
  const StockKind kind = stock_kind(item);
  // One instant serves the event and the chat copy, so their times agree although one is in Unix
  // seconds and the other in local RFC 3339.
  const platform::SystemTime now = platform::now();
  // Matters for direct calls: run_low_stock_step lets through just 0 and 1 up to the threshold.
  if (item.quantity > 0 && item.quantity > item.minThreshold) return;

  json::Value event;
  json::Value copy;
  std::string line;
  if (item.quantity > 0) {
    event = json::Value(json::Object::from_members(
        {{"message", fmt::format("⚠️ {} ALERT: {} at {} is critically low ({} {}, min: {})", kind.word, item.name,
                                 location_name, item.quantity, item.unit, item.minThreshold)},
         {"sender_name", "System"},
         {"sound", "general"},
         {"timestamp", mesh::unix_seconds(now)},
         {"type", "announcement"}}));
    copy = chat_copy(now, fmt::format("⚠️ {} ALERT: {} at {} — {} {} remaining (threshold: {})", kind.word,
                                      item.name, location_name, item.quantity, item.unit, item.minThreshold));
    line = fmt::format("{} ALERT: {} at {} — {} {} remaining (threshold: {})", kind.word, item.name, location_name,
                       item.quantity, item.unit, item.minThreshold);
  } else {
    // A quantity of zero or less lands here, and the notes state 0 even for a negative one. A food
    // item gets the categories inventory and food, any other item inventory alone.
    json::Array categories{json::Value("inventory")};
    if (kind.food) categories.emplace_back("food");
    event = json::Value(json::Object::from_members(
        {{"bed", ""},
         {"categories", std::move(categories)},
         {"categories_text", kind.food ? "Food Stock" : "Inventory & Supply"},
         {"notes", fmt::format("{} at {} is DEPLETED (0 {} remaining)", item.name, location_name, item.unit)},
         {"sender_name", "System"},
         {"sound", "announcement"},
         {"timestamp", mesh::unix_seconds(now)},
         {"type", "emergency"},
         {"ward", ""}}));
    copy = chat_copy(now, fmt::format("🚨 {} EMERGENCY: {} at {} is DEPLETED — {}", kind.word, item.name, location_name,
                                      kind.advice));
    line = fmt::format("{} EMERGENCY: {} at {} is DEPLETED", kind.word, item.name, location_name);
  }
  mesh::append_chat_message(std::move(copy));
  mesh::broadcast_mesh_event(std::move(event));
  log::warn(kTarget, "{}", line);
}

records::Task restock_task(const InventoryItem& item, std::string_view actor) {
  records::Task task;
  task.title = "Restock Required: " + item.name;
  task.description = fmt::format("Inventory for {} has fallen to {} {} (threshold: {}).", item.name, item.quantity,
                                 item.unit, item.minThreshold);
  // The saved quantity decides: with a threshold of 5, a fall from 8 to 0 gives critical, one from
  // 8 to 5 urgent.
  task.priority = item.quantity <= 0 ? "critical" : "urgent";
  task.status = "open";
  task.created_by = std::string(actor);
  task.due_hint = "ASAP";
  task.category = "logistics";
  return task;
}

void open_restock_task(const InventoryItem& item, std::string_view actor) {
  // No request id: every crossing opens a task of its own.
  if (auto inserted = insert_task(restock_task(item, actor)); !inserted) {
    log::error(kTarget, "Failed to create restock task for {}: {}", item.name, inserted.error());
  }
}

}  // namespace kivo::commands
