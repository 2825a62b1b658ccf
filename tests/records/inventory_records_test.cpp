// The stock records: the item's required six and defaulted seven fields, its audit stamps
// left out while empty, the restock amount and the location, request bodies, arguments,
// the stored lists and the selection of stock movements from the activity log.
#include "records/inventory_records.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace kivo::records {
namespace {

using testing::check_text_cases;
using testing::check_value_cases;
using testing::parse_json;
using testing::ReadCase;

// The smallest item that reads: the six required fields and nothing else. It must stay an object
// ending in its closing brace, because item_with adds keys just before the last character, and its
// length enters into an expected column further down.
constexpr std::string_view kRequiredOnly =
    R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[]})";
// The same item written again. Five of the seven defaulted fields appear with their defaults; the
// two audit stamps are empty and are therefore missing from the text.
constexpr std::string_view kRequiredOnlyWritten =
    R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[],)"
    R"("locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":""})";

// The added text must begin with a comma, since it lands between the last value and the closing
// brace: `,"unit":"rolls"` turns `...[]}` into `...[],"unit":"rolls"}`. A key that the item
// already has becomes a duplicate, which one test uses on purpose.
std::string item_with(std::string_view extra) {
  std::string s(kRequiredOnly);
  s.insert(s.size() - 1, extra);
  return s;
}

TEST(InventoryItem, ReadingCases) {
  // One element more than the item has fields. Cutting it at its last comma and closing the
  // bracket gives the full array of thirteen, so one literal serves both the longest accepted
  // input and the first refused one.
  const std::string fourteen = R"(["i","n",1,0,"c",[],"l","p","u",[],"b","m","t","x"])";
  // Both ends of the 64-bit range are accepted for quantity and threshold, negative values
  // included, while 9223372036854775808, one above the maximum, is refused. Neither
  // `min_threshold` nor `MinThreshold` stands in for `minThreshold`. The first six positions are
  // all required, so for a short array the reported length is simply the number of elements given.
  const ReadCase cases[] = {
      {std::string(kRequiredOnly), std::string(kRequiredOnlyWritten)},
      {R"({"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c"})", "error: missing field `alternatives`"},
      {R"({"id":"i","minThreshold":0,"category":"c","alternatives":[]})", "error: missing field `name`"},
      {R"({"id":"i","name":"n","quantity":1,"min_threshold":0,"MinThreshold":0,"category":"c","alternatives":[]})",
       "error: missing field `minThreshold`"},
      {item_with(R"(,"locationId":null)"), "error: invalid type: null, expected a string"},
      {item_with(R"(,"unit":"rolls","purpose":"food","dietaryTags":["vegan"],"bestBefore":"2025-01")"),
       R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[],)"
       R"("locationId":"loc-1","purpose":"food","unit":"rolls","dietaryTags":["vegan"],"bestBefore":"2025-01"})"},
      // The audit stamps are left out of the direct text while empty, each on its own.
      {item_with(R"(,"last_modified_by":"Ana","last_modified_at":"t")"),
       R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[],)"
       R"("locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":"","last_modified_by":"Ana",)"
       R"("last_modified_at":"t"})"},
      {item_with(R"(,"last_modified_by":"Ana")"),
       R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[],)"
       R"("locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":"","last_modified_by":"Ana"})"},
      {item_with(R"(,"last_modified_by":"","last_modified_at":"")"), std::string(kRequiredOnlyWritten)},
      {R"({"id":"i","name":"n","quantity":-9223372036854775808,"minThreshold":9223372036854775807,"category":"c","alternatives":["a"]})",
       R"({"id":"i","name":"n","quantity":-9223372036854775808,"minThreshold":9223372036854775807,"category":"c",)"
       R"("alternatives":["a"],"locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":""})"},
      {R"({"id":"i","name":"n","quantity":9223372036854775808,"minThreshold":0,"category":"c","alternatives":[]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["i","n",1,0,"c",[]])",
       R"({"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c","alternatives":[],"locationId":"loc-1",)"
       R"("purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":""})"},
      {R"(["i","n",1,0,"c"])", "error: invalid length 5, expected struct InventoryItem with 13 elements"},
      {"[]", "error: invalid length 0, expected struct InventoryItem with 13 elements"},
      {fourteen.substr(0, fourteen.rfind(',')) + "]",
       R"({"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c","alternatives":[],"locationId":"l",)"
       R"("purpose":"p","unit":"u","dietaryTags":[],"bestBefore":"b","last_modified_by":"m","last_modified_at":"t"})"},
      {fourteen, "error: invalid length 14, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct InventoryItem"},
  };
  check_value_cases([](const json::Value& v) { return inventory_item_from_value(v); }, cases);
}

TEST(InventoryItem, WrittenFormsLeaveOutEmptyStamps) {
  // Starts from an item without stamps, then sets both, then clears one, so the written forms are
  // seen in each state.
  auto item = inventory_item_from_value(parse_json(kRequiredOnly));
  ASSERT_TRUE(item);
  EXPECT_EQ(inventory_item_to_json(*item), kRequiredOnlyWritten);
  // The value form sorts its keys, so `alternatives` leads here while the direct text starts with
  // `id`. Empty stamps are left out of this form too.
  EXPECT_EQ(json::write_compact(inventory_item_to_value(*item)),
            R"({"alternatives":[],"bestBefore":"","category":"First Aid","dietaryTags":[],"id":"inv-1",)"
            R"("locationId":"loc-1","minThreshold":2,"name":"Gauze","purpose":"medical","quantity":10,"unit":"units"})");
  item->last_modified_by = "Ana";
  item->last_modified_at = "2024-06-01T08:00:00+02:00";
  const std::string stamped = inventory_item_to_json(*item);
  EXPECT_EQ(stamped, R"({"id":"inv-1","name":"Gauze","quantity":10,"minThreshold":2,"category":"First Aid","alternatives":[],)"
       R"("locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":"","last_modified_by":"Ana",)"
       R"("last_modified_at":"2024-06-01T08:00:00+02:00"})");
  // The eleven keys written without stamps plus the two stamps give thirteen.
  EXPECT_EQ(inventory_item_to_value(*item).as_object()->size(), 13u);
  // Both forms, with and without stamps, read back as the item they came from.
  EXPECT_EQ(*inventory_item_from_value(parse_json(stamped)), *item);
  EXPECT_EQ(*inventory_item_from_value(inventory_item_to_value(*item)), *item);
  // Only one stamp is cleared; the time stays. The missing key is read back as an empty text,
  // which is why leaving it out loses nothing and the items still compare equal.
  item->last_modified_by.clear();
  EXPECT_EQ(*inventory_item_from_value(inventory_item_to_value(*item)), *item);
}

TEST(InventoryLocationAndRestock, ReadingCases) {
  // Both fields are required and neither has a default, so a one-element array fails at position
  // 1. Keys may come in either order, but the id is written first.
  const ReadCase locations[] = {
      {R"({"name":"Tent","id":"loc-2","x":1})", R"({"id":"loc-2","name":"Tent"})"},
      {R"({"name":"Tent"})", "error: missing field `id`"},
      {R"({"id":"loc-2"})", "error: missing field `name`"},
      {R"(["loc-2"])", "error: invalid length 1, expected struct InventoryLocation with 2 elements"},
      {R"(["loc-2","Tent","x"])", "error: invalid length 3, expected fewer elements in array"},
      {R"("loc-2")", R"(error: invalid type: string "loc-2", expected struct InventoryLocation)"},
  };
  check_value_cases([](const json::Value& v) { return inventory_location_from_value(v); }, locations);

  // The reader checks only that the amount fits 64 bits: zero and negative amounts are read as
  // they are. Code that uses the amount cannot take a positive number for granted merely because
  // reading succeeded.
  const ReadCase restocks[] = {
      {R"({"amount":0})", R"({"amount":0})"},
      {R"({"amount":-2,"x":"y"})", R"({"amount":-2})"},
      {"[7]", R"({"amount":7})"},
      {"{}", "error: missing field `amount`"},
      {"[]", "error: invalid length 0, expected struct InventoryRestock with 1 element"},
      {"[7,8]", "error: invalid length 2, expected fewer elements in array"},
      {R"({"amount":9223372036854775808})", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"5", "error: invalid type: integer `5`, expected struct InventoryRestock"},
  };
  check_value_cases([](const json::Value& v) { return inventory_restock_from_value(v); }, restocks);
  EXPECT_EQ(read_inventory_restock(*parse_json(R"({"amount":-3})").as_object())->amount, -3);
  EXPECT_EQ(read_inventory_restock(json::Object()).error(), "missing field `amount`");

  InventoryLocation location{"loc-1", "Main Supply Room"};
  EXPECT_EQ(inventory_location_to_json(location), R"({"id":"loc-1","name":"Main Supply Room"})");
  // Here the value form equals the direct text, because `id` and `name` are already in
  // alphabetical order. That does not hold for the item.
  EXPECT_EQ(json::write_compact(inventory_location_to_value(location)), R"({"id":"loc-1","name":"Main Supply Room"})");
}

TEST(InventoryRecords, BodiesArgumentsAndLists) {
  // Bodies are read from text, so errors carry a position and the path to the bad value. The added
  // `quantity` key starts at column 102 and ends at 111, where the duplicate is reported. In
  // `alternatives[1]` the index counts from zero, and column 87 is the opening brace of the object
  // found there.
  const ReadCase bodies[] = {
      {item_with(R"(,"quantity":11)"), "error: duplicate field `quantity` at line 1 column 111"},
      {R"({"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c","alternatives":["a",{}]})",
       "error: alternatives[1]: invalid type: map, expected a string at line 1 column 87"},
  };
  check_text_cases([](std::string_view body) { return read_inventory_item_body(body); }, bodies);
  // The repeated key is refused even though both values are equal; column 20 is the closing quote
  // of the second key.
  EXPECT_EQ(read_inventory_restock_body(R"({"amount":1,"amount":1})").error(), "duplicate field `amount` at line 1 column 20");
  // A fraction is refused rather than rounded or cut off.
  EXPECT_EQ(read_inventory_restock_body(R"({"amount":1.5})").error(),
            "amount: invalid type: floating point `1.5`, expected i64 at line 1 column 13");
  EXPECT_EQ(read_inventory_location_body(R"({"id":"loc-2"})").error(), "missing field `name` at line 1 column 14");

  // The key `item` belongs to the parser, while the command name is passed in and shows up in the
  // error.
  EXPECT_EQ(parse_inventory_item_arg("add_inventory_item", parse_json(R"({"item":{"id":"i","name":"n","quantity":1,"minThreshold":0,"category":"c"}})")).error(),
            "invalid args `item` for command `add_inventory_item`: missing field `alternatives`");
  // The restock parser serves both commands. It accepts the array form inside the arguments and
  // ignores the other keys, `id` and `modifiedBy`.
  EXPECT_EQ(parse_inventory_restock_arg("consume_inventory", parse_json(R"({"id":"i","restock":[4],"modifiedBy":"Ana"})"))->amount, 4);
  // When the argument itself is missing, the inner message names the command and key again;
  // compare the line above it, where a missing field inside the argument names just the field.
  EXPECT_EQ(parse_inventory_restock_arg("restock_inventory", parse_json(R"({"id":"i"})")).error(),
            "invalid args `restock` for command `restock_inventory`: command restock_inventory missing required key restock");
  EXPECT_EQ(parse_inventory_location_arg("update_inventory_location", parse_json(R"({"loc":"x"})")).error(),
            R"(invalid args `loc` for command `update_inventory_location`: invalid type: string "x", expected struct InventoryLocation)");

  EXPECT_TRUE(inventory_items_from_value(parse_json("[]"))->empty());
  // A single item is not taken as a list of one; the outer value must be an array.
  EXPECT_EQ(inventory_items_from_value(parse_json(std::string(kRequiredOnly))).error(), "invalid type: map, expected a sequence");
  // Object and array forms may be mixed within one list, since each entry goes through the same
  // item reader.
  const std::string two_good = std::string(kRequiredOnly) + "," + R"(["i","n",1,0,"c",[]])";
  EXPECT_EQ(inventory_items_from_value(parse_json("[" + two_good + "]"))->size(), 2u);
  // One bad entry fails the whole list, even after two good ones, and the error does not say which
  // entry it was.
  EXPECT_EQ(inventory_items_from_value(parse_json("[" + two_good + R"(,{"id":"i","name":"n","quantity":1,"minThreshold":0,"alternatives":[]}])")).error(),
            "missing field `category`");
  EXPECT_EQ(inventory_locations_from_value(parse_json(R"([["loc-1","Main"],["loc-2"]])")).error(),
            "invalid length 1, expected struct InventoryLocation with 2 elements");
  EXPECT_EQ(inventory_locations_from_value(parse_json(R"([["loc-1","Main"],{"id":"loc-2","name":"Tent"}])"))->at(1).name, "Tent");
}

TEST(InventoryRecords, StockMovements) {
  // An entry counts when its `action` is a text containing "consumed" or "restocked" anywhere, in
  // exactly this case. So "unconsumed items" counts, while "Consumed" and "restock" do not. The
  // word under another key, an action that is a number, and entries that are not objects are
  // passed over without an error.
  const std::pair<std::string_view, bool> entries[] = {
      {R"({"action":"consumed","who":"Ana"})", true},
      {R"({"action":"restocked"})", true},
      {R"({"action":"unconsumed items"})", true},
      {R"({"action":"consumed 3x"})", true},
      {R"({"action":"Consumed"})", false},
      {R"({"action":"restock"})", false},
      {R"({"action":"added"})", false},
      {R"({"action":5})", false},
      {R"({"who":"consumed"})", false},
      {R"(["consumed"])", false},
      {R"("consumed")", false},
      {"null", false},
  };
  std::vector<json::Value> all;
  std::vector<json::Value> expected;
  // Each entry is tested alone and also collected. The expected list is parsed afresh from the
  // text, so it stays independent of `all`, which is moved into the selection afterwards.
  for (const auto& [entry, movement] : entries) {
    EXPECT_EQ(is_stock_movement(parse_json(entry)), movement) << entry;
    all.push_back(parse_json(entry));
    if (movement) expected.push_back(parse_json(entry));
  }
  // The comparison covers order as well as content: the four matching entries out of twelve must
  // come back unchanged and in the order of the log.
  EXPECT_EQ(select_stock_movements(std::move(all)), expected);
}

}  // namespace
}  // namespace kivo::records
