// Speech output's bar: tts_synthesize of a 20-word English sentence on the tiny stand-in model
// against its two parts measured alone in the same run: one bare espeak-ng run on the same
// text (the program started on a file written once, nothing of ours around it) and one run of
// the ONNX Runtime session on the same ids and style row. Bar: the command costs at most 1.2
// times the sum of the two.
//
// Rounds alternate between the three so that load from elsewhere on the machine falls on all
// of them; the median of each side counts, and the ratio of the medians is the figure. A plain
// program rather than a Google Benchmark: one side is a child process and the figure is a ratio
// checked here (exit 1 when the bar is missed, 2 when the run itself failed).
//
//   kivo_bench_tts [ROUNDS]   (default 40)
//
// Writes the tiny model with Debian's python3 into a temporary folder; needs espeak-ng on PATH.
// Not run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/tts/tts_commands.hpp"
#include "models/tts/espeak.hpp"
#include "models/tts/kokoro.hpp"
#include "models/tts/phonemizer.hpp"
#include "platform/captured_run.hpp"
#include "platform/env_write.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/private_new_file.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo;

constexpr const char* kSentence =
    "The patient in bed four has a fever and needs fluids, a blood test and a doctor within the hour.";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void give_up(const std::string& why) {
  fmt::print(stderr, "kivo_bench_tts: {}\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  log::init({.console = log::Config::Console::none});

  const fs::path work = platform::temp_dir() / ("kivo-tts-bench-" + platform::random_uuid_v4().value());
  if (!platform::make_directories(work / "models")) give_up("cannot make " + work.string());
  auto made = platform::run_captured("/usr/bin/python3", {KIVO_TTS_TINY_SCRIPT, (work / "models").string()});
  if (!made || !made->succeeded()) give_up("the tiny model could not be written: " + (made ? made->err : made.error().text()));
  if (!platform::set_env("KIVO_MODELS_DIR", (work / "models").string()) ||
      !platform::set_env("KIVO_ORT_LIBRARY", KIVO_ORT_RUNTIME_LIBRARY)) {
    give_up("cannot set the environment");
  }

  const records::SynthesizeRequest request{kSentence, "auto", 1.0f, "en"};
  // The first synthesis loads the model; it is not measured.
  auto warm = commands::tts::tts_synthesize(request);
  if (!warm) give_up("tts_synthesize: " + warm.error());
  auto ids = models::tts::phonemize(kSentence, "en");
  if (!ids) give_up("phonemize: " + ids.error());
  auto style = models::tts::voice_style_vector("af_heart", ids->size());
  auto session = models::tts::tts_session();
  if (!style || !session) give_up("no style row or session");

  // The bare espeak-ng run reads a file written once, outside the measurement.
  const fs::path input = work / "sentence.txt";
  if (!platform::create_private_file(input, kSentence)) give_up("cannot write " + input.string());
  const std::vector<std::string> espeak_args{"-v", "en-us", "--ipa", "-q", "-f", input.string()};

  std::vector<double> espeak_ms, ort_ms, synth_ms, ratios;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto espeak = platform::run_captured("espeak-ng", espeak_args);
    espeak_ms.push_back(ms_since(start));
    if (!espeak || !espeak->succeeded()) give_up("espeak-ng did not run");

    start = Clock::now();
    auto samples = (*session)->run(*ids, *style, 1.0f);
    ort_ms.push_back(ms_since(start));
    if (!samples) give_up("session run: " + samples.error());

    start = Clock::now();
    auto spoken = commands::tts::tts_synthesize(request);
    synth_ms.push_back(ms_since(start));
    if (!spoken) give_up("tts_synthesize: " + spoken.error());
    ratios.push_back(synth_ms.back() / (espeak_ms.back() + ort_ms.back()));
  }
  (void)platform::remove_path(work);

  const double espeak = median(espeak_ms), ort = median(ort_ms), synth = median(synth_ms);
  const double ratio = synth / (espeak + ort);
  fmt::print("sentence: {} words, {} ids, {} samples\n", 20, ids->size(), ids->size() * 2400);
  fmt::print("espeak-ng run      median {:8.3f} ms\n", espeak);
  fmt::print("ONNX Runtime run   median {:8.3f} ms\n", ort);
  fmt::print("tts_synthesize     median {:8.3f} ms\n", synth);
  fmt::print("ratio of medians   {:.3f} (median of the rounds' ratios {:.3f}; bar 1.2)\n", ratio, median(ratios));
  return ratio <= 1.2 ? 0 : 1;
}
