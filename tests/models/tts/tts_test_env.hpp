// Fixtures of the speech-output tests: the tiny stand-in model and voices file (written by
// make_tiny_kokoro.py at test time, once, into the build folder), a models directory holding a
// chosen set of them, the ONNX Runtime copy of the build, and a recording stand-in for espeak-ng
// found on PATH.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kivo::testing {

namespace fs = std::filesystem;

// The folder of the tiny files; written on first use when a run of the test fixture has not
// written it yet (a test binary run by hand).
inline fs::path tiny_kokoro_dir() {
  const fs::path dir = KIVO_TTS_TINY_DIR;
  if (!fs::exists(dir / "voices-v1.0.bin") || !fs::exists(dir / "variants" / "not_a_zip.bin")) {
    const ProgramRun made = run_program("/usr/bin/python3", {KIVO_TTS_TINY_SCRIPT, dir.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  return dir;
}

// KIVO_MODELS_DIR pointing at a folder of its own holding copies of the named tiny files
// ("kokoro-v1.0.onnx", "voices-v1.0.bin", or "variants/<name>" copied as `as`).
class TinyModelsDir {
 public:
  struct File {
    std::string from;
    std::string as;
  };
  static std::vector<File> both() { return {{"kokoro-v1.0.onnx", "kokoro-v1.0.onnx"}, {"voices-v1.0.bin", "voices-v1.0.bin"}}; }

  explicit TinyModelsDir(const std::vector<File>& files = both()) {
    const fs::path source = tiny_kokoro_dir();
    fs::create_directories(dir_.path() / "models");
    for (const File& file : files) fs::copy_file(source / file.from, models() / file.as);
    env_.set("KIVO_MODELS_DIR", models().string());
  }
  fs::path models() const { return dir_.path() / "models"; }
  const TempFolder& folder() const { return dir_; }

 private:
  TempFolder dir_;
  ScopedEnv env_;
};

// The build's copy of ONNX Runtime, named by KIVO_ORT_LIBRARY.
inline EnvChanges ort_library_env() { return {{"KIVO_ORT_LIBRARY", std::string(KIVO_ORT_RUNTIME_LIBRARY)}}; }

// A stand-in espeak-ng first on PATH: it appends one line per run to `runs` (its arguments, the
// mode of the -f file in octal and that file's text), then answers as `behaviour` says:
// "ipa <text>" prints the text and a line break (and exits 0); "fail <code> <text>" prints the
// text and a line break to standard error and exits with the code; "wait <file>" waits until
// the file exists, then prints "a". Words of the text are joined by single spaces.
class FakeEspeak {
 public:
  explicit FakeEspeak(const std::string& behaviour) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    put(dir_.path() / "behaviour", behaviour);
    const std::string script = R"sh(#!/bin/sh
input=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-f" ]; then input="$a"; fi
  prev="$a"
done
mode=$(stat -c %a "$input" 2>/dev/null || echo none)
printf '%s|%s|%s\n' "$*" "$mode" "$(cat "$input" 2>/dev/null)" >> ")sh" + (dir_.path() / "runs").string() + R"sh("
set -- $(cat ")sh" + (dir_.path() / "behaviour").string() + R"sh(")
case "$1" in
  ipa) shift; printf '%s\n' "$*" ;;
  fail) code=$2; shift 2; printf '%s\n' "$*" >&2; exit "$code" ;;
  wait) while [ ! -e "$2" ]; do sleep 0.02; done; printf 'a\n' ;;
esac
)sh";
    put(bin / "espeak-ng", script);
    ::chmod((bin / "espeak-ng").c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // One entry per run: "<arguments>|<mode of the input file>|<its text>".
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::string all = slurp(dir_.path() / "runs");
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      lines.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
  }
  const fs::path& folder() const { return dir_.path(); }

 private:
  TempFolder dir_;
  ScopedEnv env_;
};

// The kivo_espeak_* files of this process in the temporary folder.
inline std::vector<fs::path> espeak_temp_files() {
  std::vector<fs::path> found;
  const std::string prefix = "kivo_espeak_" + std::to_string(::getpid()) + "_";
  for (const auto& entry : fs::directory_iterator(platform::temp_dir())) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace kivo::testing
