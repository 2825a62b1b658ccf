// The stock records: an item with its quantity and low-stock threshold, a place that holds
// stock, and the amount of one consumption or restock. Items are the `item` argument of
// add_inventory_item, the body of POST /api/inventory and the entries of `_inventory.json`;
// locations the `loc` argument, the location bodies and `_inventory_locations.json`; a
// restock the `restock` argument of consume_inventory and restock_inventory and the body of
// the consume and restock routes. Readers check kinds and ranges only: quantities may be 0
// or negative, a `locationId` need not name a location.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"

namespace kivo::records {

// "medical" and "loc-1": the `purpose` and `locationId` of an item whose input names none.
std::string default_inventory_purpose();
std::string default_inventory_location_id();

// Item keys are camelCase except the two audit stamps, which are snake_case.
struct InventoryItem {
  std::string id;
  std::string name;
  std::int64_t quantity = 0;
  std::int64_t minThreshold = 0;  // 0: the item raises no stock alert
  std::string category;
  std::vector<std::string> alternatives;  // names of substitutes
  std::string locationId;
  std::string purpose;  // "food" marks food stock
  std::string unit;
  std::vector<std::string> dietaryTags;
  std::string bestBefore;
  std::string last_modified_by;  // stamped by consumption and restock
  std::string last_modified_at;
  friend bool operator==(const InventoryItem&, const InventoryItem&) = default;
};

struct InventoryLocation {
  std::string id;
  std::string name;
  friend bool operator==(const InventoryLocation&, const InventoryLocation&) = default;
};

// Units taken out (consume) or put back (restock); any value of the type, 0 and negative too.
struct InventoryRestock {
  std::int64_t amount = 0;
  friend bool operator==(const InventoryRestock&, const InventoryRestock&) = default;
};

template <>
struct Record<InventoryItem> {
  static constexpr std::string_view name = "InventoryItem";
  static constexpr auto fields = std::tuple{
      required("id", &InventoryItem::id),
      required("name", &InventoryItem::name),
      required("quantity", &InventoryItem::quantity),
      required("minThreshold", &InventoryItem::minThreshold),
      required("category", &InventoryItem::category),
      required("alternatives", &InventoryItem::alternatives),
      defaulted("locationId", &InventoryItem::locationId, &default_inventory_location_id),
      defaulted("purpose", &InventoryItem::purpose, &default_inventory_purpose),
      defaulted("unit", &InventoryItem::unit, "units"),
      defaulted("dietaryTags", &InventoryItem::dietaryTags),
      defaulted("bestBefore", &InventoryItem::bestBefore),
      // An item never stamped is written without its stamps.
      defaulted("last_modified_by", &InventoryItem::last_modified_by).omitted_when_empty(),
      defaulted("last_modified_at", &InventoryItem::last_modified_at).omitted_when_empty(),
  };
};

template <>
struct Record<InventoryLocation> {
  static constexpr std::string_view name = "InventoryLocation";
  static constexpr auto fields = std::tuple{
      required("id", &InventoryLocation::id),
      required("name", &InventoryLocation::name),
  };
};

template <>
struct Record<InventoryRestock> {
  static constexpr std::string_view name = "InventoryRestock";
  static constexpr auto fields = std::tuple{required("amount", &InventoryRestock::amount)};
};

// ---- from a JSON value (object or array form; the value stays with the caller)

Result<InventoryItem> inventory_item_from_value(const json::Value& value);
Result<InventoryLocation> inventory_location_from_value(const json::Value& value);
Result<InventoryRestock> inventory_restock_from_value(const json::Value& value);
// The object form of a restock alone, from the members of an object.
Result<InventoryRestock> read_inventory_restock(const json::Object& object);

// The stored lists; the first element that fails to read fails the whole list.
Result<std::vector<InventoryItem>> inventory_items_from_value(json::Value&& value);
Result<std::vector<InventoryLocation>> inventory_locations_from_value(json::Value&& value);

// ---- request bodies: JSON text through the path-tracking layer (a repeated key refused)

Result<InventoryItem> read_inventory_item_body(std::string_view body);
Result<InventoryLocation> read_inventory_location_body(std::string_view body);
Result<InventoryRestock> read_inventory_restock_body(std::string_view body);

// ---- desktop command arguments: `item`, `loc` and `restock` of `command`

Result<InventoryItem> parse_inventory_item_arg(std::string_view command, CallArgs args);
Result<InventoryLocation> parse_inventory_location_arg(std::string_view command, CallArgs args);
Result<InventoryRestock> parse_inventory_restock_arg(std::string_view command, CallArgs args);

// ---- writing; `last_modified_by` and `last_modified_at` are left out while empty

// Compact in declaration order (desktop replies).
std::string inventory_item_to_json(const InventoryItem& item);
std::string inventory_location_to_json(const InventoryLocation& location);
// The object values, keys sorted (the store files, HTTP replies).
json::Value inventory_item_to_value(const InventoryItem& item);
json::Value inventory_location_to_value(const InventoryLocation& location);

// ---- stock movements of the shared activity log

// An entry is a stock movement when it is an object whose `action` is a string holding
// "consumed" or "restocked" anywhere, byte for byte.
bool is_stock_movement(const json::Value& entry);
// The stock movements among `entries`, in their order.
std::vector<json::Value> select_stock_movements(std::vector<json::Value> entries);

}  // namespace kivo::records
