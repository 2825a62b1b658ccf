// Ending another process at once (SIGKILL). Only ever aimed at one process: the id must name
// a single process other than this one, so a slip can never reach a process group, every
// process (-1) or the caller itself. The caller decides whose process it may end.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Sends SIGKILL to `pid`. Ids 0, this process's own and those above the largest process id
// fail with EINVAL and send nothing. Does not wait for the process to go away.
Result<void, OsError> kill_process(std::uint32_t pid);

// Test seam: while alive, kill_process checks the id as always and then asks `hook` instead
// of the system: 0 is a delivered signal, anything else the errno of a failed one.
class ScopedKillHook {
 public:
  explicit ScopedKillHook(std::function<int(std::uint32_t pid)> hook);
  ~ScopedKillHook();
  ScopedKillHook(const ScopedKillHook&) = delete;
  ScopedKillHook& operator=(const ScopedKillHook&) = delete;

 private:
  std::function<int(std::uint32_t)> previous_;
};

}  // namespace kivo::platform
