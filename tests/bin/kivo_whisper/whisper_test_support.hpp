// What the speech-to-text tests share: recordings made with ffmpeg at test time or written
// byte by byte, the random-weight models the build writes (write_whisper_model.py), a models
// folder holding one under a candidate name, and a service token in a data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace kivo::whisper::testing {

namespace fs = std::filesystem;
using kivo::testing::TempFolder;

// Built by this folder's CMakeLists: random weights, tiny sizes.
inline const fs::path kTinyModel = KIVO_WHISPER_TINY_MODEL;
// The same sizes, with language detection always picking German.
inline const fs::path kGermanModel = KIVO_WHISPER_GERMAN_MODEL;
// A file the loader refuses at its first four bytes.
inline const fs::path kBadMagicModel = KIVO_WHISPER_BAD_MAGIC_MODEL;

inline const std::string kToken(64, 'e');

// Runs ffmpeg with `args` and then the output file `folder/name`; the file's bytes.
inline std::string ffmpeg_output(const TempFolder& folder, const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  const fs::path out = folder / name;
  args.push_back(out.string());
  const auto run = kivo::testing::run_program("/usr/bin/ffmpeg", args);
  if (run.exit_code != 0) throw std::runtime_error("ffmpeg failed for " + name + ": " + run.err);
  return kivo::testing::slurp(out);
}

// A 440 Hz sine of amplitude 1/8 as ffmpeg's input arguments.
inline std::vector<std::string> sine_input(unsigned rate, double seconds) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds)};
}

inline void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A RIFF/WAVE file of the given format tag around `data` (no checks: any header can be made).
inline std::string wav_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                            std::string_view data) {
  const std::uint16_t block = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  std::string out = "RIFF";
  append_le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  append_le(out, 16, 4);
  append_le(out, tag, 2);
  append_le(out, channels, 2);
  append_le(out, rate, 4);
  append_le(out, static_cast<std::uint64_t>(rate) * block, 4);
  append_le(out, block, 2);
  append_le(out, bits, 2);
  out += "data";
  append_le(out, data.size(), 4);
  out += data;
  return out;
}

// 16-bit PCM of the samples (interleaved when several channels).
inline std::string pcm16_wav(const std::vector<std::int16_t>& samples, std::uint16_t channels, std::uint32_t rate) {
  std::string data;
  for (std::int16_t s : samples) append_le(data, static_cast<std::uint16_t>(s), 2);
  return wav_file(1, channels, rate, 16, data);
}

// Loud noise at 16 kHz mono, the same on every run.
inline std::string noise_wav(std::size_t samples, std::uint32_t seed = 7) {
  std::vector<std::int16_t> values;
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < samples; ++i) {
    x = x * 1664525u + 1013904223u;
    values.push_back(static_cast<std::int16_t>((static_cast<std::int32_t>(x >> 16) - 32768) / 3));
  }
  return pcm16_wav(values, 1, 16000);
}

// A models folder holding `model` under `name`, and a data folder holding the token.
struct ServiceFolders {
  TempFolder models;
  TempFolder data;
  explicit ServiceFolders(const fs::path& model = kTinyModel, const std::string& name = "ggml-base.bin") {
    if (!model.empty()) fs::copy_file(model, models / name);
    kivo::testing::put(data / ".sidecar_token", kToken + "\n");
  }
  kivo::testing::EnvChanges env() const {
    return {{"KIVO_MODELS_DIR", models.path().string()}, {"KIVO_DATA_DIR", data.path().string()}};
  }
};

}  // namespace kivo::whisper::testing
