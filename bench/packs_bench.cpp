// The model-pack bars, driven by bench/packs_bench.sh beside its baselines in the same run:
//   kivo_bench_packs download URL CA_FILE ARCHIVE_SIZE SHA256 FILE_SIZE MODELS_DIR
//     download_pack of a one-file "stt" pack (ggml-base.bin of FILE_SIZE bytes) from the
//     loopback pack server through the test seam; prints one JSON line: the seconds from the
//     start event to the extracting event (fetch, SHA-256, flush), the whole attempt's
//     seconds, and the peak resident memory before and after, in KiB.
//   kivo_bench_packs extract ARCHIVE DIR
//     extract_pack_archive into DIR (created); prints {"seconds":...}.
// A plain program, not a Google Benchmark: one gigabyte is one iteration, and the baselines
// (curl -o, tar xzf) are other programs the script times around it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "commands/distribution/pack_archive.hpp"
#include "commands/distribution/pack_download.hpp"
#include "commands/distribution/test_seam.hpp"
#include "runtime/app_handle.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace dist = kivo::distribution;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

class TimingApp final : public kivo::runtime::AppHandle {
 public:
  TimingApp() : pool_(1) {}
  void emit_json_text(std::string_view, std::string_view json) override {
    std::lock_guard lock(mutex_);
    if (json.find("\"phase\":\"extracting\"") != std::string_view::npos) extracting = Clock::now();
    if (json.find("\"percent\":0,\"phase\":\"downloading\"") != std::string_view::npos) started = Clock::now();
  }
  kivo::runtime::TaskPool& tasks() override { return pool_; }
  Clock::time_point started{}, extracting{};

 private:
  std::mutex mutex_;
  kivo::runtime::TaskPool pool_;
};

int download(char** argv) {
  const std::string url = argv[2];
  dist::testing::PackSeam seam;
  seam.catalogue["stt"] = dist::PackSpec{argv[5], {{"ggml-base.bin", std::strtoull(argv[6], nullptr, 10)}},
                                         {"ggml-base.bin"}, std::strtoull(argv[4], nullptr, 10)};
  seam.extra_hosts = {"localhost"};
  seam.ca_file = argv[3];
  ::setenv("KIVO_MODELS_DIR", argv[7], 1);
  dist::testing::ScopedPackSeam installed(std::move(seam));
  TimingApp app;
  const long rss_before = peak_rss_kib();
  const auto begin = Clock::now();
  auto done = dist::download_pack(&app, "stt", url);
  const auto end = Clock::now();
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("{\"download_seconds\":%.3f,\"total_seconds\":%.3f,\"peak_rss_kib_before\":%ld,\"peak_rss_kib_after\":%ld}\n",
              seconds(app.started, app.extracting), seconds(begin, end), rss_before, peak_rss_kib());
  return 0;
}

int extract(char** argv) {
  std::filesystem::create_directories(argv[3]);
  const auto begin = Clock::now();
  auto done = dist::extract_pack_archive(argv[2], argv[3]);
  const auto end = Clock::now();
  if (!done) {
    std::fprintf(stderr, "extraction failed: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("{\"seconds\":%.3f}\n", seconds(begin, end));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "download") return download(argv);
  if (argc == 4 && std::string(argv[1]) == "extract") return extract(argv);
  std::fprintf(stderr,
               "usage: kivo_bench_packs download URL CA ARCHIVE_SIZE SHA256 FILE_SIZE MODELS_DIR\n"
               "       kivo_bench_packs extract ARCHIVE DIR\n");
  return 2;
}
