// What the post-download warm-up runner costs beyond its probes: threads, reports (status
// record, event-log line, desktop event), pack checks and log lines. Bar: under 5 ms per step.
//
// Four packs are installed (a seam catalogue of one small file each, in a temporary models
// folder; the event log in a temporary data folder) and the probes are stand-ins that return
// at once, or after a fixed sleep, so the probes' own time is known. Each iteration measures,
// in the same run, the baseline (the four probes called one after the other on this thread)
// and then the runner (run_post_download_warmup over the same four), or the whole command
// (distribution_warmup: its own report and runner thread on top). Counters, averaged over the
// iterations: probes_ms (baseline), total_ms (runner or command), overhead_ms_per_step
// ((total - baseline) / 4).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "commands/distribution/test_seam.hpp"
#include "commands/distribution/warmup_commands.hpp"
#include "commands/distribution/warmup_runner.hpp"
#include "platform/log.hpp"
#include "runtime/app_handle.hpp"

namespace {

namespace fs = std::filesystem;
namespace dist = kivo::distribution;
using Clock = std::chrono::steady_clock;

// The desktop window: the event is written out as the window's door would receive it.
class BenchApp final : public kivo::runtime::AppHandle {
 public:
  BenchApp() : pool_(2) {}
  void emit_json_text(std::string_view event, std::string_view json_text) override {
    bytes_ += event.size() + json_text.size();
  }
  kivo::runtime::TaskPool& tasks() override { return pool_; }
  std::size_t bytes_ = 0;

 private:
  kivo::runtime::TaskPool pool_;
};

std::chrono::microseconds g_probe_time{0};

kivo::Status probe() {
  if (g_probe_time.count() > 0) std::this_thread::sleep_for(g_probe_time);
  return {};
}

constexpr dist::PostDownloadStep kSteps[] = {
    {"stt", "whisper", &probe, 0, 25, "Whisper"},
    {"translation", "nllb", &probe, 25, 50, "nllb"},
    {"voice", "kokoro", &probe, 50, 75, "kokoro"},
    {"ai", "llm", &probe, 75, 100, "llm"},
};

// The folders, the environment and the seam for the whole run.
struct Setting {
  Setting() {
    root = fs::temp_directory_path() / ("kivo_warmup_bench_" + std::to_string(::getpid()));
    fs::create_directories(root / "models");
    fs::create_directories(root / "data");
    ::setenv("KIVO_MODELS_DIR", (root / "models").c_str(), 1);
    ::setenv("KIVO_DATA_DIR", (root / "data").c_str(), 1);
    dist::testing::PackSeam pack_seam;
    for (const char* pack : {"ai", "stt", "translation", "voice"}) {
      const std::string file = std::string(pack) + ".bin";
      std::ofstream(root / "models" / file) << "x";
      pack_seam.catalogue[pack] = dist::testing::installed_files_spec(root / "models", {file});
    }
    seam.emplace(std::move(pack_seam));
    kivo::log::Config quiet;
    quiet.console = kivo::log::Config::Console::none;
    kivo::log::init(quiet);
  }
  ~Setting() {
    seam.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::optional<dist::testing::ScopedPackSeam> seam;
};

Setting& setting() {
  static Setting s;
  return s;
}

template <bool WholeCommand>
void BM_WarmupOverhead(benchmark::State& state) {
  setting();
  g_probe_time = std::chrono::microseconds(state.range(0));
  BenchApp app;
  double probes_ms = 0, total_ms = 0;
  for (auto _ : state) {
    const auto base_start = Clock::now();
    for (const auto& step : kSteps) benchmark::DoNotOptimize(step.probe());
    const auto base_end = Clock::now();
    bool ok = false;
    if constexpr (WholeCommand) {
      ok = dist::distribution_warmup(app, kSteps).has_value();
    } else {
      ok = dist::run_post_download_warmup(app, kSteps).has_value();
    }
    const auto end = Clock::now();
    if (!ok) state.SkipWithError("the warm-up failed");
    probes_ms += std::chrono::duration<double, std::milli>(base_end - base_start).count();
    total_ms += std::chrono::duration<double, std::milli>(end - base_end).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["probes_ms"] = probes_ms / n;
  state.counters["total_ms"] = total_ms / n;
  state.counters["overhead_ms_per_step"] = (total_ms - probes_ms) / n / 4.0;
  benchmark::DoNotOptimize(app.bytes_);
}

// Argument: the time each stand-in probe takes, in microseconds.
BENCHMARK(BM_WarmupOverhead<false>)->Name("Runner")->Arg(0)->Arg(5'000)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WarmupOverhead<true>)->Name("Command")->Arg(0)->Arg(5'000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
