// The inventory store and its item operations, the locations, the stock-activity views and
// the filter beside the record orders: what lands in which file, what is refused, and that a
// store the operations cannot read is never replaced.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../mesh/mesh_test_env.hpp"
#include "commands/logistics/inventory.hpp"
#include "commands/logistics/inventory_activity.hpp"
#include "commands/logistics/inventory_locations.hpp"
#include "commands/logistics/tasks.hpp"
#include "commands/record_order.hpp"
#include "json/json_write.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "storage/activity_log.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using mesh::testing::parse;
using records::InventoryItem;
using records::InventoryLocation;
using storage::testing::put;
using storage::testing::slurp;
// Runs the inventory, location and stock-activity operations against real files in the fixture's
// data directory, then compares both the answer and what the files hold. Set-up goes through the
// normal save functions or, for damaged content, puts raw text in place; stored_items() and
// activity() read back without the operations under test. Injected faults make single file
// operations fail. A change reads its store, saves it, and lets the activity entry and alerts
// follow a successful save, so after a refusal the tests compare the store's bytes and look for
// files that must not exist.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one larger than kMax, so -kMin does not fit the type. A consumption of kMin
// therefore cannot be computed by negating the amount.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Quantity comes before threshold, and both have the same type, so swapped arguments compile. The
// stamps, alternatives, dietary tags and best-before date keep their defaults, and a threshold of
// 0 keeps a consumption from alerting.
InventoryItem item(std::string id, std::string name, std::int64_t quantity, std::int64_t threshold,
                   std::string location = "loc-1") {
  InventoryItem made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.quantity = quantity;
  made.minThreshold = threshold;
  made.category = "Test";
  made.locationId = std::move(location);
  made.purpose = "medical";
  made.unit = "units";
  return made;
}

// Joins the ids in list order, so one comparison covers membership, order and duplicates.
std::string ids_of(const std::vector<InventoryItem>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i.id;
  return out;
}

class Inventory : public mesh::testing::MeshTest {
 protected:
  fs::path store() const { return data() / "_inventory.json"; }
  fs::path locations_file() const { return data() / "_inventory_locations.json"; }
  fs::path activity_file() const { return data() / "_activity.json"; }

  // Replaces the whole stored list, which lets table rows start over. The assertion ends this
  // helper alone, so a failed save is reported but the calling test runs on.
  void store_items(const std::vector<InventoryItem>& items) { ASSERT_TRUE(save_inventory(items)); }
  // Reads the file itself and not through get_inventory, which could write the starter list or
  // migrate old items and so change what is being checked.
  std::vector<InventoryItem> stored_items() const {
    return records::inventory_items_from_value(storage::read_json_secure(store()).value()).value();
  }
  // A missing log counts as empty. A log that exists must hold an array, as the pointer is used
  // unchecked; its content is moved out before the temporary read result ends.
  json::Array activity() const {
    if (!fs::exists(activity_file())) return {};
    return std::move(*storage::read_json_secure(activity_file()).value().as_array());
  }
  std::string activity_text() const { return json::write_compact(json::Value(activity())); }
};

// ---- loading, the starter list and the migration

TEST_F(Inventory, FirstLoadWritesTheElevenStarterItemsAndAnswersThem) {
  // With no store present this call both creates the file and answers its content. A read can
  // therefore write.
  const auto items = get_inventory().value();
  EXPECT_EQ(ids_of(items),
            "inv-adhesive-bandages,inv-sterile-gauze,inv-medical-tape,inv-nitrile-gloves,inv-saline-wash,"
            "inv-thermometer,inv-oral-rehydration,inv-drinking-water,inv-shelf-stable-meals,inv-rice,inv-canned-beans");
  EXPECT_EQ(stored_items(), items);
  // This form follows the record's own field order, unlike the stored one. The two picked entries
  // cover a medical item and a food item with dietary tags.
  EXPECT_EQ(records::inventory_item_to_json(items.at(5)),
            R"({"id":"inv-thermometer","name":"Digital Thermometers","quantity":10,"minThreshold":2,)"
            R"("category":"Monitoring","alternatives":["Clinical Observation"],"locationId":"loc-1",)"
            R"("purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":""})");
  EXPECT_EQ(records::inventory_item_to_json(items.at(9)),
            R"({"id":"inv-rice","name":"Rice","quantity":20,"minThreshold":4,"category":"Staple Food",)"
            R"("alternatives":["Pasta","Oats"],"locationId":"loc-1","purpose":"food","unit":"kilograms",)"
            R"("dietaryTags":["gluten-free","vegan"],"bestBefore":""})");
  // The stored form: sorted keys, no stamps while they are empty.
  EXPECT_EQ(json::write_compact(storage::read_json_secure(store()).value().as_array()->at(0)),
            R"({"alternatives":["Sterile Gauze Pads","Clean Cloth"],"bestBefore":"","category":"First Aid",)"
            R"("dietaryTags":[],"id":"inv-adhesive-bandages","locationId":"loc-1","minThreshold":50,)"
            R"("name":"Adhesive Bandages","purpose":"medical","quantity":200,"unit":"bandages"})");
}

TEST_F(Inventory, AnEmptiedStoreStaysEmpty) {
  // An existing empty list is a user's choice and differs from a missing file, which would be
  // filled with the starter items.
  put(store(), "[]");
  EXPECT_TRUE(get_inventory().value().empty());
  EXPECT_EQ(slurp(store()), "[]");
}

TEST_F(Inventory, UntouchedLegacyItemsAreReplacedByTheStarterList) {
  store_items(legacy_starter_inventory());
  log::Capture capture;
  const auto items = get_inventory().value();
  EXPECT_EQ(items, starter_inventory());
  EXPECT_EQ(stored_items(), starter_inventory());
  EXPECT_TRUE(capture.contains(log::Level::info, "Migrated untouched legacy starter inventory for Fieldkit"));
  // Once migrated, the next load writes nothing.
  const std::string after = slurp(store());
  // A second capture, because the first one already holds the migration message.
  log::Capture again;
  EXPECT_EQ(get_inventory().value(), starter_inventory());
  EXPECT_EQ(slurp(store()), after);
  EXPECT_FALSE(again.contains(log::Level::info, "Migrated"));
}

TEST_F(Inventory, MigrationKeepsTouchedItemsAndSkipsStarterNamesAlreadyPresent) {
  auto legacy = legacy_starter_inventory();
  legacy[1].quantity = 49;  // the combat gauze was used
  // The lower-case "rice" under another id still stops the starter "Rice" from being added. Names
  // are compared without regard to case, and ids play no part.
  legacy.push_back(item("custom-1", "rice", 3, 0));
  store_items(legacy);
  const auto items = get_inventory().value();
  // Kept items come first in their old order, then the starter items not yet present: 2 kept and
  // 10 of 11 added make 12.
  EXPECT_EQ(ids_of(items),
            "inv-gauze,custom-1,inv-adhesive-bandages,inv-sterile-gauze,inv-medical-tape,inv-nitrile-gloves,"
            "inv-saline-wash,inv-thermometer,inv-oral-rehydration,inv-drinking-water,inv-shelf-stable-meals,"
            "inv-canned-beans");
  EXPECT_EQ(items[0].quantity, 49);
  EXPECT_EQ(stored_items(), items);
}

TEST_F(Inventory, AFailedMigrationWriteIsLoggedAndTheListStillAnswered) {
  store_items(legacy_starter_inventory());
  const std::string before = slurp(store());
  log::Capture capture;
  // Armed after the set-up save, so the first rename to fail is the one that would put the
  // migrated list in place.
  platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
  // The caller gets the migrated list while the file still holds the legacy one, so a later load
  // finds the same items to migrate again.
  EXPECT_EQ(get_inventory().value(), starter_inventory());
  EXPECT_EQ(slurp(store()), before);
  bool logged = false;
  for (const auto& line : capture.lines()) {
    logged |=
        line.level == log::Level::error &&
        line.message.rfind("Failed to persist role-aware inventory migration: Failed to atomically replace ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// ---- a store that cannot be used is never replaced

// A damaged store answered as the starter list would show 200 gloves where 10 were left.
TEST_F(Inventory, AnUnusableStoreIsAnErrorToItsReaderAndRefusesEveryChange) {
  const std::string path = store().string();
  // Only the beginning of the reason is compared, as the parser's details follow. The rows go from
  // text that does not parse, over JSON that is no list, to a list whose item lacks a field or
  // gives a quantity as 5.0, which is refused even though its value is whole.
  struct Case {
    const char* content;
    std::string reason_start;
  } cases[] = {
      {"{", "Failed to parse JSON from " + path + ": "},
      {R"({"id":"inv-x"})", path + " is not a list of inventory items: "},
      {R"([{"id":"inv-x","name":"X"}])", path + " is not a list of inventory items: missing field `quantity`"},
      {R"([{"id":"inv-x","name":"X","quantity":5.0,"minThreshold":0,"category":"","alternatives":[]}])",
       path + " is not a list of inventory items: invalid type: floating point `5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(store(), c.content);
    log::Capture capture;
    auto read = get_inventory();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("Inventory store is unavailable: " + c.reason_start, 0), 0u) << read.error();
    bool logged = false;
    for (const auto& line : capture.lines()) {
      logged |= line.level == log::Level::error &&
                line.message.rfind("Inventory store is unavailable: " + c.reason_start, 0) == 0;
    }
    EXPECT_TRUE(logged);

    // "inv-thermometer" is an id of the starter list. If an operation fell back to that list, its
    // delete, consume or restock would find the item and succeed, so these calls tell a refusal
    // from a silent replacement.
    const std::vector<std::string> refusals = {
        add_inventory_item(item("inv-new", "New", 1, 0)).error(),
        delete_inventory_item("inv-thermometer").error(),
        consume_inventory("inv-thermometer", 1, "Ann").error(),
        restock_inventory("inv-thermometer", 1, "Ann").error(),
        relocate_inventory_items("loc-2", "loc-1").error(),
    };
    for (const std::string& refusal : refusals) {
      EXPECT_EQ(refusal.rfind("Inventory store is unavailable: " + c.reason_start, 0), 0u) << refusal;
    }
    // The damaged text stays byte for byte, so it can still be examined or repaired by hand.
    EXPECT_EQ(slurp(store()), c.content);
    EXPECT_FALSE(fs::exists(activity_file()));
  }
}

TEST_F(Inventory, AStoreWhoseMetadataCannotBeReadIsNotFilledWithTheStarterList) {
  store_items({item("inv-a", "A", 1, 0)});
  const std::string before = slurp(store());
  const fs::path target = store();
  // Fails the metadata lookup for this one path and lets other operations through with 0. The
  // store exists, but the code cannot tell; treating that as a missing file would overwrite the
  // item with the starter list.
  platform::ScopedFault fault([target](platform::Op op, const fs::path& path) {
    return op == platform::Op::stat && path == target ? EACCES : 0;
  });
  EXPECT_EQ(get_inventory().error(),
            "Inventory store is unavailable: Failed to read " + target.string() + ": Permission denied (os error 13)");
  // A change meets the same failed lookup and answers the same text, so it too stops before
  // writing.
  EXPECT_EQ(consume_inventory("inv-a", 1, std::nullopt).error(),
            "Inventory store is unavailable: Failed to read " + target.string() + ": Permission denied (os error 13)");
  EXPECT_EQ(slurp(store()), before);
}

// ---- add and delete

TEST_F(Inventory, DuplicateIdsAreKeptConsumedFirstAndDeletedTogether) {
  store_items({item("inv-a", "A", 10, 0)});
  const InventoryItem second = item("inv-a", "A again", 5, 0);
  // Adding does not look for an existing id; the second item is appended after the first.
  EXPECT_EQ(add_inventory_item(second).value(), second);
  // The first match is used: 10 - 3 gives 7 while the second item keeps its 5.
  EXPECT_EQ(consume_inventory("inv-a", 3, std::nullopt).value().quantity, 7);
  const auto both = stored_items();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].quantity, 7);
  EXPECT_EQ(both[1], second);
  // Deletion goes by id and removes both matches, where consumption touched one.
  EXPECT_EQ(json::write_compact(delete_inventory_item("inv-a").value()), R"({"deleted":"inv-a","status":"ok"})");
  EXPECT_TRUE(stored_items().empty());
}

TEST_F(Inventory, UnknownIdsAreRefusedWithTheirTextsAndWriteNothing) {
  store_items({item("inv-a", "A", 10, 0)});
  const std::string before = slurp(store());
  // The delete text has no full stop and the other two have one. They are compared in full, so
  // making them alike would fail here.
  EXPECT_EQ(delete_inventory_item("inv-b").error(), "Inventory item not found");
  EXPECT_EQ(consume_inventory("inv-b", 1, "Ann").error(), "Inventory item not found.");
  EXPECT_EQ(restock_inventory("inv-b", 1, "Ann").error(), "Inventory item not found.");
  EXPECT_EQ(slurp(store()), before);
  EXPECT_FALSE(fs::exists(activity_file()));
}

// ---- consume and restock

TEST_F(Inventory, QuantitiesMoveByTheAmountWithAFloorOnlyForConsumption) {
  // A negative amount reverses the direction: consuming -3 from 4 gives 7, and restocking -5 from
  // 3 gives -2, as a restock has no floor. A consumption ending below 0 is stored as 0, even when
  // it began at -5. The last two rows land exactly on the ends of the range and must still be
  // accepted.
  struct Case {
    bool consume;
    std::int64_t quantity, amount, expected;
  } cases[] = {
      {true, 3, 5, 0},
      {true, 10, 0, 10},
      {true, 4, -3, 7},
      {true, -5, 2, 0},
      {true, -5, kMax, 0},  // the exact difference lies below the range: still 0
      {false, 3, -5, -2},
      {false, 3, 5, 8},
      {false, kMax - 1, 1, kMax},
      {false, kMin + 1, -1, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.consume ? "consume " : "restock ") << c.amount << " from " << c.quantity);
    store_items({item("inv-a", "A", c.quantity, 0)});
    auto moved = c.consume ? consume_inventory("inv-a", c.amount, std::nullopt)
                           : restock_inventory("inv-a", c.amount, std::nullopt);
    ASSERT_TRUE(moved) << moved.error();
    // The answer and the file are checked separately, as either could carry a quantity the other
    // lacks.
    EXPECT_EQ(moved->quantity, c.expected);
    EXPECT_EQ(stored_items().at(0).quantity, c.expected);
  }
}

TEST_F(Inventory, AQuantityOutsideTheRangeIsRefusedAndNothingIsWritten) {
  // Sums just past the range. Consuming kMin from 0 would give kMax + 1, and so would consuming
  // -kMax from 1; restocking kMin + 1 onto -2 would give kMin - 1. For a consumption only the
  // upper end can be refused, since results below the range are floored to 0.
  struct Case {
    bool consume;
    std::int64_t quantity, amount;
  } cases[] = {
      {false, kMax, 1}, {false, 1, kMax}, {false, kMin, -1}, {false, -2, kMin + 1},
      {true, 1, kMin},  {true, 0, kMin},  {true, 1, -kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.consume ? "consume " : "restock ") << c.amount << " from " << c.quantity);
    store_items({item("inv-a", "A", c.quantity, 5)});
    const std::string before = slurp(store());
    auto moved = c.consume ? consume_inventory("inv-a", c.amount, "Ann") : restock_inventory("inv-a", c.amount, "Ann");
    EXPECT_EQ(moved.error(), "Invalid quantity: result is outside the 64-bit integer range");
    EXPECT_EQ(slurp(store()), before);
  }
  // Checked once after the loop. No row removes these files, so a log entry or chat copy from any
  // of them would still be there.
  EXPECT_FALSE(fs::exists(activity_file()));
  EXPECT_FALSE(fs::exists(chat_file()));
}

TEST_F(Inventory, ConsumptionStampsTheItemAndRecordsTheMovement) {
  // A quarter of a second makes the fraction visible in both the stamp and the log entry; at a
  // whole second the texts carry none.
  set_now(mesh::testing::at(std::chrono::milliseconds(250)));
  store_items({item("inv-a", "Splints", 10, 0, "loc-9")});
  // The trailing space is deliberate: the name must reach the stamp and the log entry unchanged,
  // not trimmed.
  const InventoryItem consumed = consume_inventory("inv-a", 3, "Ann ").value();
  EXPECT_EQ(records::inventory_item_to_json(consumed),
            R"({"id":"inv-a","name":"Splints","quantity":7,"minThreshold":0,"category":"Test","alternatives":[],)"
            R"("locationId":"loc-9","purpose":"medical","unit":"units","dietaryTags":[],"bestBefore":"",)"
            R"("last_modified_by":"Ann ","last_modified_at":"2026-12-19T06:30:05.250+00:00"})");
  EXPECT_EQ(stored_items().at(0), consumed);
  // A location the locations store does not know shows as its id.
  EXPECT_EQ(activity_text(),
            R"([{"action":"consumed 3x","action_type":"consumed","qty":3,)"
            R"("target":"Splints [loc-9]","timestamp":"2026-12-19T06:30:05.250+00:00","who":"Ann "}])");
}

TEST_F(Inventory, WithoutAModifierTheStampsStayAndTheActorIsUnknown) {
  InventoryItem stamped = item("inv-a", "Masks", 10, 0);
  stamped.last_modified_by = "Bo";
  stamped.last_modified_at = "2026-01-01T00:00:00+00:00";
  // A missing name and an empty one must behave alike: the earlier stamps stay, and the log entry
  // names "unknown".
  for (const std::optional<std::string>& modifier : {std::optional<std::string>(), std::optional<std::string>("")}) {
    store_items({stamped});
    // An amount of 0 changes no quantity but is still recorded as a movement.
    const InventoryItem restocked = restock_inventory("inv-a", 0, modifier).value();
    EXPECT_EQ(restocked.last_modified_by, "Bo");
    EXPECT_EQ(restocked.last_modified_at, "2026-01-01T00:00:00+00:00");
  }
  // Two entries, one per pass, because the loop rewrites the inventory and leaves the activity log
  // to grow.
  EXPECT_EQ(activity_text(), R"([{"action":"restocked 0x","action_type":"restocked","qty":0,)"
                             R"("target":"Masks [Main Supply Room]","timestamp":"2026-12-19T06:30:05+00:00",)"
                             R"("who":"unknown"},)"
                             R"({"action":"restocked 0x","action_type":"restocked","qty":0,)"
                             R"("target":"Masks [Main Supply Room]","timestamp":"2026-12-19T06:30:05+00:00",)"
                             R"("who":"unknown"}])");
}

TEST_F(Inventory, AFailedSaveIsAnsweredAndNothingFollowsIt) {
  // 10 - 8 leaves 2, below the threshold of 5, so a successful save would bring a log entry, a
  // chat copy and a task. Their absence then shows that the save comes first.
  store_items({item("inv-a", "A", 10, 5)});
  // Obtains the key before the fault is armed, so that creating it cannot use up the one failing
  // rename.
  ASSERT_NE(storage::installation_key(), nullptr);
  const std::string before = slurp(store());
  {
    // The inner block lifts the fault before the later checks read the stores again.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, EIO));
    const auto consumed = consume_inventory("inv-a", 8, "Ann");
    ASSERT_FALSE(consumed);
    EXPECT_EQ(consumed.error().rfind("Failed to atomically replace " + store().string() + " from ", 0), 0u)
        << consumed.error();
  }
  EXPECT_EQ(slurp(store()), before);
  EXPECT_FALSE(fs::exists(activity_file()));
  EXPECT_FALSE(fs::exists(chat_file()));
  EXPECT_TRUE(load_tasks().empty());
}

TEST_F(Inventory, EightThreadsConsumingOneItemLoseNoConsumptionAndCrossOnce) {
  // 8 threads times 100 consumptions take 800 from 900 and end exactly at the threshold of 100.
  // The second item would show a save that mixed up or dropped its neighbours.
  store_items({item("inv-a", "Gloves", 900, 100), item("inv-b", "Tape", 7, 0)});
  mesh::testing::BroadcastRecorder broadcasts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // Results are ignored inside the threads; a failed or lost consumption shows afterwards as a
      // quantity above 100.
      for (int i = 0; i < 100; ++i) (void)consume_inventory("inv-a", 1, "Ann");
    });
  }
  // All threads must have ended before the files and the recorder are read, or the counts could
  // still change.
  for (auto& thread : threads) thread.join();
  const auto items = stored_items();
  EXPECT_EQ(items.at(0).quantity, 100);
  EXPECT_EQ(items.at(1).quantity, 7);
  const json::Array log = activity();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), records::is_stock_movement), 800);
  // Only the consumption from 101 to 100 crossed the threshold (its task left the 801st entry).
  EXPECT_EQ(log.size(), 801u);
  const auto tasks = load_tasks();
  // With reading and saving not held together, two threads could both see 101 and open two tasks.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].description, "Inventory for Gloves has fallen to 100 units (threshold: 100).");
  // The recorder also holds the chat and task events, so announcements are counted by their type
  // text, adding 0 or 1 per event.
  std::size_t announcements = 0;
  for (const std::string& seen : broadcasts.seen())
    announcements += seen.find(R"("type":"announcement")") != std::string::npos;
  EXPECT_EQ(announcements, 1u);
}

// ---- locations

TEST_F(Inventory, WithoutALocationsFileTheDefaultIsWrittenAndNamed) {
  // Looking up a name writes nothing: the default location is known without a file, and an unknown
  // or empty id comes back as it is. Listing the locations below is what creates the file.
  EXPECT_EQ(inventory_location_name("loc-1"), "Main Supply Room");
  EXPECT_EQ(inventory_location_name("loc-7"), "loc-7");
  EXPECT_EQ(inventory_location_name(""), "");
  EXPECT_FALSE(fs::exists(locations_file()));
  EXPECT_EQ(get_inventory_locations().value(), (std::vector<InventoryLocation>{{"loc-1", "Main Supply Room"}}));
  EXPECT_EQ(json::write_compact(storage::read_json_secure(locations_file()).value()),
            R"([{"id":"loc-1","name":"Main Supply Room"}])");
}

TEST_F(Inventory, AddingAppendsOrRenamesAndAnEmptyListStaysWithoutTheDefault) {
  // An existing empty list is respected, so the default location is not put back on reading or
  // adding.
  put(locations_file(), "[]");
  EXPECT_TRUE(get_inventory_locations().value().empty());
  EXPECT_EQ(add_inventory_location({"loc-2", "Tent"}).value(), (InventoryLocation{"loc-2", "Tent"}));
  // A known id is renamed in place instead of being appended a second time.
  EXPECT_EQ(add_inventory_location({"loc-2", "Big tent"}).value(), (InventoryLocation{"loc-2", "Big tent"}));
  EXPECT_EQ(get_inventory_locations().value(), (std::vector<InventoryLocation>{{"loc-2", "Big tent"}}));
  EXPECT_EQ(inventory_location_name("loc-2"), "Big tent");
  // The default name is still found although the stored list has no entry for it.
  EXPECT_EQ(inventory_location_name("loc-1"), "Main Supply Room");

  fs::remove(locations_file());
  // With the file gone, adding starts from the default list, so the new location comes second.
  EXPECT_TRUE(add_inventory_location({"loc-3", "Truck"}));
  EXPECT_EQ(get_inventory_locations().value(),
            (std::vector<InventoryLocation>{{"loc-1", "Main Supply Room"}, {"loc-3", "Truck"}}));
}

TEST_F(Inventory, UpdateRenamesTheStoredEntryAndAnswersTheLocationAsGiven) {
  // Plural "Locations" means there is no file at all, and an update does not create one. The
  // singular text further down means the file exists but lacks the id.
  EXPECT_EQ(update_inventory_location("loc-1", {"x", "Store"}).error(), "Locations not found");
  EXPECT_FALSE(fs::exists(locations_file()));
  (void)get_inventory_locations();
  EXPECT_EQ(update_inventory_location("loc-5", {"loc-5", "Nowhere"}).error(), "Location not found");
  // The first argument selects the entry. The id inside the given location is echoed in the answer
  // but not stored, so an update cannot change an id.
  EXPECT_EQ(update_inventory_location("loc-1", {"other-id", "Store A"}).value(),
            (InventoryLocation{"other-id", "Store A"}));
  EXPECT_EQ(get_inventory_locations().value(), (std::vector<InventoryLocation>{{"loc-1", "Store A"}}));
}

TEST_F(Inventory, DeletingALocationMovesItsItemsHomeWithTheirStamps) {
  // The default location is refused by its id even with no file present; it is where the items of
  // deleted locations go.
  EXPECT_EQ(delete_inventory_location("loc-1").error(), "Cannot delete default location loc-1");
  EXPECT_EQ(delete_inventory_location("loc-2").error(), "Locations not found");
  EXPECT_FALSE(fs::exists(locations_file()));
  EXPECT_FALSE(fs::exists(store()));

  ASSERT_TRUE(add_inventory_location({"loc-2", "Tent"}));
  InventoryItem stamped = item("inv-b", "B", 2, 0, "loc-2");
  stamped.last_modified_by = "Bo";
  stamped.last_modified_at = "2026-01-01T00:00:00+00:00";
  // Three items sit in "loc-2", around one in "loc-3". That one must stay where it is, although
  // "loc-3" is not a stored location either.
  store_items({item("inv-a", "A", 1, 0, "loc-2"), stamped, item("inv-c", "C", 3, 0, "loc-3"),
               item("inv-d", "D", 4, 0, "loc-2")});
  EXPECT_EQ(delete_inventory_location("loc-9").error(), "Location not found");
  EXPECT_EQ(json::write_compact(delete_inventory_location("loc-2").value()), R"({"deleted":"loc-2","status":"ok"})");
  EXPECT_EQ(get_inventory_locations().value(), (std::vector<InventoryLocation>{{"loc-1", "Main Supply Room"}}));
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].locationId, "loc-1");
  // Expects the old record with nothing but the location changed, so the move does not restamp the
  // item with a new modifier or time.
  stamped.locationId = "loc-1";
  EXPECT_EQ(items[1], stamped);
  EXPECT_EQ(items[2].locationId, "loc-3");
  EXPECT_EQ(items[3].locationId, "loc-1");
  // Moving items between locations is not a stock movement and leaves no log entry.
  EXPECT_FALSE(fs::exists(activity_file()));
}

TEST_F(Inventory, AnUnusableLocationsFileIsUnavailableAndNeverReplaced) {
  const std::string path = locations_file().string();
  // The first row does not parse. The second is a list whose entry is itself an array with one
  // element where two are needed.
  struct Case {
    const char* content;
    std::string reason;
  } cases[] = {
      {"[", "Failed to parse JSON from " + path + ": "},
      {R"([["loc-2"]])", path + " is not a list of inventory locations: invalid length 1, expected struct "
                                "InventoryLocation with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    put(locations_file(), c.content);
    log::Capture capture;
    auto listed = get_inventory_locations();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().rfind("Inventory location store is unavailable: " + c.reason, 0), 0u) << listed.error();
    // Looking up a name does not fail on an unusable file; it falls back to the default name or
    // the id, so callers still have a text to show.
    EXPECT_EQ(inventory_location_name("loc-1"), "Main Supply Room");
    EXPECT_EQ(inventory_location_name("loc-2"), "loc-2");
    bool logged = false;
    for (const auto& line : capture.lines()) {
      logged |= line.level == log::Level::error &&
                line.message.rfind("Inventory location store is unavailable: " + c.reason, 0) == 0;
    }
    EXPECT_TRUE(logged);
    const std::vector<std::string> refusals = {
        add_inventory_location({"loc-3", "Truck"}).error(),
        update_inventory_location("loc-2", {"loc-2", "Tent"}).error(),
        delete_inventory_location("loc-2").error(),
    };
    // All three changes stop at the failed read, before anything is written.
    for (const std::string& refusal : refusals) {
      EXPECT_EQ(refusal.rfind("Inventory location store is unavailable: " + c.reason, 0), 0u) << refusal;
    }
    EXPECT_EQ(slurp(locations_file()), c.content);
  }
  // The refused deletion ended before it reached the items, so no inventory store was created.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Inventory, ALocationDeletedOverAnUnusableInventoryStaysDeleted) {
  ASSERT_TRUE(add_inventory_location({"loc-2", "Tent"}));
  // Damages the inventory after the location is stored, so the deletion gets past the locations
  // and fails when it moves the items.
  put(store(), "{");
  const auto deleted = delete_inventory_location("loc-2");
  EXPECT_EQ(deleted.error().rfind("Inventory store is unavailable: Failed to parse JSON from ", 0), 0u)
      << deleted.error();
  // The location list is saved before the items are moved and is not rolled back. An error from
  // this call can therefore mean that the location is gone while its items were not moved.
  EXPECT_EQ(get_inventory_locations().value(), (std::vector<InventoryLocation>{{"loc-1", "Main Supply Room"}}));
  EXPECT_EQ(slurp(store()), "{");
}

// ---- stock activity

json::Value entry(std::string action) {
  return json::Value(json::Object::from_members({{"action", std::move(action)}, {"who", "Ann"}}));
}

TEST(StockActivityFilter, DropsStockMovementsAndKeepsEverythingElseInOrder) {
  // An entry is dropped when its action contains "consumed" or "restocked", with exact case and at
  // any position, so the last one goes as well. A missing or numeric action and an entry that is a
  // plain string are kept.
  std::vector<json::Value> entries = {
      entry("consumed"),
      entry("Consumed 2x"),
      entry("consumed x 2"),
      entry("restock"),
      entry("restocked 5 units"),
      json::Value(json::Object::from_members({{"who", "Bo"}})),
      json::Value(json::Object::from_members({{"action", 7}})),
      json::Value("consumed"),
      entry("task created: consumed?"),
  };
  EXPECT_EQ(json::write_compact(json::Value(json::Array(filter_stock_activity(entries)))),
            R"([{"action":"Consumed 2x","who":"Ann"},{"action":"restock","who":"Ann"},{"who":"Bo"},)"
            R"({"action":7},"consumed"])");
  EXPECT_TRUE(filter_stock_activity({}).empty());
}

TEST_F(Inventory, TheViewAnswersTheNewestMovementsAndTheClearKeepsTheRest) {
  json::Array log;
  // Every fifth entry is a task, so 150 entries hold 120 movements and 30 others, with "created
  // task 149" at the very end.
  for (int i = 0; i < 150; ++i) {
    log.push_back(i % 5 == 4 ? entry("created task " + std::to_string(i))
                             : entry("consumed " + std::to_string(i) + "x"));
  }
  ASSERT_TRUE(storage::write_json_secure(activity_file(), json::Value(log)));

  // Without a limit the view answers 50. The limit applies after the filtering: the last 50 log
  // entries would contain just 40 movements.
  const json::Value newest = get_inventory_activity(std::nullopt).value();
  ASSERT_EQ(newest.as_array()->size(), 50u);
  // 120 movements; the newest 50 start at the 71st, entry 87 of the log.
  EXPECT_EQ(newest.as_array()->front(), entry("consumed 87x"));
  EXPECT_EQ(newest.as_array()->back(), entry("consumed 148x"));
  // The newest two are chosen but answered oldest first, in log order.
  EXPECT_EQ(json::write_compact(get_inventory_activity(2).value()),
            R"([{"action":"consumed 147x","who":"Ann"},{"action":"consumed 148x","who":"Ann"}])");
  // A limit of 0 means no entries and is not read as a missing limit.
  EXPECT_EQ(json::write_compact(get_inventory_activity(0).value()), "[]");
  // A limit above the number of movements answers all 120.
  EXPECT_EQ(get_inventory_activity(1000).value().as_array()->size(), 120u);

  // Counts the removed movements, not the entries left over.
  EXPECT_EQ(json::write_compact(clear_inventory_activity().value()), R"({"removed":120,"status":"ok"})");
  const json::Array kept = activity();
  ASSERT_EQ(kept.size(), 30u);
  EXPECT_EQ(kept.front(), entry("created task 4"));
  EXPECT_EQ(kept.back(), entry("created task 149"));
  EXPECT_EQ(json::write_compact(get_inventory_activity(std::nullopt).value()), "[]");
}

TEST_F(Inventory, WithoutALogTheViewsAnswerEmptyAndCreateNothing) {
  EXPECT_EQ(json::write_compact(get_inventory_activity(std::nullopt).value()), "[]");
  // Clearing a missing log succeeds with 0 removed and does not create the file.
  EXPECT_EQ(json::write_compact(clear_inventory_activity().value()), R"({"removed":0,"status":"ok"})");
  EXPECT_FALSE(fs::exists(activity_file()));
}

TEST_F(Inventory, ALogThatIsNotAnArrayIsRefusedAndLeftAlone) {
  ASSERT_TRUE(storage::write_json_secure(activity_file(), parse(R"({"action":"consumed 1x"})")));
  const std::string before = slurp(activity_file());
  // The view and the clear refuse the same content with different endings, one about hiding
  // corruption and one about overwriting.
  EXPECT_EQ(get_inventory_activity(std::nullopt).error(),
            "Inventory activity store is not a JSON array; refusing to hide corruption");
  EXPECT_EQ(clear_inventory_activity().error(),
            "Inventory activity store is not a JSON array; refusing to overwrite it");
  EXPECT_EQ(slurp(activity_file()), before);

  // Raw text that fails in decryption, before the check for an array is reached. The clear passes
  // that error on and leaves the bytes as they were.
  put(activity_file(), "KIVOENC1 damaged");
  const auto unreadable = clear_inventory_activity();
  EXPECT_EQ(unreadable.error().rfind("Failed to decrypt " + activity_file().string(), 0), 0u) << unreadable.error();
  EXPECT_EQ(slurp(activity_file()), "KIVOENC1 damaged");
}

}  // namespace
}  // namespace kivo::commands
