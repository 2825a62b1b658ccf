// The monotonic clock and sleeping, with a seam so a test can run minutes of waiting (a
// service's start-up time-out, its grace period) in a moment of real time.
#pragma once

#include <chrono>
#include <functional>

namespace kivo::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// std::chrono::steady_clock, or the seam's clock. Any thread.
SteadyTime steady_now();

// Sleeps the calling thread, or asks the seam to. Any thread.
void sleep_for(std::chrono::milliseconds duration);

// Test seam: while alive, steady_now() answers `now` and sleep_for() calls `sleep` instead of
// sleeping. Install before starting the threads that use them, end after they stop.
class ScopedSteadyClock {
 public:
  ScopedSteadyClock(std::function<SteadyTime()> now, std::function<void(std::chrono::milliseconds)> sleep);
  ~ScopedSteadyClock();
  ScopedSteadyClock(const ScopedSteadyClock&) = delete;
  ScopedSteadyClock& operator=(const ScopedSteadyClock&) = delete;

 private:
  std::function<SteadyTime()> previous_now_;
  std::function<void(std::chrono::milliseconds)> previous_sleep_;
};

}  // namespace kivo::platform
