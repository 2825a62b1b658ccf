// The inventory's consumption, each figure beside a baseline measured in the same run.
//
// WriteInventoryFile is the baseline: one write_json_secure of the starter inventory to
// _inventory.json, the one write a consumption cannot do without. ConsumeCrossing runs a
// consume_inventory that takes an item down to its threshold: the inventory's own read and
// write, the activity entry, the alert's chat copy, the restock task with its activity entry
// and chat copy (six store writes) and three broadcasts; it reports its ratio to the baseline
// (goal: at most 8). Between iterations, untimed, the stores go back to how they were: with
// `full_logs` 0 there is no activity log, chat or task board yet; with 1 the activity log
// holds its 1,000 entries and the chat its 500 messages, as on a site that has run for a while.
//
// ParallelConsumptions: 8 threads consume one item 100 times each (no threshold, so no
// alerts), starting from a fresh activity log; reports calls per second and checks the final
// quantity is exact.
//
// Log lines are formatted but not printed (no console sink), so the figures leave out the
// terminal. The stores live in a fresh folder under the temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/logistics/inventory.hpp"
#include "json/json_value.hpp"
#include "platform/log.hpp"
#include "platform/process_info.hpp"
#include "records/inventory_records.hpp"
#include "storage/activity_log.hpp"
#include "storage/record_store.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::json::Array;
using kivo::json::Object;
using kivo::json::Value;
using kivo::records::InventoryItem;

const fs::path& bench_root() {
  static const fs::path root = kivo::platform::temp_dir() / ("kivo-inventory-bench-" + std::to_string(::getpid()));
  return root;
}

struct Setup {
  Setup() {
    fs::create_directories(bench_root());
    ::setenv("KIVO_DATA_DIR", bench_root().c_str(), 1);
    kivo::log::Config quiet;
    quiet.console = kivo::log::Config::Console::none;
    kivo::log::init(quiet);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} setup;

fs::path store(const char* name) { return bench_root() / name; }

Value items_value(const std::vector<InventoryItem>& items) {
  Array list;
  for (const InventoryItem& item : items) list.push_back(kivo::records::inventory_item_to_value(item));
  return Value(std::move(list));
}

// A full activity log and chat, shaped like what the site writes.
Value full_activity_log() {
  Array entries;
  for (int i = 0; i < 1000; ++i) {
    entries.emplace_back(Object::from_members({{"action", i % 3 ? "consumed 1x" : "created task"},
                                               {"action_type", "consumed"},
                                               {"qty", 1},
                                               {"target", "Nitrile Gloves [Main Supply Room]"},
                                               {"timestamp", "2026-12-19T06:30:05.123456789+01:00"},
                                               {"who", "Ann"}}));
  }
  return Value(std::move(entries));
}

Value full_chat() {
  Array messages;
  for (int i = 0; i < 500; ++i) {
    messages.emplace_back(Object::from_members({{"id", "MSG-20261219063005-" + std::to_string(10000000 + i)},
                                                {"message", "Bed 4 needs a second pair of hands for a transfer"},
                                                {"sender_name", "Ann"},
                                                {"sender_role", "medic"},
                                                {"target_name", ""},
                                                {"timestamp", "2026-12-19T06:30:05.123456789+01:00"}}));
  }
  return Value(std::move(messages));
}

void must(const kivo::Status& status) {
  if (!status) std::abort();
}

double g_write_us = 0;

void WriteInventoryFile(benchmark::State& state) {
  const Value items = items_value(kivo::commands::starter_inventory());
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    must(kivo::storage::write_json_secure(store("_inventory.json"), items));
    spent += Clock::now() - t0;
  }
  g_write_us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["us"] = g_write_us;
}

void ConsumeCrossing(benchmark::State& state) {
  const bool full_logs = state.range(0) != 0;
  const Value items = items_value(kivo::commands::starter_inventory());
  const Value activity = full_activity_log();
  const Value chat = full_chat();
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    for (const char* name : {"_activity.json", "_chat.json", "_tasks.json"}) fs::remove(store(name));
    if (full_logs) {
      must(kivo::storage::write_json_secure(store("_activity.json"), activity));
      must(kivo::storage::write_json_secure(store("_chat.json"), chat));
    }
    must(kivo::storage::write_json_secure(store("_inventory.json"), items));
    const auto t0 = Clock::now();
    // Digital Thermometers: 10 units, threshold 2.
    auto consumed = kivo::commands::consume_inventory("inv-thermometer", 8, std::string("Ann"));
    spent += Clock::now() - t0;
    if (!consumed || consumed->quantity != 2) std::abort();
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["us"] = us;
  if (g_write_us > 0) state.counters["ratio_to_write"] = us / g_write_us;
}

void ParallelConsumptions(benchmark::State& state) {
  std::vector<InventoryItem> items = kivo::commands::starter_inventory();
  items.at(3).minThreshold = 0;  // Nitrile Gloves, 200 pairs
  items.at(3).quantity = 1000;
  const Value stored = items_value(items);
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    fs::remove(store("_activity.json"));
    must(kivo::storage::write_json_secure(store("_inventory.json"), stored));
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) {
          if (!kivo::commands::consume_inventory("inv-nitrile-gloves", 1, std::string("Ann"))) std::abort();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    spent += Clock::now() - t0;
    auto stored = kivo::commands::get_inventory();
    if (!stored || stored->at(3).quantity != 200) std::abort();
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  state.counters["calls_per_second"] = 800.0 * static_cast<double>(state.iterations()) / seconds;
}

BENCHMARK(WriteInventoryFile)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(ConsumeCrossing)->ArgName("full_logs")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(ParallelConsumptions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
