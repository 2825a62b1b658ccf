// Who holds a model service's port, before anything is sent there that only the service may
// have. Once a service was seen ready, any program that takes its port after it died would
// otherwise receive the service token and the patient text of every request: a name in a
// /health answer proves nothing. Read from the process table by the port-holder code the
// start-up uses. Blocking (a walk of /proc); any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace kivo::models {

// True when something listens on `port` and every process holding its listening socket is
// `child` (the service this program started), this process, or a process of this account
// running one of the system's own service programs (kivo_inference, kivo_inference_gpu,
// kivo_whisper, kivo_nllb; ASCII letter case ignored). False when nobody is seen listening
// (nothing there, or a holder whose files this account may not read) or the table cannot be
// read.
bool is_own_service_listener(std::uint16_t port, std::optional<std::uint32_t> child);

// As above with the child a supervisor keeps in `managed` (a mutex and an optional child
// process), read under that mutex.
template <class Managed>
bool is_own_service_listener(std::uint16_t port, Managed& managed) {
  std::optional<std::uint32_t> child;
  {
    std::lock_guard lock(managed.mutex);
    if (managed.child) child = managed.child->pid();
  }
  return is_own_service_listener(port, child);
}

}  // namespace kivo::models
