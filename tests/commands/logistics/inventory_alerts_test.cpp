// The low-stock step of a consumption: when it fires, what goes out to the devices, what is
// copied into the chat, which restock task is opened, and that none of its failures turns a
// consumption into an error.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../mesh/mesh_test_env.hpp"
#include "commands/logistics/inventory.hpp"
#include "commands/logistics/inventory_alerts.hpp"
#include "commands/logistics/inventory_locations.hpp"
#include "commands/logistics/tasks.hpp"
#include "json/json_write.hpp"
#include "mesh/chat_store.hpp"
#include "platform/log.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using mesh::testing::BroadcastRecorder;
using mesh::testing::parse;
using records::InventoryItem;
using storage::testing::put;
using storage::testing::slurp;

// Saves a one-item inventory, moves its quantity through consume_inventory or restock_inventory,
// and compares what the low-stock step left behind: recorded broadcasts, the chat store, the task
// list and captured log lines. An alert depends on the quantity after the consumption, while a
// restock task also needs the quantity before it to lie above the threshold. The tests share one
// data directory per fixture, so the table tests remove its stores before each row. Recorders and
// captures are created before the call they watch and read after it. Expected texts hold exact
// timestamps, which relies on the fixture's fixed clock.
InventoryItem stock(std::string name, std::int64_t quantity, std::int64_t threshold, std::string purpose = "medical",
                    std::string unit = "units", std::string location = "loc-1") {
  InventoryItem made;
  made.id = "inv-test";
  made.name = std::move(name);
  made.quantity = quantity;
  made.minThreshold = threshold;
  made.category = "Test";
  made.locationId = std::move(location);
  made.purpose = std::move(purpose);
  made.unit = std::move(unit);
  return made;
}

// A missing or non-string type gives "", so an odd event shows up as a mismatch in the compared
// list. The event itself must be a JSON object, since the object pointer is used without a check.
std::string type_of(const std::string& event_json) {
  const json::Value event = parse(event_json);
  const json::Value* type = event.as_object()->find("type");
  return type && type->as_string() ? *type->as_string() : "";
}

// Keeps the order of sending, so comparing the result with a list checks the order and the number
// of events as well as their types.
std::vector<std::string> types_of(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(type_of(event));
  return out;
}

// Filters on level and target together, so a warning logged under another target or an error of
// the inventory code does not disturb an exact comparison.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn && line.target == "app_lib::inventory") out.push_back(line.message);
  }
  return out;
}

class LowStock : public mesh::testing::MeshTest {
 protected:
  fs::path tasks_file() const { return data() / "_tasks.json"; }
  // Without this the chat messages and tasks of earlier rows would add to the counts of the next
  // one. Removing a file that does not exist is no error, so the first row may call it too. The
  // locations file is not in the list, so a location added before a loop lasts through it.
  void reset_stores() {
    for (const char* name : {"_inventory.json", "_chat.json", "_tasks.json", "_activity.json"})
      fs::remove(data() / name);
  }
  json::Array chat() const { return mesh::read_chat_store().value(); }
};

TEST_F(LowStock, FiresOnADepletionOrAFallToTheThresholdAndOpensATaskOnlyFromAbove) {
  // The two texts vary separately: an event with an empty priority is an alert that opens no task.
  // For 4 - 4 with threshold 5 the stock runs out and alerts, but 4 was not above 5. For 0 - (-3)
  // the new quantity 3 lies between 1 and 5, which announces, and again no task follows because 0
  // was not above 5.
  struct Case {
    std::int64_t quantity, threshold, amount;
    const char* event;     // the first broadcast's type, "" for none
    const char* priority;  // the restock task's, "" for none
  } cases[] = {
      {10, 5, 5, "announcement", "urgent"},  // new equals the threshold
      {6, 5, 1, "announcement", "urgent"},
      {10, 5, 10, "emergency", "critical"},  // runs out
      {10, 5, 12, "emergency", "critical"},  // more than there was
      {4, 5, 1, "", ""},                     // already below before
      {5, 5, 0, "", ""},                     // at the threshold and unchanged
      {4, 5, 4, "emergency", ""},            // runs out from below: alert again, no second task
      {0, 5, 1, "", ""},                     // nothing to run out
      {-2, 5, -2, "", ""},                   // from below 0 to 0 is no depletion
      {0, 5, -3, "announcement", ""},        // up from nothing into the low range
      {6, 5, -1, "", ""},                    // raised above
      {1, 0, 1, "", ""},                     // no threshold, no alert
      {10, -1, 10, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.quantity << " - " << c.amount << ", threshold " << c.threshold);
    reset_stores();
    ASSERT_TRUE(save_inventory({stock("Splints", c.quantity, c.threshold)}));
    BroadcastRecorder broadcasts;
    ASSERT_TRUE(consume_inventory("inv-test", c.amount, "Ann"));
    const auto types = types_of(broadcasts.seen());
    const auto tasks = load_tasks();
    if (*c.event == '\0') {
      EXPECT_TRUE(types.empty());
      // Checks for the file and not for an empty list, so even creating an empty chat store would
      // fail here.
      EXPECT_FALSE(fs::exists(chat_file()));
    } else if (*c.priority == '\0') {
      // One chat message is stored while the alert is the sole broadcast, so the alert's chat copy
      // is written without a "chat" event of its own.
      EXPECT_EQ(types, std::vector<std::string>{c.event});
      EXPECT_EQ(chat().size(), 1u);
    } else {
      // The alert goes out before the task is created. The "chat" event and the second stored
      // message come with the task, as the branch above shows by having neither.
      EXPECT_EQ(types, (std::vector<std::string>{c.event, "chat", "new_task_notify"}));
      EXPECT_EQ(chat().size(), 2u);
    }
    ASSERT_EQ(tasks.size(), *c.priority == '\0' ? 0u : 1u);
    if (!tasks.empty()) EXPECT_EQ(tasks[0].priority, c.priority);
  }
}

TEST_F(LowStock, TheEventChatCopyAndLogLineNameTheKindOfStock) {
  // Gives "loc-2" a name for the Rice rows. Stored once before the loop, because the rows do not
  // reset the locations.
  ASSERT_TRUE(add_inventory_location({"loc-2", "Pantry"}));
  struct Case {
    InventoryItem item;
    std::int64_t amount;
    std::string event;
    std::string copy;
    std::string warning;
  } cases[] = {
      {stock("Digital Thermometers", 10, 2), 8,
       R"j({"message":"⚠️ SUPPLY ALERT: Digital Thermometers at Main Supply Room is critically low (2 units, min: 2)",)j"
       R"j("sender_name":"System","sound":"general","timestamp":1797661805,"type":"announcement"})j",
       "⚠️ SUPPLY ALERT: Digital Thermometers at Main Supply Room — 2 units remaining (threshold: 2)",
       "SUPPLY ALERT: Digital Thermometers at Main Supply Room — 2 units remaining (threshold: 2)"},
      {stock("Rice", 20, 4, "food", "kilograms", "loc-2"), 17,
       R"j({"message":"⚠️ FOOD STOCK ALERT: Rice at Pantry is critically low (3 kilograms, min: 4)",)j"
       R"j("sender_name":"System","sound":"general","timestamp":1797661805,"type":"announcement"})j",
       "⚠️ FOOD STOCK ALERT: Rice at Pantry — 3 kilograms remaining (threshold: 4)",
       "FOOD STOCK ALERT: Rice at Pantry — 3 kilograms remaining (threshold: 4)"},
      {stock("Rice", 20, 4, "food", "kilograms", "loc-2"), 20,
       R"j({"bed":"","categories":["inventory","food"],"categories_text":"Food Stock",)j"
       R"j("notes":"Rice at Pantry is DEPLETED (0 kilograms remaining)","sender_name":"System",)j"
       R"j("sound":"announcement","timestamp":1797661805,"type":"emergency","ward":""})j",
       "🚨 FOOD STOCK EMERGENCY: Rice at Pantry is DEPLETED — consider substitutes",
       "FOOD STOCK EMERGENCY: Rice at Pantry is DEPLETED"},
      // Only "food" exactly is food stock.
      {stock("Oats", 3, 1, "Food", "bags"), 3,
       R"j({"bed":"","categories":["inventory"],"categories_text":"Inventory & Supply",)j"
       R"j("notes":"Oats at Main Supply Room is DEPLETED (0 bags remaining)","sender_name":"System",)j"
       R"j("sound":"announcement","timestamp":1797661805,"type":"emergency","ward":""})j",
       "🚨 SUPPLY EMERGENCY: Oats at Main Supply Room is DEPLETED — consider alternatives",
       "SUPPLY EMERGENCY: Oats at Main Supply Room is DEPLETED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copy);
    reset_stores();
    ASSERT_TRUE(save_inventory({c.item}));
    BroadcastRecorder broadcasts;
    log::Capture capture;
    ASSERT_TRUE(consume_inventory("inv-test", c.amount, "Ann"));
    const auto seen = broadcasts.seen();
    // Alert, chat and task notification, as all four rows start above their threshold. It is fatal
    // because the first entry is read next.
    ASSERT_EQ(seen.size(), 3u);
    // Compared as a whole text, so the sorted keys and the timestamp in seconds count too. Rice
    // shows both forms: 20 - 17 leaves 3, at most 4, and announces; 20 - 20 leaves 0 and becomes
    // an emergency.
    EXPECT_EQ(seen[0], c.event);
    const json::Array messages = chat();
    ASSERT_EQ(messages.size(), 2u);
    // The id and the timestamp of the copy derive from the same instant as the event's seconds,
    // here written out as text.
    EXPECT_EQ(json::write_compact(messages[0]),
              R"j({"id":"INV-20261219-063005-000000000","message":")j" + c.copy +
                  R"j(","sender_name":"System","sender_role":"system","target_name":"",)j"
                  R"j("timestamp":"2026-12-19T06:30:05+00:00"})j");
    // The second is the task board's own copy of the restock task.
    EXPECT_EQ(*messages[1].as_object()->find("sender_name"), json::Value("Task Board"));
    // Exactly one warning per alert. It drops the leading symbol of the chat copy and, on a
    // depletion, the closing advice as well.
    EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning});
  }
}

TEST_F(LowStock, TheRestockTaskDescribesTheStockLeft) {
  ASSERT_TRUE(save_inventory({stock("Digital Thermometers", 10, 2)}));
  ASSERT_TRUE(consume_inventory("inv-test", 8, "Ann"));
  // Lifts the stock from 2 back to 10, above the threshold of 2. Without it the next consumption
  // would start at the threshold and open no second task.
  ASSERT_TRUE(restock_inventory("inv-test", 8, "Ann"));
  ASSERT_TRUE(consume_inventory("inv-test", 10, std::nullopt));
  const auto tasks = load_tasks();
  // The first task is still open when the second is made, so an open task with the same title does
  // not hold back a new one.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_NE(tasks[0].id, tasks[1].id);
  const std::pair<const char*, const char*> expected[] = {
      {"urgent", "Inventory for Digital Thermometers has fallen to 2 units (threshold: 2)."},
      {"critical", "Inventory for Digital Thermometers has fallen to 0 units (threshold: 2)."},
  };
  // The second consumption names no modifier, which the task records as "unknown".
  const char* creators[] = {"Ann", "unknown"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tasks[i].title, "Restock Required: Digital Thermometers");
    EXPECT_EQ(tasks[i].priority, expected[i].first);
    EXPECT_EQ(tasks[i].description, expected[i].second);
    EXPECT_EQ(tasks[i].status, "open");
    EXPECT_EQ(tasks[i].created_by, creators[i]);
    EXPECT_EQ(tasks[i].due_hint, "ASAP");
    EXPECT_EQ(tasks[i].category, "logistics");
    EXPECT_EQ(tasks[i].request_id, "");
    EXPECT_EQ(tasks[i].assignee_id, "");
  }
}

TEST_F(LowStock, RestockingNeverAlerts) {
  ASSERT_TRUE(save_inventory({stock("Splints", 0, 5)}));
  BroadcastRecorder broadcasts;
  EXPECT_EQ(restock_inventory("inv-test", 1, "Ann").value().quantity, 1);
  // Going from 1 to 0 by a consumption would be an emergency with threshold 5. The same movement
  // made as a negative restock stays silent, so the alert hangs on the operation and not on the
  // quantities alone.
  EXPECT_EQ(restock_inventory("inv-test", -1, "Ann").value().quantity, 0);
  EXPECT_TRUE(broadcasts.seen().empty());
  EXPECT_FALSE(fs::exists(chat_file()));
  EXPECT_TRUE(load_tasks().empty());
}

TEST_F(LowStock, AChatStoreThatIsNotAListLosesOnlyTheCopy) {
  // Valid JSON of the wrong shape, so reading succeeds and the refusal comes from the check for an
  // array.
  ASSERT_TRUE(storage::write_json_secure(chat_file(), parse(R"j({"a":1})j")));
  const std::string before = slurp(chat_file());
  // Starts at 3, below the threshold of 5, so no task is opened and the alert's copy is the one
  // chat write expected.
  ASSERT_TRUE(save_inventory({stock("Splints", 3, 5)}));
  BroadcastRecorder broadcasts;
  log::Capture capture;
  EXPECT_EQ(consume_inventory("inv-test", 3, "Ann").value().quantity, 0);
  EXPECT_EQ(types_of(broadcasts.seen()), std::vector<std::string>{"emergency"});
  EXPECT_TRUE(capture.contains(log::Level::error, "Refusing to overwrite malformed chat store: expected JSON array"));
  EXPECT_EQ(slurp(chat_file()), before);
}

TEST_F(LowStock, AnUnavailableTaskBoardIsLoggedAndTheConsumptionStands) {
  // Text that does not parse, so the task list cannot be loaded when the restock task is due.
  put(tasks_file(), "{");
  ASSERT_TRUE(save_inventory({stock("Splints", 10, 5)}));
  BroadcastRecorder broadcasts;
  log::Capture capture;
  EXPECT_EQ(consume_inventory("inv-test", 5, "Ann").value().quantity, 5);
  // 10 - 5 reaches the threshold and would normally bring a "chat" and a "new_task_notify" event
  // too. Both are absent because the task was not created.
  EXPECT_EQ(types_of(broadcasts.seen()), std::vector<std::string>{"announcement"});
  bool logged = false;
  for (const auto& line : capture.lines()) {
    logged |= line.level == log::Level::error &&
              line.message.rfind("Failed to create restock task for Splints: Task store is unavailable", 0) == 0;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(slurp(tasks_file()), "{");
  // The alert's own copy is there, as it does not depend on the task.
  EXPECT_EQ(chat().size(), 1u);
}

}  // namespace
}  // namespace kivo::commands
