/*
 * Creates POSIX threads with a given stack size, either detached or joined before returning. Both
 * entry points go through start_thread, which asks the test hook first and then passes name and
 * body to the new thread in a heap-allocated Start. Errors are the return values of the pthread
 * calls, not errno.
 */
#include "platform/threads.hpp"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <utility>

namespace kivo::platform {
namespace {

std::mutex g_hook_mutex;
std::function<int(std::string_view)> g_hook;

// The hook runs with g_hook_mutex held, so it must not start threads through these functions or
// create a ScopedThreadFault.
int injected_thread_fault(std::string_view name) {
  std::lock_guard lock(g_hook_mutex);
  return g_hook ? g_hook(name) : 0;
}

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux refuses a longer name outright instead of cutting it, so it is shortened here.
    std::string short_name = start->name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), short_name.c_str());
  }
  start->body();
  return nullptr;
}

Result<pthread_t, OsError> start_thread(std::string name, std::size_t stack_bytes, std::function<void()> body,
                                        bool detached) {
  if (int e = injected_thread_fault(name)) return tl::unexpected(OsError{e});
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return tl::unexpected(OsError{e});
  int e = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (e == 0 && detached) e = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  // Belongs to the new thread once pthread_create succeeds; until then the error branch below must
  // delete it.
  auto* start = new Start{std::move(name), std::move(body)};
  // The first failure is carried in e: a refused stack size skips the creation but still reaches
  // the clean-up.
  if (e == 0) e = ::pthread_create(&thread, &attr, thread_main, start);
  ::pthread_attr_destroy(&attr);
  if (e != 0) {
    delete start;
    return tl::unexpected(OsError{e});
  }
  return thread;
}

}  // namespace

Result<void, OsError> spawn_detached_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto started = start_thread(std::move(name), stack_bytes, std::move(body), true);
  if (!started) return tl::unexpected(started.error());
  return {};
}

Result<void, OsError> run_on_new_thread(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  auto started = start_thread(std::move(name), stack_bytes, std::move(body), false);
  if (!started) return tl::unexpected(started.error());
  if (int e = ::pthread_join(*started, nullptr)) return tl::unexpected(OsError{e});
  return {};
}

ScopedThreadFault::ScopedThreadFault(std::function<int(std::string_view)> hook) {
  std::lock_guard lock(g_hook_mutex);
  previous_ = std::exchange(g_hook, std::move(hook));
}

ScopedThreadFault::~ScopedThreadFault() {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(previous_);
}

}  // namespace kivo::platform
