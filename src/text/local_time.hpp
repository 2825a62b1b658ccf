// The time stamps the system writes from a time point, in the system's time zone (TZ) unless
// named UTC; reading "now" stays with platform::now() and its test seam.
// Pure apart from the time zone database: any thread.
#pragma once

#include <chrono>
#include <string>

namespace kivo::text {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 with the local offset, e.g. "2026-12-18T22:17:27.123456789+01:00"; fractional
// seconds are written with 0, 3, 6 or 9 digits, as few as keep the value.
std::string local_rfc3339(TimePoint t);

// The same form in UTC, the offset written "+00:00": "2026-12-18T21:17:27.250+00:00".
std::string utc_rfc3339(TimePoint t);

// The event log's "%Y-%m-%d %H:%M:%S%.3f", e.g. "2026-12-18 22:17:27.123".
std::string local_log_timestamp(TimePoint t);

// "%Y%m%d-%H%M%S", e.g. "20261218-221727", the time part of generated ids.
std::string local_compact_timestamp(TimePoint t);

// "%Y%m%d-%H%M%S-" and the nanoseconds of the second in 9 digits: "20261218-221727-123456789".
std::string local_compact_nanos_timestamp(TimePoint t);

// "%Y%m%d%H%M%S", e.g. "20261218221727".
std::string local_digits_timestamp(TimePoint t);

// "%H:%M:%S", e.g. "22:17:27".
std::string local_clock_time(TimePoint t);

}  // namespace kivo::text
