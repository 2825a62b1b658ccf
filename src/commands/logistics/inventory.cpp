/*
 * Keeps the stock list in one JSON file and serves reads, additions, deletions, relocations and
 * stock movements. Apart from save_inventory, which relies on its caller's lock, the operations on
 * the store take its lock, load through load_inventory_locked, and write the whole list back if
 * they change it. That load can itself write the file, to create or migrate it. When the file
 * exists but cannot be used, the operations refuse, so its content is not overwritten. Stock
 * movements do their logging and low-stock handling after the lock is released.
 */
#include "commands/logistics/inventory.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "commands/logistics/inventory_alerts.hpp"
#include "commands/logistics/inventory_locations.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/activity_log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"
#include "text/local_time.hpp"

namespace kivo::commands {
namespace {

using records::InventoryItem;

constexpr std::string_view kTarget = "app_lib::inventory";
constexpr std::string_view kEdition = "Fieldkit";
constexpr std::string_view kOutOfRange = "Invalid quantity: result is outside the 64-bit integer range";

// Builds a starter entry at the default location. The modification stamps are left as a new record
// has them, which matters because migrate_legacy_items compares whole records.
InventoryItem make_inventory_item(std::string id, std::string name, std::int64_t quantity, std::int64_t min_threshold,
                                  std::string category, std::vector<std::string> alternatives, std::string purpose,
                                  std::string unit, std::vector<std::string> dietary_tags = {}) {
  InventoryItem item;
  item.id = std::move(id);
  item.name = std::move(name);
  item.quantity = quantity;
  item.minThreshold = min_threshold;
  item.category = std::move(category);
  item.alternatives = std::move(alternatives);
  item.locationId = records::default_inventory_location_id();
  item.purpose = std::move(purpose);
  item.unit = std::move(unit);
  item.dietaryTags = std::move(dietary_tags);
  return item;
}

// What the store holds: the items, or why an existing file cannot be used. A missing file is
// neither: `missing` is set and the items are empty.
struct StoredInventory {
  bool missing = false;
  std::vector<InventoryItem> items;
  // When this is set, the items are empty and must not be saved, or they would replace the file's
  // real content.
  std::optional<std::string> unavailable;
};

// Only a file that is really absent may be filled with the starter list.
StoredInventory read_stored_inventory(const std::filesystem::path& path) {
  StoredInventory stored;
  // Three outcomes: an error for a file that cannot be used, a success without a value for an
  // absent file, and a success with the list.
  auto items = read_store_list(path, "inventory items", &records::inventory_items_from_value);
  if (!items) {
    stored.unavailable = std::move(items.error());
  } else if (!*items) {
    stored.missing = true;
  } else {
    // The first dereference opens the Result, the second the optional inside it.
    stored.items = std::move(**items);
  }
  return stored;
}

json::Value items_value(const std::vector<InventoryItem>& items) {
  json::Array list;
  list.reserve(items.size());
  for (const InventoryItem& item : items) list.push_back(records::inventory_item_to_value(item));
  return json::Value(std::move(list));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. Letters outside ASCII must match exactly.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Drops the former starter items nobody has touched and merges the current starter list in
// behind what is left, skipping ids and names (any ASCII case) already present. False when
// there was nothing to drop, and the list is then as it was.
bool migrate_legacy_items(std::vector<InventoryItem>& items) {
  const std::vector<InventoryItem> legacy = legacy_starter_inventory();
  // An item goes only if it equals a legacy entry by the record's own comparison; sharing the id
  // is not enough.
  const auto removed = std::erase_if(
      items, [&](const InventoryItem& item) { return std::find(legacy.begin(), legacy.end(), item) != legacy.end(); });
  // This makes the migration a one-time step: once no legacy entry is left, later loads stop here,
  // so a starter item that a user deleted is not added again.
  if (removed == 0) return false;
  for (InventoryItem& starter : starter_inventory()) {
    // A stored "rice" under another id is enough to keep the starter "Rice" out, so the user's own
    // entry and quantity stand.
    const bool present = std::any_of(items.begin(), items.end(), [&](const InventoryItem& item) {
      return item.id == starter.id || equal_ignoring_ascii_case(item.name, starter.name);
    });
    if (!present) items.push_back(std::move(starter));
  }
  return true;
}

// The items as get_inventory answers them, with the store's lock held by the caller: a
// missing store is written with the starter list, an unusable one left alone (and logged) and
// reported in `unavailable` with no items, a usable one migrated when it needs it. Write
// failures here are only logged: the answer is the list either way.
StoredInventory load_inventory_locked() {
  const auto path = inventory_store_path();
  StoredInventory stored = read_stored_inventory(path);
  if (stored.missing) {
    stored.items = starter_inventory();
    // If this fails the file is still absent, so the next load offers the starter list again.
    if (auto written = storage::write_json_secure(path, items_value(stored.items)); !written) {
      log::warn(kTarget, "Starter inventory not written: {}", written.error());
    }
  } else if (stored.unavailable) {
    // Nothing is written in this branch, which leaves the file as it was found.
    log::error(kTarget, "{}", inventory_unavailable_text(*stored.unavailable));
  } else if (migrate_legacy_items(stored.items)) {
    // If the write fails, the caller still gets the migrated list, while the file keeps the old
    // one and the next load migrates again.
    if (auto written = storage::write_json_secure(path, items_value(stored.items)); written) {
      log::info(kTarget, "Migrated untouched legacy starter inventory for {}", kEdition);
    } else {
      log::error(kTarget, "Failed to persist role-aware inventory migration: {}", written.error());
    }
  }
  return stored;
}

enum class Movement { consumed, restocked };

// The quantity after the movement, or nothing when it does not fit the type. A consumption
// whose exact difference lies below the range has a floor of 0 like any other, so only a
// raise can fail to fit.
std::optional<std::int64_t> moved_quantity(Movement movement, std::int64_t old_quantity, std::int64_t amount) {
  std::int64_t result = 0;
  if (movement == Movement::consumed) {
    // The builtin returns true when the exact difference does not fit. With a positive amount that
    // difference is below the range, so the floor of 0 applies; with a negative one it is above,
    // as in the largest value minus -1, and there is no valid result.
    if (__builtin_sub_overflow(old_quantity, amount, &result)) {
      if (amount > 0) return 0;
      return std::nullopt;
    }
    // Taking 8 from a stock of 5 gives -3, which is stored as 0.
    return std::max<std::int64_t>(result, 0);
  }
  // Adding 1 to the largest 64-bit value ends here with no result instead of wrapping to a
  // negative stock.
  if (__builtin_add_overflow(old_quantity, amount, &result)) return std::nullopt;
  return result;
}

// Shared body of consume_inventory and restock_inventory. It works in two phases: the quantity is
// changed and saved under the store's lock, then the movement is logged and, for a consumption,
// the low-stock step runs without it.
Result<InventoryItem> move_stock(Movement movement, std::string_view id, std::int64_t amount,
                                 const std::optional<std::string>& modified_by) {
  // A missing name and an empty one are treated alike: the activity log says "unknown", and the
  // item keeps its earlier modification stamp.
  const bool stamped = modified_by && !modified_by->empty();
  const std::string actor = stamped ? *modified_by : std::string("unknown");
  // Declared outside the block because the second phase needs both after the lock and the loaded
  // list are gone.
  InventoryItem saved;
  std::int64_t old_quantity = 0;
  {
    // Held from the read to the write, so two movements cannot start from the same quantity: two
    // consumptions of 3 from 10 leave 4, not 7.
    auto lock = storage::lock_store_file(inventory_store_path());
    StoredInventory stored = load_inventory_locked();
    if (stored.unavailable) return fail(inventory_unavailable_text(*stored.unavailable));
    auto item = std::find_if(stored.items.begin(), stored.items.end(),
                             [&](const InventoryItem& candidate) { return candidate.id == id; });
    if (item == stored.items.end()) return fail("Inventory item not found.");
    old_quantity = item->quantity;
    const auto quantity = moved_quantity(movement, old_quantity, amount);
    // Returns before the item is touched, so a movement that does not fit is not saved.
    if (!quantity) return fail(std::string(kOutOfRange));
    item->quantity = *quantity;
    if (stamped) {
      item->last_modified_by = *modified_by;
      item->last_modified_at = text::local_rfc3339(platform::now());
    }
    // A copy, since the iterator points into a list that ends with this block.
    saved = *item;
    // A failed save leaves here, so no activity entry or low-stock step follows a movement that
    // was not stored.
    if (auto written = save_inventory(stored.items); !written) return fail(std::move(written.error()));
  }
  // The store's lock is released: the activity log, the chat and the task board lock their own
  // files, and a slow task board must not hold up the next consumption.
  const std::string location = inventory_location_name(saved.locationId);
  const std::string_view word = movement == Movement::consumed ? "consumed" : "restocked";
  // A consumption of 3 is logged as "consumed 3x", with the action and the amount repeated as
  // separate fields.
  storage::append_activity(actor, fmt::format("{} {}x", word, amount), fmt::format("{} [{}]", saved.name, location),
                           json::Object::from_members({{"action_type", word}, {"qty", amount}}));
  // Gets the quantity from before the movement as well as the saved item, so both sides of the
  // change are known there. A restock skips it.
  if (movement == Movement::consumed) run_low_stock_step(saved, location, old_quantity, actor);
  return saved;
}

}  // namespace

// Also the path the store's lock is taken on, so code that locks the store must use this same
// function.
std::filesystem::path inventory_store_path() { return storage::data_dir() / "_inventory.json"; }

// Used only when a store is created or migrated, so an edit here does not reach stores that
// already hold their items. The ids and names also decide what a migration regards as already
// present.
std::vector<InventoryItem> starter_inventory() {
  // A medical base kit times 2 and food per household times 4 households.
  return {
      make_inventory_item("inv-adhesive-bandages", "Adhesive Bandages", 200, 50, "First Aid",
                          {"Sterile Gauze Pads", "Clean Cloth"}, "medical", "bandages"),
      make_inventory_item("inv-sterile-gauze", "Sterile Gauze Pads", 100, 20, "First Aid", {"Clean Cloth"}, "medical",
                          "pads"),
      make_inventory_item("inv-medical-tape", "Medical Tape", 40, 10, "First Aid", {"Cloth Strips"}, "medical",
                          "rolls"),
      make_inventory_item("inv-nitrile-gloves", "Nitrile Gloves", 200, 50, "Protective Equipment",
                          {"Handwashing with Soap and Water"}, "medical", "pairs"),
      make_inventory_item("inv-saline-wash", "Saline Wound Wash", 40, 10, "Wound Care", {"Clean Potable Water"},
                          "medical", "bottles"),
      make_inventory_item("inv-thermometer", "Digital Thermometers", 10, 2, "Monitoring", {"Clinical Observation"},
                          "medical", "units"),
      make_inventory_item("inv-oral-rehydration", "Oral Rehydration Salts", 60, 20, "Hydration",
                          {"Prepared Oral Rehydration Solution"}, "medical", "sachets"),
      make_inventory_item("inv-drinking-water", "Drinking Water", 192, 48, "Hydration", {"Water Purification Supply"},
                          "food", "litres"),
      make_inventory_item("inv-shelf-stable-meals", "Shelf-Stable Meals", 96, 24, "Prepared Food", {"Rice and Beans"},
                          "food", "meals"),
      make_inventory_item("inv-rice", "Rice", 20, 4, "Staple Food", {"Pasta", "Oats"}, "food", "kilograms",
                          {"gluten-free", "vegan"}),
      make_inventory_item("inv-canned-beans", "Canned Beans", 48, 12, "Staple Food",
                          {"Lentils", "Other Canned Protein"}, "food", "cans", {"gluten-free", "vegan"}),
  };
}

// These entries serve only for comparison and must keep their exact values. Changing even one
// would stop untouched copies in existing stores from matching, and they would no longer be
// migrated.
std::vector<InventoryItem> legacy_starter_inventory() {
  return {
      make_inventory_item("inv-txa", "TXA (Tranexamic Acid)", 10, 3, "Medication",
                          {"Direct Pressure", "Tourniquet", "Hemostatic Dressing"}, "medical", "units"),
      make_inventory_item("inv-gauze", "Combat Gauze", 50, 10, "Bandage", {"Standard Gauze", "Clean Cloth"}, "medical",
                          "units"),
      make_inventory_item("inv-tourniquet", "CAT Tourniquet", 25, 5, "Equipment",
                          {"Improvised Tourniquet (Cravat + Windlass)"}, "medical", "units"),
      make_inventory_item("inv-iv-fluid", "IV Fluids (Lactated Ringers 1L)", 20, 5, "Fluids",
                          {"Oral Rehydration Salts (if patient is conscious/can swallow)"}, "medical", "units"),
      make_inventory_item("inv-ketamine", "Ketamine (500mg vial)", 15, 5, "Medication",
                          {"Fentanyl Lozenge (OTFC)", "Morphine Auto-Injector"}, "medical", "units"),
      make_inventory_item("inv-chest-seal", "Vented Chest Seal", 30, 8, "Equipment",
                          {"Improvised 3-sided occlusive dressing (plastic + tape)"}, "medical", "units"),
  };
}

std::string inventory_unavailable_text(std::string_view reason) {
  return fmt::format("Inventory store is unavailable: {}", reason);
}

// Even this read takes the lock, because loading may write the starter list or a migrated one.
Result<std::vector<InventoryItem>> get_inventory() {
  auto lock = storage::lock_store_file(inventory_store_path());
  StoredInventory stored = load_inventory_locked();
  if (stored.unavailable) return fail(inventory_unavailable_text(*stored.unavailable));
  // The list is a member of a local object, so without the explicit move it would be copied.
  return std::move(stored.items);
}

// Takes no lock, so the caller must hold the store's lock from its read to this call. The list
// given replaces the whole file and must therefore be complete.
Status save_inventory(const std::vector<InventoryItem>& items) {
  return storage::write_json_secure(inventory_store_path(), items_value(items));
}

// Moves each item at one location id to the other. When none matches, the list is saved unchanged
// and the call still succeeds.
Status relocate_inventory_items(std::string_view from, std::string_view to) {
  auto lock = storage::lock_store_file(inventory_store_path());
  StoredInventory stored = load_inventory_locked();
  if (stored.unavailable) return fail(inventory_unavailable_text(*stored.unavailable));
  for (InventoryItem& item : stored.items) {
    if (item.locationId == from) item.locationId = std::string(to);
  }
  return save_inventory(stored.items);
}

Result<InventoryItem> add_inventory_item(InventoryItem item) {
  auto lock = storage::lock_store_file(inventory_store_path());
  StoredInventory stored = load_inventory_locked();
  if (stored.unavailable) return fail(inventory_unavailable_text(*stored.unavailable));
  // Copied rather than moved, because the same item is returned after the save.
  stored.items.push_back(item);
  if (auto written = save_inventory(stored.items); !written) return fail(std::move(written.error()));
  return item;
}

Result<json::Value> delete_inventory_item(std::string_view id) {
  auto lock = storage::lock_store_file(inventory_store_path());
  StoredInventory stored = load_inventory_locked();
  if (stored.unavailable) return fail(inventory_unavailable_text(*stored.unavailable));
  const auto removed = std::erase_if(stored.items, [&](const InventoryItem& item) { return item.id == id; });
  // Leaves before the save, so an unknown id causes no rewrite of the list.
  if (removed == 0) return fail("Inventory item not found");
  if (auto written = save_inventory(stored.items); !written) return fail(std::move(written.error()));
  return json::Value(json::Object::from_members({{"deleted", std::string(id)}, {"status", "ok"}}));
}

// Asking for more than is in stock succeeds and leaves 0. The low-stock step runs after the save,
// so its work does not hold the store's lock.
Result<InventoryItem> consume_inventory(std::string_view id, std::int64_t amount,
                                        const std::optional<std::string>& modified_by) {
  return move_stock(Movement::consumed, id, amount, modified_by);
}

// A sum that does not fit the 64-bit range is refused rather than capped, and the stored quantity
// stays as it was.
Result<InventoryItem> restock_inventory(std::string_view id, std::int64_t amount,
                                        const std::optional<std::string>& modified_by) {
  return move_stock(Movement::restocked, id, amount, modified_by);
}

}  // namespace kivo::commands
