/*
 * Answers from system calls, except that one process-wide atomic, set by ScopedEffectiveUser, can
 * replace the effective user.
 */
#include "platform/self_process.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kivo::platform {
namespace {

// Wider than a user id, so -1 can mean no override while 0 stays usable for root.
std::atomic<std::int64_t> g_uid_override{-1};

}  // namespace

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::uint32_t effective_user_id() {
  std::int64_t fixed = g_uid_override.load(std::memory_order_relaxed);
  if (fixed >= 0) return static_cast<std::uint32_t>(fixed);
  return static_cast<std::uint32_t>(::geteuid());
}

unsigned logical_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask, so a process pinned to 2 of 8 processors gets 2.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// Keeps the earlier override, so nested scopes restore correctly when they end in reverse order.
ScopedEffectiveUser::ScopedEffectiveUser(std::uint32_t uid) : previous_(g_uid_override.exchange(uid)) {}
ScopedEffectiveUser::~ScopedEffectiveUser() { g_uid_override.store(previous_); }

}  // namespace kivo::platform
