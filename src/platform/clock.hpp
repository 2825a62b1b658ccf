// Wall-clock time, with a seam so tests can fix "now".
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kivo::platform {

using SystemTime = std::chrono::system_clock::time_point;

// The system clock, or the test seam's source; the stamps made from a time point are in
// text/local_time.hpp.
SystemTime now();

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
