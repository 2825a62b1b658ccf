// The clinical exports' bars, each beside its baseline in the same run:
//   - one patient with 200 timeline events (about 50 KB sealed) as PDF, C-CDA and English HTML
//     record, the read and decryption included (goal: each under 10 ms in a Release build),
//     beside ReadPatient, one read_json_secure of the same file: what the writers add;
//   - the shift report over 500 active patients (goal: at most 1.5 times list_patients over the
//     same files), beside ListPatients of that store.
// Times are measured around each call; counters give milliseconds and the ratios.
//
// The stores live in $KIVO_BENCH_DIR when set, else in a fresh folder under the temporary
// folder, made once per process and removed at its end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/export/clinical_export.hpp"
#include "commands/patients.hpp"
#include "json/json_value.hpp"
#include "platform/process_info.hpp"
#include "storage/record_store.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::json::Array;
using kivo::json::Object;
using kivo::json::Value;
using Clock = std::chrono::steady_clock;

// A patient as the front end fills one, with `events` timeline entries.
Value patient_document(int n, int events) {
  Array timeline;
  for (int i = 0; i < events; ++i) {
    timeline.emplace_back(Object::from_members(
        {{"id", fmt::format("EVT-{}-{}", n, i)},
         {"timestamp", fmt::format("2026-03-05T{:02}:{:02}:00.000Z", 8 + i / 60 % 12, i % 60)},
         {"type", i % 3 ? "observation" : "medication"},
         {"summary", "Reassessed airway & breathing; pain 3/10 <controlled>"},
         {"data", Object::from_members({{"hr", 80 + i % 9}, {"spo2", 97.0 - (i % 3)}})}}));
  }
  Array drugs;
  for (const char* drug : {"Paracetamol", "Morphine", "Ceftriaxone", "Tranexamic acid"}) {
    drugs.emplace_back(Object::from_members({{"name", drug}, {"dose", "1 g"}, {"route", "IV"}, {"regimen", "q6h"}}));
  }
  Array notes;
  for (int i = 0; i < 4; ++i) {
    notes.emplace_back(Object::from_members({{"author", "Dr. Ode"}, {"date", "2026-03-05"}, {"text", "Stable after fluids"}}));
  }
  return Object::from_members({
      {"id", fmt::format("PAT-BENCH-{:06}", n)},
      {"name", fmt::format("Casualty {} de la Cruz", n)},
      {"age", 20 + n % 60},
      {"ageUnit", "years"},
      {"sex", n % 2 ? "F" : "M"},
      {"weight", 72.5},
      {"admittedAt", fmt::format("2026-03-05T{:02}:{:02}:{:02}.123Z", n / 3600 % 24, n / 60 % 60, n % 60)},
      {"mechanism", "Blast injury, fragments to the left arm and flank"},
      {"wardId", fmt::format("ward-{}", n % 6)},
      {"roomNumber", fmt::format("{}", n % 30)},
      {"status", n % 5 ? "active" : "stable"},
      {"allergies", Array{"Penicillin", "Latex & dust"}},
      {"dietaryProfile", Object::from_members({{"diet", "Soft"}, {"foodAllergies", Array{"Nuts"}}, {"feedingAssistance", true}})},
      {"triage", Object::from_members({{"priority", fmt::format("T{}", 1 + n % 4)}, {"priorityLabel", "Urgent"}})},
      {"initialVitals", Object::from_members({{"hr", 96}, {"sbp", 118}, {"spo2", 95.5}, {"rr", 18}, {"gcs", 15}, {"temp", 36.6}})},
      {"plan", Object::from_members({{"drugs", std::move(drugs)}, {"march", Array{}}, {"escalate", Array{"Surgery"}}})},
      {"events", std::move(timeline)},
      {"noteEntries", std::move(notes)},
      {"notes", "Shrapnel wound left forearm, dressed and elevated. Tetanus status unknown."},
  });
}

fs::path bench_root() {
  static const fs::path root = [] {
    const char* chosen = std::getenv("KIVO_BENCH_DIR");
    return chosen && *chosen ? fs::path(chosen)
                             : kivo::platform::temp_dir() / ("kivo-export-bench-" + std::to_string(::getpid()));
  }();
  return root;
}

struct Cleanup {
  Cleanup() { (void)bench_root(); }  // made first, so the path outlives this
  ~Cleanup() {
    std::error_code ec;
    if (!std::getenv("KIVO_BENCH_DIR")) fs::remove_all(bench_root(), ec);
  }
} cleanup;

// The store named `name`, filled once by `fill`, as KIVO_DATA_DIR.
void use_store(const std::string& name, const std::function<void(const fs::path&)>& fill) {
  const fs::path folder = bench_root() / name;
  ::setenv("KIVO_DATA_DIR", folder.c_str(), 1);
  if (fs::exists(folder / ".filled")) return;
  fs::create_directories(folder);
  fill(folder);
  std::ofstream(folder / ".filled").put('1');
}

constexpr std::string_view kOneId = "PAT-BENCH-000007";

void use_one_patient() {
  use_store("one", [](const fs::path& folder) {
    if (!kivo::storage::write_json_secure(folder / (std::string(kOneId) + ".json"), patient_document(7, 200))) std::abort();
  });
}

void use_ward_of_500() {
  use_store("ward-500", [](const fs::path& folder) {
    for (int n = 0; n < 500; ++n) {
      const Value document = patient_document(n, 24);
      const std::string* id = document.as_object()->find("id")->as_string();
      if (!kivo::storage::write_json_secure(folder / (*id + ".json"), document)) std::abort();
    }
  });
}

double g_read_ms = 0;
double g_list_ms = 0;

// Runs `call` per iteration and sets the counters; returns the mean in milliseconds.
template <class Call>
double measure(benchmark::State& state, Call call, double baseline_ms, const char* ratio_name) {
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = call();
    spent += Clock::now() - t0;
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
  const double ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  if (baseline_ms > 0 && ratio_name != nullptr) state.counters[ratio_name] = ms / baseline_ms;
  return ms;
}

void ReadPatient(benchmark::State& state) {
  use_one_patient();
  const fs::path file = fs::path(std::getenv("KIVO_DATA_DIR")) / (std::string(kOneId) + ".json");
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(file));
  g_read_ms = measure(state, [&] { return kivo::storage::read_json_secure(file); }, 0, nullptr);
}

void ExportPdf(benchmark::State& state) {
  use_one_patient();
  (void)measure(state, [] { return kivo::commands::export_patient_pdf(kOneId); }, g_read_ms, "ratio_to_read");
  state.counters["bytes"] = static_cast<double>(kivo::commands::export_patient_pdf(kOneId)->size());
}

void ExportCcda(benchmark::State& state) {
  use_one_patient();
  (void)measure(state, [] { return kivo::commands::export_patient_ccda(kOneId); }, g_read_ms, "ratio_to_read");
  state.counters["bytes"] = static_cast<double>(kivo::commands::export_patient_ccda(kOneId)->size());
}

void ExportHtmlEnglish(benchmark::State& state) {
  use_one_patient();
  (void)measure(state, [] { return kivo::commands::export_patient_html(kOneId, std::nullopt); }, g_read_ms,
                "ratio_to_read");
  state.counters["bytes"] = static_cast<double>(kivo::commands::export_patient_html(kOneId, std::nullopt)->size());
}

void ListPatients(benchmark::State& state) {
  use_ward_of_500();
  g_list_ms = measure(
      state,
      [] {
        kivo::commands::PatientList rows = kivo::commands::list_patients(std::nullopt, std::nullopt);
        return rows->as_array()->size() == 500 ? rows : nullptr;
      },
      0, nullptr);
}

void ShiftReport(benchmark::State& state) {
  use_ward_of_500();
  (void)measure(state, [] { return kivo::commands::shift_report_html(std::nullopt); }, g_list_ms,
                "ratio_to_list_patients");
}

BENCHMARK(ReadPatient)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ExportPdf)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ExportCcda)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ExportHtmlEnglish)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ListPatients)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ShiftReport)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
