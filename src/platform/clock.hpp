// Wall-clock time, with a seam so tests can fix "now".
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kivo::platform {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime now();

// Offset of local time from UTC at `t`, in seconds (from the system's time zone).
long local_utc_offset_seconds(SystemTime t);

// RFC 3339 in local time with the local offset, e.g. "2026-12-18T22:17:27.123456789+01:00";
// fractional seconds are written with 0, 3, 6 or 9 digits, as few as keep the value.
std::string local_rfc3339(SystemTime t);

// Test seam: while alive, now() returns what `source` gives.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<SystemTime()> source);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<SystemTime()> previous_;
};

}  // namespace kivo::platform
