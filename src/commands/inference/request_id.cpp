/*
 * Keeps a caller's request id that is short and plain, and otherwise makes one from the clock.
 */
#include "commands/inference/request_id.hpp"

#include <algorithm>
#include <chrono>

#include "platform/clock.hpp"

namespace kivo::commands {

std::string normalize_request_id(const std::optional<std::string>& candidate) {
  // Explicit ranges, since std::isalnum depends on the locale; bytes of a multi-byte character
  // fail them all.
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  };
  if (candidate && candidate->size() <= 80 && std::all_of(candidate->begin(), candidate->end(), allowed)) {
    return *candidate;
  }
  const auto since_epoch = platform::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "req_" + std::to_string(millis > 0 ? millis : 0);
}

}  // namespace kivo::commands
