// Threads with a chosen stack size and name, for the few threads whose stack the program
// fixes (the start-up thread, the context builder). A failed start returns the OS error and
// runs nothing. The body must not let an exception escape; callers wrap it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Starts a detached thread named `name` (cut to the system's 15 bytes) with `stack_bytes` of
// stack. Nothing waits for it; it may outlive its caller.
Result<void, OsError> spawn_detached_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Runs `body` on a new thread with `stack_bytes` of stack and waits until it has finished.
Result<void, OsError> run_on_new_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Test seam: while alive, every thread start asks `hook` with the thread's name first; a
// non-zero answer (an errno value) makes that start fail with it.
class ScopedThreadFault {
 public:
  explicit ScopedThreadFault(std::function<int(std::string_view name)> hook);
  ~ScopedThreadFault();
  ScopedThreadFault(const ScopedThreadFault&) = delete;
  ScopedThreadFault& operator=(const ScopedThreadFault&) = delete;

 private:
  std::function<int(std::string_view)> previous_;
};

}  // namespace kivo::platform
