// The inventory commands through the built `kivo-probe cmd`, each run a process of its own
// with the data directory in a temporary folder: the replies, refusals and events a tester
// sees from the command line.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../storage/storage_test_env.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ProgramRun;
using kivo::testing::run_program;
using storage::testing::put;
using storage::testing::slurp;

// Checks the stock commands end to end: a test starts the built program with a command name and a
// JSON argument text, then compares its exit code and standard output with the expected reply. Two
// runs share no memory, so a later command sees the effect of an earlier one through the files
// under data(). Mesh messages are read from a side file, one JSON value per line, which the
// program fills when started with --events. The order of steps within a test therefore matters: a
// consume or an add has to finish before the run that reads its result.
class ProbeInventory : public storage::testing::DataDirTest {
 protected:
  ProgramRun run(const std::string& command, const std::string& args) {
    return run_program(KIVO_PROBE_PATH, {"cmd", command, args});
  }
  // The option and its file go between cmd and the command name. Use this instead of run when the
  // test goes on to call events(), which reads the same file.
  ProgramRun run_with_events(const std::string& command, const std::string& args) {
    return run_program(KIVO_PROBE_PATH, {"cmd", "--events", events_file().string(), command, args});
  }
  fs::path events_file() const { return root() / "events.jsonl"; }

  // The recorded lines as values, in the order they were sent.
  std::vector<json::Value> events() const {
    // Lines are parsed one at a time, so each has to hold a complete JSON value. The vector keeps
    // the file's order, which lets a test check what was sent first.
    std::vector<json::Value> out;
    std::istringstream lines(slurp(events_file()));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line).value());
    return out;
  }
};

// Follows the keys from the outermost inwards and answers a placeholder text when a key is absent,
// a step is not an object or the last value is not a string. A reply of the wrong shape then shows
// as a readable mismatch instead of a null dereference.
std::string text_at(const json::Value& value, std::initializer_list<const char*> path) {
  const json::Value* at = &value;
  for (const char* key : path) {
    // Once null, the pointer stays null for the remaining keys. For payload, task, title on an
    // event whose payload has no task, it turns null at task, and title is not looked up.
    at = at && at->as_object() ? at->as_object()->find(key) : nullptr;
  }
  return at && at->as_string() ? *at->as_string() : std::string("<none>");
}

TEST_F(ProbeInventory, AnEmptyDataDirectoryAnswersTheElevenStarterItems) {
  // An empty object is passed because the command needs no arguments; the items must come from the
  // program itself, as no store has been written yet.
  const ProgramRun got = run("get_inventory", "{}");
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const json::Value items = json::parse(got.out).value();
  // Fatal on a mismatch, because front() and back() below need a non-empty array.
  ASSERT_EQ(items.as_array()->size(), 11u) << got.out;
  EXPECT_EQ(text_at(items.as_array()->front(), {"id"}), "inv-adhesive-bandages");
  EXPECT_EQ(text_at(items.as_array()->back(), {"id"}), "inv-canned-beans");
  // Items go out in their declared key order, the empty stamps left out.
  EXPECT_EQ(got.out.rfind(R"([{"id":"inv-adhesive-bandages","name":"Adhesive Bandages","quantity":200,)"
                          R"("minThreshold":50,"category":"First Aid","alternatives":["Sterile Gauze Pads",)"
                          R"("Clean Cloth"],"locationId":"loc-1","purpose":"medical","unit":"bandages",)"
                          R"("dietaryTags":[],"bestBefore":""},)",
                          0),
            0u)
      << got.out;
  // The listing alone is enough to create the store file; no changing command has run.
  EXPECT_TRUE(fs::exists(data() / "_inventory.json"));
}

TEST_F(ProbeInventory, CrossingTheThresholdAnnouncesPostsAndOpensAnUrgentTask) {
  // Taking 8 leaves 2, so the kit starts with 10 thermometers. The minimum is also 2: reaching the
  // threshold counts as low, without going below it.
  const ProgramRun consumed =
      run_with_events("consume_inventory", R"({"id":"inv-thermometer","restock":{"amount":8},"modifiedBy":"Ann"})");
  ASSERT_EQ(consumed.exit_code, 0) << consumed.out << consumed.err;
  // regex_match has to cover the whole reply, so an extra or reordered key fails. Just the digits,
  // fraction and offset of the time may vary. The two last_modified keys appear here because the
  // change carried a modifiedBy.
  EXPECT_TRUE(std::regex_match(
      consumed.out,
      std::regex(
          R"re(\{"id":"inv-thermometer","name":"Digital Thermometers","quantity":2,"minThreshold":2,)re"
          R"re("category":"Monitoring","alternatives":\["Clinical Observation"\],"locationId":"loc-1",)re"
          R"re("purpose":"medical","unit":"units","dietaryTags":\[\],"bestBefore":"","last_modified_by":"Ann",)re"
          R"re("last_modified_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?[+-][0-9]{2}:[0-9]{2}"\})re")))
      << consumed.out;

  const auto sent = events();
  // Fatal on a mismatch, because sent[0] to sent[2] are indexed below. The expected order is the
  // announcement, the chat post, then the task notice.
  ASSERT_EQ(sent.size(), 3u) << slurp(events_file());
  for (const auto& event : sent) EXPECT_EQ(text_at(event, {"kind"}), "mesh");
  const json::Value& announcement = sent[0];
  EXPECT_EQ(text_at(announcement, {"payload", "type"}), "announcement");
  EXPECT_EQ(text_at(announcement, {"payload", "message"}),
            "⚠️ SUPPLY ALERT: Digital Thermometers at Main Supply Room is critically low (2 units, min: 2)");
  EXPECT_EQ(text_at(announcement, {"payload", "sender_name"}), "System");
  EXPECT_EQ(text_at(announcement, {"payload", "sound"}), "general");

  EXPECT_EQ(text_at(sent[1], {"payload", "type"}), "chat");
  EXPECT_EQ(text_at(sent[1], {"payload", "sender_name"}), "Task Board");

  EXPECT_EQ(text_at(sent[2], {"payload", "type"}), "new_task_notify");
  EXPECT_EQ(text_at(sent[2], {"payload", "task", "title"}), "Restock Required: Digital Thermometers");
  EXPECT_EQ(text_at(sent[2], {"payload", "task", "priority"}), "urgent");
  EXPECT_EQ(text_at(sent[2], {"payload", "task", "description"}),
            "Inventory for Digital Thermometers has fallen to 2 units (threshold: 2).");
  // The task id is generated, so it is taken from the notice and put into the expected chat text.
  // That also proves that both messages speak of the same task.
  const std::string task_id = text_at(sent[2], {"payload", "task", "id"});
  EXPECT_EQ(text_at(sent[1], {"payload", "message"}),
            "📋 TASK [" + task_id +
                "]: Restock Required: Digital Thermometers — Inventory for Digital Thermometers has fallen to 2 units "
                "(threshold: 2).");

  // The movement is in the stock activity another process reads.
  const ProgramRun activity = run("get_inventory_activity", "{}");
  // The pattern spans the whole array, so the one consume leaves exactly one entry and the alert
  // and the restock task add none. The target joins the item's name with its location's name, not
  // the location id.
  EXPECT_TRUE(
      std::regex_match(activity.out, std::regex(R"re(\[\{"action":"consumed 8x","action_type":"consumed","qty":8,)re"
                                                R"re("target":"Digital Thermometers \[Main Supply Room\]",)re"
                                                R"re("timestamp":"[^"]+","who":"Ann"\}\])re")))
      << activity.out;
}

TEST_F(ProbeInventory, RefusalsExitOneWithTheirTexts) {
  // The cases run in order on one data directory. They are all refusals, so none prepares anything
  // for the next.
  struct Case {
    const char* command;
    const char* args;
    // Compared with the whole standard output, so the text includes the quotes of the JSON string.
    // In the last case the amount is the largest 64-bit integer: added to the 10 in stock it would
    // overflow, and the command must refuse it instead of wrapping round.
    const char* reply;
  } cases[] = {
      {"delete_inventory_location", R"({"id":"loc-1"})", R"("Cannot delete default location loc-1")"},
      {"consume_inventory", R"({"id":"inv-thermometer","modifiedBy":"Ann"})",
       R"("invalid args `restock` for command `consume_inventory`: command consume_inventory missing required key restock")"},
      {"restock_inventory", R"({"id":"inv-nope","restock":{"amount":1}})", R"("Inventory item not found.")"},
      {"delete_inventory_item", R"({"id":"inv-nope"})", R"("Inventory item not found")"},
      {"update_inventory_location", R"({"id":"loc-1","loc":{"id":"loc-1","name":"A"}})", R"("Locations not found")"},
      {"add_inventory_location", R"({"loc":["loc-2"]})",
       R"("invalid args `loc` for command `add_inventory_location`: invalid length 1, expected struct InventoryLocation with 2 elements")"},
      {"restock_inventory", R"({"id":"inv-thermometer","restock":{"amount":9223372036854775807}})",
       R"("Invalid quantity: result is outside the 64-bit integer range")"},
  };
  for (const auto& c : cases) {
    const ProgramRun refused = run(c.command, c.args);
    EXPECT_EQ(refused.exit_code, 1) << c.command << " " << c.args;
    EXPECT_EQ(refused.out, c.reply) << c.command << " " << c.args;
  }
  // Neither file exists at the end, so the refused commands wrote no locations and logged no stock
  // movement.
  EXPECT_FALSE(fs::exists(data() / "_inventory_locations.json"));
  EXPECT_FALSE(fs::exists(data() / "_activity.json"));
}

TEST_F(ProbeInventory, TheActivityLimitIsACount) {
  // The first text is pasted into the arguments as raw JSON, which is why the string case carries
  // its own quotes. In its message those quotes are escaped, since the reply is itself a JSON
  // string.
  const std::pair<const char*, const char*> refused_limits[] = {
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"2.5", "invalid type: floating point `2.5`, expected u64"},
      {R"("3")", R"(invalid type: string \"3\", expected u64)"},
  };
  for (const auto& [limit, message] : refused_limits) {
    const ProgramRun refused = run("get_inventory_activity", std::string(R"({"limit":)") + limit + "}");
    EXPECT_EQ(refused.exit_code, 1) << limit;
    EXPECT_EQ(refused.out,
              std::string(R"("invalid args `limit` for command `get_inventory_activity`: )") + message + "\"");
  }
  // Zero is a valid count and null is accepted too. No movement has been recorded in this
  // directory, so both give an empty list.
  for (const char* limit : {"0", "null"}) {
    const ProgramRun got = run("get_inventory_activity", std::string(R"({"limit":)") + limit + "}");
    EXPECT_EQ(got.exit_code, 0) << limit;
    EXPECT_EQ(got.out, "[]") << limit;
  }
}

TEST_F(ProbeInventory, LocationsAndItemsRoundTrip) {
  EXPECT_EQ(run("get_inventory_locations", "{}").out, R"([{"id":"loc-1","name":"Main Supply Room"}])");
  EXPECT_EQ(run("add_inventory_location", R"({"loc":{"id":"loc-2","name":"Tent"}})").out,
            R"({"id":"loc-2","name":"Tent"})");
  // The outer id picks the location. The reply repeats the sent id x, yet the delete further down
  // still finds the place under loc-2.
  EXPECT_EQ(run("update_inventory_location", R"({"id":"loc-2","loc":{"id":"x","name":"Big tent"}})").out,
            R"({"id":"x","name":"Big tent"})");
  // The unknown key is dropped without a refusal, while the omitted purpose, unit, dietaryTags and
  // bestBefore come back filled with defaults.
  const ProgramRun added = run("add_inventory_item", R"({"item":{"id":"inv-cot","name":"Cots","quantity":4,)"
                                                     R"("minThreshold":0,"category":"Shelter","alternatives":[],)"
                                                     R"("locationId":"loc-2","unknown":1}})");
  EXPECT_EQ(added.out, R"({"id":"inv-cot","name":"Cots","quantity":4,"minThreshold":0,"category":"Shelter",)"
                       R"("alternatives":[],"locationId":"loc-2","purpose":"medical","unit":"units","dietaryTags":[],)"
                       R"("bestBefore":""})");
  // The cots are still stored in this location. Deleting it moves them to loc-1, which the restock
  // reply below shows.
  EXPECT_EQ(run("delete_inventory_location", R"({"id":"loc-2"})").out, R"({"deleted":"loc-2","status":"ok"})");
  // The restock argument may be an array with the amount in first place: 4 + 2 gives 6. With no
  // modifiedBy the reply has no last_modified keys.
  const ProgramRun restocked = run("restock_inventory", R"({"id":"inv-cot","restock":[2]})");
  EXPECT_EQ(restocked.out,
            R"({"id":"inv-cot","name":"Cots","quantity":6,"minThreshold":0,"category":"Shelter",)"
            R"("alternatives":[],"locationId":"loc-1","purpose":"medical","unit":"units","dietaryTags":[],)"
            R"("bestBefore":""})");
  EXPECT_EQ(run("delete_inventory_item", R"({"id":"inv-cot"})").out, R"({"deleted":"inv-cot","status":"ok"})");
  // One entry is removed, the restock: adding and deleting the item or the location left none in
  // the stock activity.
  EXPECT_EQ(run("clear_inventory_activity", "{}").out, R"({"removed":1,"status":"ok"})");
}

// Ten gloves left, then one byte of the store damaged: the list is unavailable, never the
// starter kit's 200 gloves, and the file stays as it is for repair.
TEST_F(ProbeInventory, AnUnreadableStoreIsUnavailableAndLeftByteForByte) {
  ASSERT_EQ(run("consume_inventory", R"({"id":"inv-nitrile-gloves","restock":{"amount":190}})").exit_code, 0);
  std::string bytes = slurp(data() / "_inventory.json");
  // Makes sure the store is a JSON array before its first byte is changed. With a brace in place
  // of the bracket the text no longer parses, though its length is the same.
  ASSERT_EQ(bytes.front(), '[');
  bytes.front() = '{';
  put(data() / "_inventory.json", bytes);
  const ProgramRun listed = run("get_inventory", "{}");
  EXPECT_EQ(listed.exit_code, 1);
  // Finding the text at position 0 makes this a prefix check, which leaves the file path and the
  // parser's detail open.
  EXPECT_EQ(listed.out.rfind(R"("Inventory store is unavailable: Failed to parse JSON from )", 0), 0u) << listed.out;
  // A change to another item is refused as well, because the store is read as a whole before
  // anything can be written back.
  const ProgramRun refused = run("consume_inventory", R"({"id":"inv-thermometer","restock":{"amount":1}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out.rfind(R"("Inventory store is unavailable: Failed to parse JSON from )", 0), 0u) << refused.out;
  EXPECT_EQ(slurp(data() / "_inventory.json"), bytes);
}

}  // namespace
}  // namespace kivo::commands
