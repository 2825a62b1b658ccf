// list_patients over 100, 500 and 2000 sealed patient files of about 10 KB each (goal: under
// 60 ms for 500 in a Release build, growing linearly with the count). Beside it, in the same
// run, ReadEach reads and opens the same files one by one with read_json_secure and nothing
// else: the floor that listing cannot go below without parallel reads. Each benchmark reports
// its time per patient, so linear growth shows as a flat per_patient_us across the counts,
// and ListPatients reports its ratio to the floor.
//
// The stores live in $KIVO_BENCH_DIR when set, else in a fresh folder under the temporary
// folder, one sub-folder per count, made once per process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "commands/patient_store.hpp"
#include "commands/patients.hpp"
#include "platform/process_info.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"
#include "storage/record_store.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::json::Array;
using kivo::json::Object;
using kivo::json::Value;

// A stored patient document of about 10 KB in pretty form, shaped as the front end fills one.
Value patient_document(int n) {
  Array events;
  for (int i = 0; i < 24; ++i) {
    events.emplace_back(Object::from_members(
        {{"id", fmt::format("EVT-{}-{}", n, i)},
         {"timestamp", fmt::format("2025-03-14T{:02}:{:02}:00+01:00", 8 + i / 6, (i * 7) % 60)},
         {"type", i % 3 ? "observation" : "medication"},
         {"summary", "Reassessed airway, breathing and circulation; vitals stable, pain controlled"},
         {"data", Object::from_members({{"hr", 80 + i % 9}, {"spo2", 97.0 - (i % 3)}, {"by", "medic-4"}})}}));
  }
  Array drugs;
  for (const char* drug : {"Paracetamol", "Morphine", "Ceftriaxone", "Tranexamic acid"}) {
    drugs.emplace_back(Object::from_members({{"name", drug}, {"dose", "1 g"}, {"route", "IV"}}));
  }
  std::string notes;
  while (notes.size() < 2500) notes += "Shrapnel wound left forearm, dressed and elevated. Tetanus status unknown. ";
  return Object::from_members({
      {"id", fmt::format("PAT-BENCH-{:06}", n)},
      {"name", fmt::format("Casualty {}", n)},
      {"age", 20 + n % 60},
      {"ageUnit", "years"},
      {"sex", n % 2 ? "F" : "M"},
      {"admittedAt", fmt::format("2025-03-14T{:02}:{:02}:{:02}+01:00", n / 3600 % 24, n / 60 % 60, n % 60)},
      {"mechanism", "Blast injury, fragments to the left arm and flank"},
      {"wardId", fmt::format("ward-{}", n % 4)},
      {"roomNumber", fmt::format("{}", n % 30)},
      {"status", n % 5 ? "active" : "stable"},
      {"allergies", Array{"Penicillin"}},
      {"triage", Object::from_members({{"priority", fmt::format("T{}", 1 + n % 4)}, {"priorityLabel", "Urgent"}})},
      {"initialVitals", Object::from_members({{"hr", 96}, {"sbp", 118}, {"spo2", 95}, {"rr", 18}, {"gcs", 15}})},
      {"plan", Object::from_members({{"drugs", std::move(drugs)}, {"march", Array{}}})},
      {"events", std::move(events)},
      {"notes", notes},
  });
}

fs::path bench_root() {
  static const fs::path root = [] {
    const char* chosen = std::getenv("KIVO_BENCH_DIR");
    return chosen && *chosen ? fs::path(chosen)
                             : kivo::platform::temp_dir() / ("kivo-patients-bench-" + std::to_string(::getpid()));
  }();
  return root;
}

// Fills the store of `count` patients once and points KIVO_DATA_DIR at it.
void use_store(int count) {
  static std::map<int, fs::path> made;
  auto [it, fresh] = made.try_emplace(count, bench_root() / fmt::format("store-{}", count));
  ::setenv("KIVO_DATA_DIR", it->second.c_str(), 1);
  if (!fresh) return;
  fs::create_directories(it->second);
  for (int n = 0; n < count; ++n) {
    const Value document = patient_document(n);
    const std::string* id = document.as_object()->find("id")->as_string();
    if (!kivo::storage::write_json_secure(it->second / (*id + ".json"), document)) std::abort();
  }
}

struct Cleanup {
  Cleanup() { (void)bench_root(); }  // made first, so the path outlives this
  ~Cleanup() {
    std::error_code ec;
    if (!std::getenv("KIVO_BENCH_DIR")) fs::remove_all(bench_root(), ec);
  }
} cleanup;

double g_floor_us[3] = {};  // ReadEach per count index, for the ratio

int count_index(int count) { return count == 100 ? 0 : count == 500 ? 1 : 2; }

void ReadEach(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  use_store(count);
  const auto files = kivo::commands::list_patient_files();
  if (static_cast<int>(files.size()) != count) std::abort();
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& file : files) {
      auto value = kivo::storage::read_json_secure(file);
      if (!value) std::abort();
      benchmark::DoNotOptimize(value);
    }
    spent += Clock::now() - t0;
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  g_floor_us[count_index(count)] = us;
  std::uintmax_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  state.counters["file_bytes"] = static_cast<double>(bytes) / count;
  state.counters["per_patient_us"] = us / count;
}

void ListPatients(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  use_store(count);
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Value rows = kivo::commands::list_patients(std::nullopt, std::nullopt);
    spent += Clock::now() - t0;
    if (static_cast<int>(rows.as_array()->size()) != count) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["per_patient_us"] = us / count;
  if (double floor = g_floor_us[count_index(count)]; floor > 0) state.counters["ratio_to_read_each"] = us / floor;
}

BENCHMARK(ReadEach)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListPatients)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
