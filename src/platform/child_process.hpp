// Child processes of this program: a program started directly (fork and exec, never through a
// shell) in a session of its own, so a terminal's signals for this program never reach it,
// with this process's environment plus a few variables, standard input from /dev/null and
// standard output and error into two private files (see private_overwrite.hpp; a file that
// cannot be opened, or none named, is replaced by /dev/null). No other descriptor of this process is passed
// on, and the child starts with no signal blocked and every signal at its default action.
//
// A child that ends with this program (the default) is killed by the system when this process
// ends, however it ends (SIGKILL included): the parent-death signal is set in the child before
// the exec, and a child whose parent had already gone by then ends itself at once. The system
// ties that signal to the thread that forked, so such children are forked by one thread that
// lives as long as the process; a thread that starts a child and then ends does not take the
// child with it.
//
// A ChildProcess is the handle of one started child. Every child is reaped: by try_wait()
// once it has ended, by kill_and_wait(), or, when the handle is dropped while the child may
// still run (this program stops managing it), by a small detached thread that waits for it,
// so no child is ever left a zombie. A handle is used by one thread at a time.
// Fault op: spawn (with the program's path) before anything is started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// How a child ended, as waitpid reported it.
struct ExitStatus {
  int wait_status = 0;
  // "exit code: N", or "signal: N" for a child ended by a signal.
  std::string text() const;
};

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::pair<std::string, std::string>> env;  // set over the inherited environment
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  std::vector<std::string> args;  // after the program's own name
  bool ends_with_parent = true;   // false: the child may outlive this program (a detached helper)
};

class ChildProcess {
 public:
  // Starts the child; the error is the system's reason it could not be started.
  static Result<ChildProcess, OsError> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Without waiting: none while the child runs, its exit status once it has ended (from then
  // on the same status at every call).
  Result<std::optional<ExitStatus>, OsError> try_wait();

  // SIGKILL, then waits until the child has ended; nothing for a child already reaped.
  void kill_and_wait();

  // From now on a child that would end with this program is refused (ECANCELED): the program
  // is closing, and one started now could be missed by the stops that follow. Detached
  // children still start. For the exit clean-up; there is no way back.
  static void refuse_new_children();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void release();  // hands a child that may still run to the reaper

  pid_t pid_ = -1;
  std::optional<ExitStatus> ended_;
};

}  // namespace kivo::platform
