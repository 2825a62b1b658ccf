/*
 * Builds the JSON payloads of the download progress event and passes them to the app handle.
 * Phases that carry only a pack and a percent share one helper, while progress and error payloads
 * build their own objects. Nothing is kept between calls.
 */
#include "commands/distribution/progress_events.hpp"

#include <string>

namespace kivo::distribution {
namespace {

// The members are set in ascending key order by hand, here and in the two longer payloads, so a
// new member belongs at its alphabetical place.
json::Value phase_payload(std::string_view pack, std::uint64_t percent, std::string_view phase) {
  json::Object object;
  object.set("pack", pack);
  object.set("percent", percent);
  object.set("phase", phase);
  return object;
}

}  // namespace

void emit_distribution_progress(runtime::AppHandle* app, const json::Value& payload) {
  if (app != nullptr) app->emit(kProgressEvent, payload);
}

json::Value start_payload(std::string_view pack) { return phase_payload(pack, 0, "downloading"); }

json::Value progress_payload(std::string_view pack, std::uint64_t bytes_done, std::uint64_t bytes_total,
                             std::uint64_t percent, bool resumed) {
  json::Object object;
  object.set("bytes_done", bytes_done);
  object.set("bytes_total", bytes_total);
  object.set("pack", pack);
  object.set("percent", percent);
  object.set("phase", "downloading");
  object.set("resumed", resumed);
  return object;
}

// Percent starts again at 0 after a download that may have reported 100, so percents compare only
// within one phase.
json::Value extracting_payload(std::string_view pack) { return phase_payload(pack, 0, "extracting"); }

json::Value complete_payload(std::string_view pack) { return phase_payload(pack, 100, "complete"); }

json::Value error_payload(std::string_view pack, std::string_view error) {
  json::Object object;
  object.set("error", error);
  object.set("pack", pack);
  object.set("percent", 0);
  object.set("phase", "error");
  return object;
}

}  // namespace kivo::distribution
