#include "platform/fault.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kivo::platform {
namespace {

// The lock guards only which hook is installed. A call takes its own share of the hook and
// runs it unlocked, so a hook that pauses one thread (to hold it inside a write) never stalls
// the platform calls of the others, and a hook replaced meanwhile stays alive until its last
// caller is done with it.
std::mutex g_mutex;
std::shared_ptr<const FaultHook> g_hook;
std::atomic<bool> g_active{false};

// What ScopedFault keeps of the hook it replaced: the installed hook itself, not a copy, so
// the state a hook carries (a call count) carries on when it comes back.
struct Saved {
  std::shared_ptr<const FaultHook> hook;
  int operator()(Op op, const std::filesystem::path& path) const { return (*hook)(op, path); }
};

void install(std::shared_ptr<const FaultHook> hook) {
  g_hook = std::move(hook);
  g_active.store(g_hook != nullptr);
}

}  // namespace

ScopedFault::ScopedFault(FaultHook hook) {
  std::lock_guard lock(g_mutex);
  previous_ = g_hook ? FaultHook(Saved{g_hook}) : FaultHook();
  install(hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr);
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(g_mutex);
  const Saved* saved = previous_.target<Saved>();
  install(saved ? saved->hook : nullptr);
}

FaultHook fail_nth(Op op, int n, int error) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](Op seen, const std::filesystem::path&) {
    if (seen != op) return 0;
    return count->fetch_add(1) + 1 == n ? error : 0;
  };
}

bool fault_hook_installed() { return g_active.load(std::memory_order_relaxed); }

int injected_fault(Op op, const std::filesystem::path& path) {
  if (!g_active.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_hook;
  }
  return hook ? (*hook)(op, path) : 0;
}

}  // namespace kivo::platform
