// The time texts of the mesh, each from a time point the caller read once (platform::now(),
// so tests can fix it). Registry times are UTC, everything a person reads in the chat is
// local time (the system's time zone, TZ). Pure apart from the time zone database: any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.hpp"

namespace kivo::mesh {

using platform::SystemTime;

// RFC 3339 in UTC with the offset written "+00:00" (never "Z") and 0, 3, 6 or 9 fractional
// digits, as few as keep the value: "2026-12-19T06:30:05.250+00:00". Texts of this form sort
// as bytes in time order only within the same count of digits, which the stale sweep accepts.
std::string registry_time_text(SystemTime t);

// Whole seconds since the Unix epoch, the `timestamp` of hub messages and notices.
std::int64_t unix_seconds(SystemTime t);

// Local "%Y%m%d%H%M%S" (14 digits): chat message ids and stored attachment names.
std::string local_digits_timestamp(SystemTime t);

// Local "%H:%M:%S", the `time_str` of the notices.
std::string local_clock_time(SystemTime t);

// Local "%Y%m%d-%H%M%S-" and the nanoseconds of the second in 9 digits: cross-post ids.
std::string local_nanos_timestamp(SystemTime t);

}  // namespace kivo::mesh
