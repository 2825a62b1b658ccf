// Facts about the running process that process_info.hpp does not cover: its id, the account
// it runs as, and its logical processors. The effective user has a test seam so a test can
// play another account (or root) without changing who it really runs as.
#pragma once

#include <cstdint>

namespace kivo::platform {

std::uint64_t current_process_id();

// A name that opens the running program's own file, whatever has since been renamed or
// written over at the path it was started from: /proc/self/exe.
inline constexpr const char* kRunningProgramFile = "/proc/self/exe";

// The effective user id, or the one a ScopedEffectiveUser fixes.
std::uint32_t effective_user_id();
inline bool running_as_root() { return effective_user_id() == 0; }

// Logical processors available to this process; 0 when that cannot be determined.
unsigned logical_cpu_count();

// Test seam: while alive, effective_user_id() answers `uid`. Not for use across threads
// that start or stop while it changes.
class ScopedEffectiveUser {
 public:
  explicit ScopedEffectiveUser(std::uint32_t uid);
  ~ScopedEffectiveUser();
  ScopedEffectiveUser(const ScopedEffectiveUser&) = delete;
  ScopedEffectiveUser& operator=(const ScopedEffectiveUser&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace kivo::platform
