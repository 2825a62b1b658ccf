/*
 * Ends a process with SIGKILL, or passes the id to a hook when one is set, in which case no signal
 * is sent.
 */
#include "platform/process_kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

namespace kivo::platform {
namespace {

std::mutex g_hook_mutex;
std::function<int(std::uint32_t)> g_hook;

}  // namespace

Result<void, OsError> kill_process(std::uint32_t pid) {
  // kill() reads 0 and negative ids as process groups; a u32 above INT_MAX would turn negative.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) ||
      static_cast<pid_t>(pid) == ::getpid()) {
    return tl::unexpected(OsError{EINVAL});
  }
  {
    // The lock is held while the hook runs, so the hook must not call kill_process or create a
    // ScopedKillHook.
    std::lock_guard lock(g_hook_mutex);
    if (g_hook) {
      if (int e = g_hook(pid)) return tl::unexpected(OsError{e});
      return {};
    }
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return tl::unexpected(OsError{errno});
  return {};
}

// Nested hooks must end in reverse order, as each restores the one it replaced.
ScopedKillHook::ScopedKillHook(std::function<int(std::uint32_t)> hook) {
  std::lock_guard lock(g_hook_mutex);
  previous_ = std::exchange(g_hook, std::move(hook));
}

ScopedKillHook::~ScopedKillHook() {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(previous_);
}

}  // namespace kivo::platform
