// The id of one language-model request as every event, record and log line of the request
// carries it: the caller's id when it is at most 80 bytes of ASCII letters, digits, "_" and
// "-" (the empty id included), else "req_" and the Unix time in milliseconds (0 before the
// epoch), from the clock seam of platform/clock.hpp. Pure apart from the clock; any thread.
#pragma once

#include <optional>
#include <string>

namespace kivo::commands {

std::string normalize_request_id(const std::optional<std::string>& candidate);

}  // namespace kivo::commands
