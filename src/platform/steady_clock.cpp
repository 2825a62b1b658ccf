/*
 * Answers time and sleep requests through replaceable functions, or through the standard library
 * when none are installed. The guard's constructor swaps its functions into the shared slots and
 * its destructor puts the old ones back, so nested guards must end in reverse order.
 */
#include "platform/steady_clock.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace kivo::platform {
namespace {

std::mutex g_mutex;
std::function<SteadyTime()> g_now;
std::function<void(std::chrono::milliseconds)> g_sleep;
std::atomic<bool> g_active{false};

}  // namespace

SteadyTime steady_now() {
  if (g_active.load(std::memory_order_relaxed)) {
    // Copied under the lock but called after its release, so the function may itself use this
    // clock without deadlocking.
    std::function<SteadyTime()> now;
    {
      std::lock_guard lock(g_mutex);
      now = g_now;
    }
    if (now) return now();
  }
  return std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::milliseconds duration) {
  if (g_active.load(std::memory_order_relaxed)) {
    std::function<void(std::chrono::milliseconds)> sleep;
    {
      std::lock_guard lock(g_mutex);
      sleep = g_sleep;
    }
    if (sleep) return sleep(duration);
  }
  std::this_thread::sleep_for(duration);
}

ScopedSteadyClock::ScopedSteadyClock(std::function<SteadyTime()> now, std::function<void(std::chrono::milliseconds)> sleep) {
  std::lock_guard lock(g_mutex);
  previous_now_ = std::exchange(g_now, std::move(now));
  previous_sleep_ = std::exchange(g_sleep, std::move(sleep));
  // Either function may be empty; that half then falls through to the real one.
  g_active.store(g_now || g_sleep);
}

ScopedSteadyClock::~ScopedSteadyClock() {
  std::lock_guard lock(g_mutex);
  g_now = std::move(previous_now_);
  g_sleep = std::move(previous_sleep_);
  g_active.store(g_now || g_sleep);
}

}  // namespace kivo::platform
