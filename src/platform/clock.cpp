/*
 * Reads the time from a replaceable source under one mutex; nested scopes must end in reverse
 * order, as each restores its predecessor.
 */
#include "platform/clock.hpp"

#include <mutex>

namespace kivo::platform {
namespace {

std::mutex g_mutex;
std::function<SystemTime()> g_source;

}  // namespace

SystemTime now() {
  std::lock_guard lock(g_mutex);
  // The source runs under the lock, so it must not call now().
  return g_source ? g_source() : std::chrono::system_clock::now();
}

ScopedClock::ScopedClock(std::function<SystemTime()> source) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_source);
  g_source = std::move(source);
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(g_mutex);
  g_source = std::move(previous_);
}

}  // namespace kivo::platform
