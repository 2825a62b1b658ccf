// Start-up time of kivo-triage, measured from outside as a user sees it: from the moment the
// process is started to the STARTUP record of its core_ready phase in the event log, on a
// fresh data folder (certificates made, key generated) and on a second start of the same
// folder (everything reused). The baseline of the same run is the time to the program's first
// record (the APP session_start line), so the ratio shows what the background start-up adds
// to the program's own launch. Goals: under 1.5 s fresh, under 300 ms on a second start.
//
// Usage: kivo_bench_startup [rounds]   (default 5; each round is one fresh and one second
// start). Starts kivo-triage without a display; it binds the fixed ports 7778-7780, so run
// it when no other kivo-triage is running.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kTriage = KIVO_TRIAGE_PATH;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Timing {
  double first_record_ms = 0;
  double core_ready_ms = 0;
};

// One launch on `root` (data, models and log folders inside it), stopped by SIGTERM once
// the sequence has ended. Nothing when core_ready does not come within 20 s.
std::optional<Timing> launch(const fs::path& root) {
  const fs::path log = root / "data" / "KIVO_install.log";
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KIVO_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("KIVO_MODELS_DIR", (root / "models").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execl(kTriage.c_str(), kTriage.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  // Only this launch's records count: the file may hold earlier launches.
  const std::size_t skip = fs::exists(log) ? fs::file_size(log) : 0;
  std::optional<Timing> timing;
  Timing t;
  bool first = false;
  while (Clock::now() - start < 20s) {
    const std::string text = slurp(log);
    const std::string mine = text.size() > skip ? text.substr(skip) : std::string();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!first && mine.find("[APP] event=session_start") != std::string::npos) {
      t.first_record_ms = ms;
      first = true;
    }
    if (!timing && mine.find("phase=core_ready") != std::string::npos) {
      t.core_ready_ms = ms;
      timing = t;
    }
    // The sequence is let finish before the stop, so the stop never cuts into it.
    if (timing && mine.find("phase=awaiting_onboarding") != std::string::npos) break;
    if (mine.find("phase=failed") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return timing;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kivo-bench-startup-" + std::to_string(::getpid()));
  std::vector<double> fresh, again, fresh_base, again_base;
  for (int i = 0; i < rounds; ++i) {
    const fs::path root = base / std::to_string(i);
    fs::create_directories(root);
    auto first = launch(root);
    auto second = launch(root);
    if (!first || !second) {
      std::fprintf(stderr, "round %d: kivo-triage did not reach core_ready (see %s)\n", i,
                   (root / "data" / "KIVO_install.log").c_str());
      return 1;
    }
    fresh.push_back(first->core_ready_ms);
    fresh_base.push_back(first->first_record_ms);
    again.push_back(second->core_ready_ms);
    again_base.push_back(second->first_record_ms);
  }
  std::error_code ec;
  if (!std::getenv("KIVO_BENCH_KEEP")) fs::remove_all(base, ec);
  const double f = median(fresh), fb = median(fresh_base), s = median(again), sb = median(again_base);
  std::printf("start to core_ready, median of %d:\n", rounds);
  std::printf("  fresh data folder: %8.1f ms  (first record at %6.1f ms, ratio %.1f; goal < 1500 ms)\n", f, fb,
              fb > 0 ? f / fb : 0.0);
  std::printf("  second start:      %8.1f ms  (first record at %6.1f ms, ratio %.1f; goal < 300 ms)\n", s, sb,
              sb > 0 ? s / sb : 0.0);
  return (f < 1500 && s < 300) ? 0 : 2;
}
