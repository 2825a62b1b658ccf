/*
 * Turns text into IPA by running espeak-ng as a child process, once for each call. run_espeak_ipa
 * picks the program and the voice, writes the text to a fresh temporary file, runs the child on
 * that file and trims what it printed. The two lookups have fallbacks instead of errors: an
 * unknown language gets a default voice, and a program that is not located is tried by its bare
 * name. No state is kept between calls, so the program is located anew each time.
 */
#include "models/tts/espeak.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/captured_run.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/private_new_file.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/self_process.hpp"
#include "storage/data_dirs.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models::tts {
namespace {

namespace fs = std::filesystem;

// Language code first, voice second. A row added without raising the count does not compile; a
// count set too high leaves empty pairs at the end, which no two-byte code matches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 42> kVoices{{
    {"en", "en-us"}, {"es", "es"}, {"fr", "fr-fr"}, {"de", "de"}, {"it", "it"},  {"pt", "pt-br"}, {"nl", "nl"},
    {"zh", "cmn"},   {"ja", "ja"}, {"ko", "ko"},    {"vi", "vi"}, {"ar", "ar"},  {"fa", "fa"},    {"ur", "ur"},
    {"ps", "fa"},    {"ku", "ku"}, {"he", "he"},    {"hi", "hi"}, {"ta", "ta"},  {"bn", "bn"},    {"th", "th"},
    {"la", "la"},    {"ru", "ru"}, {"uk", "uk"},    {"pl", "pl"}, {"tr", "tr"},  {"sw", "sw"},    {"ha", "sw"},
    {"so", "ar"},    {"am", "am"}, {"id", "id"},    {"mg", "id"}, {"mr", "mr"},  {"te", "te"},    {"km", "th"},
    {"my", "my"},    {"tl", "id"}, {"jw", "id"},    {"ig", "sw"}, {"yo", "sw"},  {"xh", "sw"},    {"zu", "sw"},
}};

// A build folder of this project, or a checkout named after it.
constexpr std::string_view kBuildMarker = "CMakeCache.txt";
constexpr std::string_view kSourceFolderName = "kivo";
constexpr int kTempNameAttempts = 16;

class RemovedAtExit {
 public:
  explicit RemovedAtExit(fs::path path) : path_(std::move(path)) {}
  // The result is dropped: a failed removal does not change what the run returns.
  ~RemovedAtExit() { (void)platform::remove_path(path_); }
  // A copy would remove the file while the other object still stands for it.
  RemovedAtExit(const RemovedAtExit&) = delete;
  RemovedAtExit& operator=(const RemovedAtExit&) = delete;

 private:
  fs::path path_;
};

fs::path espeak_under(const fs::path& base) { return base / "runtime" / "espeak-ng" / "espeak-ng"; }

// A temporary file of our own holding the text, or the text of why there is none.
Result<fs::path> write_temp_input(std::string_view text) {
  const fs::path folder = platform::temp_dir();
  // Only a name that is taken leads to another round, with a new UUID. The 16th clash (attempt 15)
  // returns its error, as any other failure does at once.
  for (int attempt = 0;; ++attempt) {
    auto uuid = platform::random_uuid_v4();
    if (!uuid) return fail("Failed to write espeak temp file: " + uuid.error().text());
    const fs::path path = folder / fmt::format("kivo_espeak_{}_{}.txt", platform::current_process_id(), *uuid);
    auto created = platform::create_private_file(path, text);
    if (created) return path;
    if (created.error().code != EEXIST || attempt + 1 >= kTempNameAttempts) {
      return fail("Failed to write espeak temp file: " + created.error().text());
    }
  }
}

}  // namespace

std::string_view espeak_voice_for_lang(std::string_view lang) {
  // Longer forms are not shortened to their first two letters: "pt-BR" gets "en-us", not "pt-br".
  if (lang.size() == 2) {
    for (const auto& [code, voice] : kVoices) {
      if (code == lang) return voice;
    }
  }
  return "en-us";
}

std::optional<std::string> locate_espeak() {
  const fs::path installed = espeak_under(storage::install_dir());
  if (platform::path_exists(installed)) return installed.string();

  auto exe = platform::current_exe_path();
  if (!exe) return std::nullopt;
  fs::path found;
  for (fs::path p = *exe;; p = p.parent_path()) {
    if (platform::path_exists(p / kBuildMarker) || p.filename() == kSourceFolderName) {
      found = p;
      break;
    }
    // Two tests, because the walk can end in two ways: a relative path runs out of parents, while
    // the root has itself as parent and would loop forever.
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  }
  const fs::path parent = found.parent_path();
  // With /a/b/build found, the base is /a. With /build found, the parent is the root, which has no
  // parent of its own, so the base stays /build.
  const bool has_grandparent = found.has_parent_path() && parent != found && parent.has_parent_path() &&
                               parent.parent_path() != parent;
  const fs::path base = has_grandparent ? parent.parent_path() : found;
  const fs::path checkout = espeak_under(base);
  if (platform::path_exists(checkout)) return checkout.string();
  return std::nullopt;
}

Result<std::string> run_espeak_ipa(std::string_view text, std::string_view lang) {
  const fs::path program = locate_espeak().value_or("espeak-ng");
  const std::string_view voice = espeak_voice_for_lang(lang);
  const fs::path data_folder = program.parent_path() / "espeak-ng-data";

  auto input = write_temp_input(text);
  if (!input) return fail(std::move(input.error()));
  // Gone on every way out of here, a failure thrown on the way included: it holds the text.
  const RemovedAtExit removal(*input);
  // The text itself is not among the arguments, only the path of its file. -q keeps the program
  // from playing sound, and --ipa makes it print the phonemes.
  std::vector<std::string> args{"-v", std::string(voice), "--ipa", "-q", "-f", input->string()};
  if (platform::path_exists(data_folder)) args.push_back("--path=" + data_folder.string());
  auto run = platform::run_captured(program, args);

  if (!run) return fail("espeak-ng failed to execute: " + run.error().text());
  if (!run->succeeded()) return fail("espeak-ng error: " + text::utf8_with_replacement(std::move(run->err)));
  const std::string out = text::utf8_with_replacement(std::move(run->out));
  std::string ipa(text::trim_white_space(out));
  // Counts only: the text and its IPA stay out of the log.
  log::debug(kPhonemizerLogTarget, "espeak-ng voice={} input_chars={} ipa_chars={}", voice, text::code_point_count(text),
             text::code_point_count(ipa));
  return ipa;
}

}  // namespace kivo::models::tts
