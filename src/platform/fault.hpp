// Test seam for the platform layer. Every operating-system call that can fail asks the
// installed hook first; a non-zero return (an errno value) makes that call fail with it
// without touching the system. This lets a test make exactly one rename or fsync fail even
// when it runs as root. With no hook installed the check costs one relaxed atomic load.
#pragma once

#include <filesystem>
#include <functional>

namespace kivo::platform {

enum class Op {
  open_read,   // opening a file for reading
  read,        // reading an open file
  create,      // creating a new file (create-new)
  write,       // writing an open file
  fsync,       // flushing a file to stable storage
  rename,      // replacing or moving a path
  fsync_dir,   // flushing a folder after a rename
  remove,      // removing a file or a folder tree
  mkdir,       // creating a folder
  stat,        // asking for a path's metadata
  list_dir,    // listing a folder
  random,      // drawing secure random bytes
  exe_path,    // asking for the running program's path
  spawn,       // starting a child process
};

// Called with the operation and the path it concerns (empty where there is none).
using FaultHook = std::function<int(Op op, const std::filesystem::path& path)>;

// Installs a hook for its lifetime; the previous hook comes back when it ends. Install it
// before starting threads that use the platform layer, and end it after they stop.
class ScopedFault {
 public:
  explicit ScopedFault(FaultHook hook);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultHook previous_;
};

// Convenience hook: fail the n-th (1-based) call of `op` with `error`, pass everything else.
FaultHook fail_nth(Op op, int n, int error);

// Used by the platform layer itself: 0 to proceed, else the errno to fail with.
int injected_fault(Op op, const std::filesystem::path& path = {});

// Whether a hook is installed: a caller that would form a path only to ask injected_fault
// skips that when none is.
bool fault_hook_installed();

}  // namespace kivo::platform
