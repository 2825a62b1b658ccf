// The desktop event "distribution-progress" and its five payload shapes, each a JSON object
// with its members in ascending key order. Any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_value.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::distribution {

inline constexpr std::string_view kProgressEvent = "distribution-progress";

// Sends the event to the desktop window; with no handle it does nothing. Delivery is not
// confirmed: a window that is gone loses the event.
void emit_distribution_progress(runtime::AppHandle* app, const json::Value& payload);

// {"pack","percent":0,"phase":"downloading"}
json::Value start_payload(std::string_view pack);
// {"bytes_done","bytes_total","pack","percent","phase":"downloading","resumed"}
json::Value progress_payload(std::string_view pack, std::uint64_t bytes_done, std::uint64_t bytes_total,
                             std::uint64_t percent, bool resumed);
// {"pack","percent":0,"phase":"extracting"}
json::Value extracting_payload(std::string_view pack);
// {"pack","percent":100,"phase":"complete"}; the pack is "all" at the end of a batch.
json::Value complete_payload(std::string_view pack);
// {"error","pack","percent":0,"phase":"error"}
json::Value error_payload(std::string_view pack, std::string_view error);

}  // namespace kivo::distribution
