/*
 * Passes outgoing events to one process-wide observer. The tap functions test an atomic flag first
 * and take the mutex only when it is set; ScopedOutgoingObserver changes observer and flag
 * together under that mutex.
 */
#include "runtime/event_tap.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "json/json_write.hpp"

namespace kivo::runtime {
namespace {

std::mutex g_mutex;
OutgoingObserver g_observer;
std::atomic<bool> g_active{false};

void report(OutgoingKind kind, std::string_view name, std::string_view json_text) {
  // Held during the callback, so an observer must not send a tapped event or create or destroy a
  // ScopedOutgoingObserver: the mutex is not recursive.
  std::lock_guard lock(g_mutex);
  // Tested again because the observer may have gone since the flag was read.
  if (g_observer) g_observer(kind, name, json_text);
}

}  // namespace

ScopedOutgoingObserver::ScopedOutgoingObserver(OutgoingObserver observer) {
  std::lock_guard lock(g_mutex);
  previous_ = std::exchange(g_observer, std::move(observer));
  g_active.store(static_cast<bool>(g_observer));
}

// Waits for a report in progress. Nested scopes must end in reverse order, or a finished observer
// would be put back.
ScopedOutgoingObserver::~ScopedOutgoingObserver() {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(previous_);
  g_active.store(static_cast<bool>(g_observer));
}

void tap_desktop_event(std::string_view name, std::string_view json_text) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  report(OutgoingKind::desktop_event, name, json_text);
}

void tap_mesh_broadcast(const json::Value& payload) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  report(OutgoingKind::mesh_broadcast, {}, json::write_compact(payload));
}

}  // namespace kivo::runtime
