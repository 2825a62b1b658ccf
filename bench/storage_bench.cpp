// The record store's cost over the disk itself. WriteRatio alternates, in one loop, a bare
// write + fsync + rename + folder fsync of the record's bytes and write_json_secure of the same
// ~10 KB patient record in the same folder, and reports both and their ratio (goal: at most
// 1.3). ReadJsonSecure reads and opens that record (goal: under 1 ms from the page cache).
// The folder is $KIVO_BENCH_DIR when set, else a fresh folder under the temporary folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "json/json_write.hpp"
#include "storage/record_store.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::json::Array;
using kivo::json::Object;
using kivo::json::Value;

// A patient record of about 10 KB in pretty form: vitals series, events and notes.
Value patient_record() {
  Array vitals;
  for (int i = 0; i < 24; ++i) {
    vitals.emplace_back(Object::from_members({{"heartRate", 80 + i % 7},
                                              {"respRate", 16 + i % 3},
                                              {"spo2", 97.5 - (i % 4) * 0.5},
                                              {"systolic", 120 + i % 9},
                                              {"diastolic", 80 - i % 5},
                                              {"takenAt", "2025-03-14T09:" + std::to_string(10 + i) + ":00+01:00"}}));
  }
  Array events;
  for (int i = 0; i < 30; ++i) {
    events.emplace_back(Object::from_members({{"id", "EVT-" + std::to_string(1000 + i)},
                                              {"timestamp", "2025-03-14T10:" + std::to_string(10 + i) + ":00+01:00"},
                                              {"type", i % 2 ? "medication" : "observation"},
                                              {"summary", "Reassessed airway, breathing and circulation; stable"},
                                              {"data", nullptr}}));
  }
  return Object::from_members({{"id", "PAT-000123"},
                               {"name", "Unknown casualty 17"},
                               {"admittedAt", "2025-03-14T09:05:00+01:00"},
                               {"triage", Object::from_members({{"priority", "T2"}, {"assessedBy", "medic-4"}})},
                               {"vitals", std::move(vitals)},
                               {"events", std::move(events)},
                               {"notes", Array{"Shrapnel wound left forearm, dressed.", "Tetanus status unknown."}}});
}

struct Folder {
  Folder() {
    const char* chosen = std::getenv("KIVO_BENCH_DIR");
    path = chosen && *chosen ? fs::path(chosen)
                             : kivo::platform::temp_dir() / ("kivo-storage-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    ::setenv("KIVO_DATA_DIR", path.c_str(), 1);
  }
  ~Folder() {
    std::error_code ec;
    if (!std::getenv("KIVO_BENCH_DIR")) fs::remove_all(path, ec);
  }
  fs::path path;
};

Folder& folder() {
  static Folder f;
  return f;
}

// What an atomic replace costs at the least: new file, write, fsync, rename, folder fsync.
void bare_replace(const fs::path& folder, const fs::path& target, const std::string& bytes) {
  const fs::path temp = folder / ".bare.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
}

void WriteRatio(benchmark::State& state) {
  const fs::path dir = folder().path;
  const Value record = patient_record();
  const std::string bytes = kivo::json::write_pretty(record);
  const fs::path bare_target = dir / "PAT-bare.json";
  const fs::path secure_target = dir / "PAT-000123.json";
  if (!kivo::storage::write_json_secure(secure_target, record)) std::abort();  // loads the key first

  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, secure{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare_replace(dir, bare_target, bytes);
    auto t1 = Clock::now();
    if (!kivo::storage::write_json_secure(secure_target, record)) std::abort();
    auto t2 = Clock::now();
    bare += t1 - t0;
    secure += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  const double secure_us = std::chrono::duration<double, std::micro>(secure).count() / n;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["bare_us"] = bare_us;
  state.counters["secure_us"] = secure_us;
  state.counters["ratio"] = secure_us / bare_us;
}
BENCHMARK(WriteRatio)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->Repetitions(3);

void ReadJsonSecure(benchmark::State& state) {
  const fs::path target = folder().path / "PAT-000123.json";
  if (!kivo::storage::write_json_secure(target, patient_record())) std::abort();
  for (auto _ : state) {
    auto value = kivo::storage::read_json_secure(target);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(ReadJsonSecure)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
