// A listening post on what the program sends to the outside: desktop events and mesh
// broadcasts. The senders report here (the mesh hub's broadcast calls
// tap_mesh_broadcast for every change it pushes); kivo-probe and tests attach an observer to
// see them without a window or a device. A small library of its own (kivo_event_tap) so the
// senders need nothing else of the application. Costs one atomic load when nobody listens.
#pragma once

#include <functional>
#include <string_view>

#include "json/json_value.hpp"

namespace kivo::runtime {

enum class OutgoingKind { desktop_event, mesh_broadcast };

// `name` is the event name for desktop events and empty for mesh broadcasts; `json_text` is
// the payload as compact JSON text, exactly as it goes out (a desktop event keeps the key
// order its sender wrote, a mesh broadcast has the sorted keys of its value).
using OutgoingObserver = std::function<void(OutgoingKind kind, std::string_view name, std::string_view json_text)>;

// Installs the observer for its lifetime (one at a time; the previous one comes back after).
class ScopedOutgoingObserver {
 public:
  explicit ScopedOutgoingObserver(OutgoingObserver observer);
  ~ScopedOutgoingObserver();
  ScopedOutgoingObserver(const ScopedOutgoingObserver&) = delete;
  ScopedOutgoingObserver& operator=(const ScopedOutgoingObserver&) = delete;

 private:
  OutgoingObserver previous_;
};

// Any thread; calls the observer under a lock, so observers see one report at a time. The
// broadcast is written out only when someone listens.
void tap_desktop_event(std::string_view name, std::string_view json_text);
void tap_mesh_broadcast(const json::Value& payload);

}  // namespace kivo::runtime
