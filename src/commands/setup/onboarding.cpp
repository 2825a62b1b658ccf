/*
 * Keeps the first-run state in two places, an in-memory flag and a marker file, and answers
 * status, complete and reset calls from them. Completion goes to disk before it goes to the flag,
 * so a failed write leaves the flag as it was, while a reset takes the flag down before it touches
 * the file. The status reply mixes both sources: completeness comes from the flag, the language
 * from the file, read afresh on each call.
 */
#include "commands/setup/onboarding.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "startup/startup_state.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"

namespace kivo::setup {

std::atomic<bool> ONBOARDING_COMPLETE{false};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::setup";
constexpr std::size_t kMaxLanguageBytes = 16;

fs::path marker_path() { return storage::data_dir() / ".onboarding_complete"; }

json::Value status_reply(std::string_view status) {
  json::Object reply;
  reply.set("status", status);
  return reply;
}

// The explicit ASCII ranges keep the answer independent of the locale. "pt-BR" passes; "pt_BR"
// fails on the underscore.
bool valid_language(std::string_view code) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  return code.size() <= kMaxLanguageBytes && std::all_of(code.begin(), code.end(), allowed);
}

}  // namespace

void load_onboarding_receipt() {
  if (platform::path_exists(marker_path())) {
    ONBOARDING_COMPLETE.store(true);
    log::info(kTarget, "[onboarding] Marker found \u2014 onboarding previously completed");
  } else {
    log::info(kTarget, "[onboarding] No marker \u2014 waiting for user to complete onboarding");
  }
}

json::Value onboarding_status() {
  // Stays the answer when the marker is missing, is not a JSON object, or has no string under
  // "language".
  std::string language = "en";
  if (auto text = platform::read_file(marker_path())) {
    if (auto marker = json::parse(*text); marker && marker->is_object()) {
      if (const json::Value* stored = marker->as_object()->find("language"); stored && stored->is_string()) {
        language = *stored->as_string();
      }
    }
  }
  json::Object status;
  status.set("complete", ONBOARDING_COMPLETE.load());
  status.set("language", std::move(language));
  return status;
}

Result<json::Value> onboarding_complete(const std::optional<std::string>& language) {
  // The directory may not exist yet on a first run. The outcome of creating it is dropped; the
  // write below reports its own error.
  const fs::path marker = marker_path();
  (void)platform::make_directories(marker.parent_path());
  json::Object content;
  content.set("language", language && valid_language(*language) ? *language : std::string("en"));
  content.set("version", 1);
  if (auto written = storage::atomic_write(marker, json::write_compact(content)); !written) {
    return fail("Could not write onboarding marker: " + written.error());
  }
  ONBOARDING_COMPLETE.store(true);
  // The wizard has run its own downloads and warm-up before it calls this.
  startup::set_startup_phase("ready", "KIVO startup and onboarding are complete", true, true, true);
  log::info(kTarget, "[onboarding] Onboarding completed \u2014 marker written");
  return status_reply("complete");
}

Result<json::Value> reset_onboarding() {
  ONBOARDING_COMPLETE.store(false);
  const fs::path marker = marker_path();
  // A marker that is already gone counts as success, so a repeated reset also answers "reset".
  if (platform::path_exists(marker)) {
    // If the marker survives a failed removal, load_onboarding_receipt sets the flag again at the
    // next launch.
    if (auto removed = platform::remove_path(marker); !removed) {
      return fail("Could not remove onboarding marker: " + removed.error().text());
    }
  }
  log::info(kTarget, "[onboarding] Onboarding reset \u2014 marker removed");
  return status_reply("reset");
}

}  // namespace kivo::setup
