/*
 * Reads and writes the stock records, and picks stock movements out of activity log entries. The
 * readers differ by source: values and objects report a message, request bodies go through the
 * path-tracking reader and report a position as well, and command arguments are looked up under a
 * fixed key. The movement filter works on raw JSON values, not on records.
 */
#include "records/inventory_records.hpp"

#include <algorithm>

#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

// Record<InventoryItem> holds the address of this function and of the next one as field defaults,
// so changing a text here changes what items without that key read as.
std::string default_inventory_purpose() { return "medical"; }
std::string default_inventory_location_id() { return "loc-1"; }

Result<InventoryItem> inventory_item_from_value(const json::Value& value) {
  return with_message(read_record_from_value<InventoryItem>(value));
}
Result<InventoryLocation> inventory_location_from_value(const json::Value& value) {
  return with_message(read_record_from_value<InventoryLocation>(value));
}
Result<InventoryRestock> inventory_restock_from_value(const json::Value& value) {
  return with_message(read_record_from_value<InventoryRestock>(value));
}
Result<InventoryRestock> read_inventory_restock(const json::Object& object) {
  return with_message(read_record_from_object<InventoryRestock>(object));
}

Result<std::vector<InventoryItem>> inventory_items_from_value(json::Value&& value) {
  // `value` has a name and so is an lvalue here; the move passes it on as an rvalue. Callers must
  // not count on the list's contents afterwards.
  return with_message(read_record_from_value<std::vector<InventoryItem>>(std::move(value)));
}
Result<std::vector<InventoryLocation>> inventory_locations_from_value(json::Value&& value) {
  return with_message(read_record_from_value<std::vector<InventoryLocation>>(std::move(value)));
}

Result<InventoryItem> read_inventory_item_body(std::string_view body) {
  return with_position(read_record_tracking_path<InventoryItem>(body));
}
Result<InventoryLocation> read_inventory_location_body(std::string_view body) {
  return with_position(read_record_tracking_path<InventoryLocation>(body));
}
Result<InventoryRestock> read_inventory_restock_body(std::string_view body) {
  return with_position(read_record_tracking_path<InventoryRestock>(body));
}

Result<InventoryItem> parse_inventory_item_arg(std::string_view command, CallArgs args) {
  // The key is part of the command's interface: the front end has to send the item under exactly
  // `item`.
  return parse_record_arg<InventoryItem>(command, "item", args);
}
Result<InventoryLocation> parse_inventory_location_arg(std::string_view command, CallArgs args) {
  return parse_record_arg<InventoryLocation>(command, "loc", args);
}
Result<InventoryRestock> parse_inventory_restock_arg(std::string_view command, CallArgs args) {
  return parse_record_arg<InventoryRestock>(command, "restock", args);
}

std::string inventory_item_to_json(const InventoryItem& item) { return record_to_json(item); }
std::string inventory_location_to_json(const InventoryLocation& location) { return record_to_json(location); }
json::Value inventory_item_to_value(const InventoryItem& item) { return record_to_value(item); }
json::Value inventory_location_to_value(const InventoryLocation& location) { return record_to_value(location); }

bool is_stock_movement(const json::Value& entry) {
  const json::Object* object = entry.as_object();
  // Each lookup passes a null on to the next, so a non-object, a missing `action` and a non-string
  // such as `{"action": 5}` all end at the single test below.
  const json::Value* action = object ? object->find("action") : nullptr;
  const std::string* text = action ? action->as_string() : nullptr;
  if (text == nullptr) return false;
  // A case-sensitive substring search: "restocked 5 units" counts, "Consumed" does not.
  return text->find("consumed") != std::string::npos || text->find("restocked") != std::string::npos;
}

std::vector<json::Value> select_stock_movements(std::vector<json::Value> entries) {
  // erase_if keeps the remaining entries in their order.
  std::erase_if(entries, [](const json::Value& entry) { return !is_stock_movement(entry); });
  return entries;
}

}  // namespace kivo::records
