#include "platform/fault.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kivo::platform {
namespace {

std::mutex g_mutex;
FaultHook g_hook;
std::atomic<bool> g_active{false};

}  // namespace

ScopedFault::ScopedFault(FaultHook hook) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_hook);
  g_hook = std::move(hook);
  g_active.store(static_cast<bool>(g_hook));
}

ScopedFault::~ScopedFault() {
  std::lock_guard lock(g_mutex);
  g_hook = std::move(previous_);
  g_active.store(static_cast<bool>(g_hook));
}

FaultHook fail_nth(Op op, int n, int error) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](Op seen, const std::filesystem::path&) {
    if (seen != op) return 0;
    return count->fetch_add(1) + 1 == n ? error : 0;
  };
}

int injected_fault(Op op, const std::filesystem::path& path) {
  if (!g_active.load(std::memory_order_relaxed)) return 0;
  std::lock_guard lock(g_mutex);
  return g_hook ? g_hook(op, path) : 0;
}

}  // namespace kivo::platform
