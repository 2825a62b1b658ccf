// list_tasks over a board of 1,000 stored tasks (goal: under 20 ms in a Release build).
// Beside it, in the same run, ReadTaskFile reads and parses the same `_tasks.json` once with
// read_json_secure and nothing else: the floor under every task operation, which reads the
// whole board each time. ListTasks adds reading each entry as a task and the stable priority
// sort, and reports its ratio to that floor.
//
// The board lives in $KIVO_BENCH_DIR when set, else in a fresh folder under the temporary
// folder, made once per process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/logistics/tasks.hpp"
#include "platform/process_info.hpp"
#include "records/task_record.hpp"
#include "storage/record_store.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::records::Task;

constexpr int kTasks = 1000;

// A task as the board holds them: a mix of priorities and statuses, some help requests.
Task board_task(int n) {
  static const char* const priorities[] = {"critical", "urgent", "normal", "low"};
  static const char* const statuses[] = {"open", "assigned", "in_progress", "done", "cancelled"};
  Task task;
  task.id = fmt::format("T-{:012x}", 0x5a17c0de0000 + n);
  task.title = fmt::format("Restock Required: item {}", n);
  task.description = fmt::format("Inventory for item {} has fallen to 2 units (threshold: 5).", n);
  task.priority = priorities[n % 4];
  task.status = statuses[n % 5];
  if (n % 5 != 0) {
    task.assignee_id = fmt::format("member-{}", n % 17);
    task.assignee_name = fmt::format("Responder {}", n % 17);
  }
  task.created_by = "System";
  task.created_by_id = fmt::format("dev-{}", n % 9);
  task.created_at = fmt::format("2026-12-19T{:02}:{:02}:{:02}.125+01:00", n / 3600 % 24, n / 60 % 60, n % 60);
  task.updated_at = task.created_at;
  task.due_hint = "ASAP";
  task.category = n % 3 ? "logistics" : "bed_assist";
  if (n % 3 == 0) {
    task.request_kind = "assistance";
    task.request_id = fmt::format("req-{}", n);
    task.patient_id = fmt::format("PAT-20261219-{:06}", n);
    task.requester_client_id = task.created_by_id;
    task.location_snapshot = fmt::format("ward-{} · R{:02}", n % 4, n % 20 + 1);
    task.assistance_type = "general";
  }
  return task;
}

fs::path bench_root() {
  static const fs::path root = [] {
    const char* chosen = std::getenv("KIVO_BENCH_DIR");
    return chosen && *chosen ? fs::path(chosen)
                             : kivo::platform::temp_dir() / ("kivo-tasks-bench-" + std::to_string(::getpid()));
  }();
  return root;
}

// Writes the board once and points KIVO_DATA_DIR at it.
void use_board() {
  static const bool made = [] {
    const fs::path data = bench_root() / "board";
    fs::create_directories(data);
    ::setenv("KIVO_DATA_DIR", data.c_str(), 1);
    std::vector<Task> tasks;
    for (int n = 0; n < kTasks; ++n) tasks.push_back(board_task(n));
    if (!kivo::commands::save_tasks(tasks)) std::abort();
    return true;
  }();
  (void)made;
}

struct Cleanup {
  Cleanup() { (void)bench_root(); }  // made first, so the path outlives this
  ~Cleanup() {
    std::error_code ec;
    if (!std::getenv("KIVO_BENCH_DIR")) fs::remove_all(bench_root(), ec);
  }
} cleanup;

double g_floor_us = 0;

using Clock = std::chrono::steady_clock;

double per_iteration_us(Clock::duration spent, const benchmark::State& state) {
  return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(state.iterations());
}

void ReadTaskFile(benchmark::State& state) {
  use_board();
  const fs::path file = kivo::commands::tasks_file_path();
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto value = kivo::storage::read_json_secure(file);
    spent += Clock::now() - t0;
    if (!value || value->as_array()->size() != kTasks) std::abort();
    benchmark::DoNotOptimize(value);
  }
  g_floor_us = per_iteration_us(spent, state);
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
}

void ListTasks(benchmark::State& state) {
  use_board();
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto tasks = kivo::commands::list_tasks(std::nullopt);
    spent += Clock::now() - t0;
    if (!tasks || tasks->size() != kTasks) std::abort();
    benchmark::DoNotOptimize(tasks);
  }
  if (g_floor_us > 0) state.counters["ratio_to_read"] = per_iteration_us(spent, state) / g_floor_us;
}

BENCHMARK(ReadTaskFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListTasks)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
