// The patient lists over 100, 500, 2000 and 10,000 sealed patient files of about 10 KB each,
// in a Release build:
// - ListPatients: list_patients from the index (goal: under 10 ms at 10,000);
// - ListText and ListTag: the HTTP list's written bytes and the tag a conditional poll
//   compares;
// - IndexBuild: the start-up's reading of every file into the index (goal: under 2 s at
//   10,000);
// - Sync: the hub's "sync" frame of a new device, which carries every record whole, with
//   nothing changed since the last one (goal: under 50 ms at 10,000), SyncText the same frame
//   copied into one text, and SyncAfterWrite the
//   same after one patient's file was written anew; their counters give the frame's size and
//   the record text the hub keeps between connections;
// - ReadEach: read_json_secure of every file one by one and nothing else, the floor of any
//   answer that must read the records.
// Each reports its time per patient, so linear growth shows as a flat per_patient_us.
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

#include "commands/patient_index.hpp"
#include "commands/patient_store.hpp"
#include "commands/patients.hpp"
#include "platform/process_info.hpp"
#include "json/json_parse.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"
#include "mesh/sync_message.hpp"
#include "mesh/sync_patients.hpp"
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

double g_floor_us[4] = {};  // ReadEach per count index, for the ratio

int count_index(int count) { return count == 100 ? 0 : count == 500 ? 1 : count == 2000 ? 2 : 3; }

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
  (void)kivo::commands::list_patients(std::nullopt, std::nullopt);  // builds the index
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    kivo::commands::PatientList rows = kivo::commands::list_patients(std::nullopt, std::nullopt);
    spent += Clock::now() - t0;
    if (static_cast<int>(rows->as_array()->size()) != count) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["per_patient_us"] = us / count;
  if (double floor = g_floor_us[count_index(count)]; floor > 0) state.counters["ratio_to_read_each"] = us / floor;
}

template <class Step>
void per_patient(benchmark::State& state, Step step) {
  const int count = static_cast<int>(state.range(0));
  use_store(count);
  step(count);  // the index is built before the clock runs
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    step(count);
    spent += Clock::now() - t0;
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["per_patient_us"] = us / count;
}

void ListText(benchmark::State& state) {
  per_patient(state, [](int) {
    auto text = kivo::commands::indexed_patient_list_text();
    benchmark::DoNotOptimize(text);
  });
}

void ListTag(benchmark::State& state) {
  per_patient(state, [](int) {
    auto tag = kivo::commands::indexed_patient_list_tag();
    benchmark::DoNotOptimize(tag);
  });
}

// Each round names the store by another spelling of its path, so the index starts afresh.
void IndexBuild(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  use_store(count);
  const std::string plain = std::getenv("KIVO_DATA_DIR");
  bool dotted = false;
  per_patient(state, [&](int) {
    dotted = !dotted;
    ::setenv("KIVO_DATA_DIR", (dotted ? plain + "/." : plain).c_str(), 1);
    kivo::commands::build_patient_index();
  });
  ::setenv("KIVO_DATA_DIR", plain.c_str(), 1);
}

void Sync(benchmark::State& state) {
  std::size_t frame_bytes = 0;
  per_patient(state, [&](int) {
    kivo::mesh::SyncFrame sync = kivo::mesh::build_mesh_sync_message();
    frame_bytes = sync.size;
    benchmark::DoNotOptimize(sync);
  });
  const Value parsed = kivo::json::parse(kivo::mesh::build_mesh_sync_message().text()).value();
  if (static_cast<int>(parsed.as_object()->find("patients")->as_array()->size()) != state.range(0)) std::abort();
  state.counters["frame_mb"] = static_cast<double>(frame_bytes) / 1e6;
  state.counters["kept_mb"] = static_cast<double>(kivo::mesh::kept_sync_patient_bytes()) / 1e6;
}

// The same frame copied into one text, as a sender that could not take it in parts would.
void SyncText(benchmark::State& state) {
  per_patient(state, [](int) {
    std::string sync = kivo::mesh::build_mesh_sync_message().text();
    benchmark::DoNotOptimize(sync);
  });
}

// Each round writes one patient's file anew, off the clock, before the frame is made: the
// frame reads that file, and again those written less than a clock tick before.
void SyncAfterWrite(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  use_store(count);
  (void)kivo::mesh::build_mesh_sync_message();
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  int round = 0;
  for (auto _ : state) {
    const int n = round++ % count;
    const fs::path file = fs::path(std::getenv("KIVO_DATA_DIR")) / fmt::format("PAT-BENCH-{:06}.json", n);
    if (!kivo::storage::write_json_secure(file, patient_document(n))) std::abort();
    auto t0 = Clock::now();
    kivo::mesh::SyncFrame sync = kivo::mesh::build_mesh_sync_message();
    spent += Clock::now() - t0;
    benchmark::DoNotOptimize(sync);
  }
  const double us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
  state.counters["per_patient_us"] = us / count;
}

BENCHMARK(ReadEach)->Arg(100)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListPatients)->Arg(100)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListText)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListTag)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(IndexBuild)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Sync)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(SyncText)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(SyncAfterWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
