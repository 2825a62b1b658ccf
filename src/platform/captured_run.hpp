// A short-lived helper program run to its end with its output read back: started directly
// (posix_spawn, never through a shell) with the given arguments, standard input from the null
// device, standard output and standard error each into a pipe of its own. Both pipes are read
// at the same time until the program closes them, so a program that writes much to one of them
// never blocks on the other; then it is reaped. No descriptor of this process other than the
// two pipes is passed on, and the child starts with no signal blocked and every signal at its
// default action. There is no time limit: the caller runs only programs that end by themselves.
// Fault op: spawn (with the program's path) before anything is started. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct CapturedRun {
  ExitStatus status;
  std::string out;  // the bytes of standard output, as written
  std::string err;  // the bytes of standard error, as written
  // True for a program that ended by exit(0); a signal or another code is false.
  bool succeeded() const;
};

// `program` with `args` (argv[1] on). A program given by a bare name (no "/") is looked for on
// PATH as the shell would; a path is taken as it is. Fails only when the program cannot be
// started (the system's reason; a missing program gives ENOENT).
Result<CapturedRun, OsError> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kivo::platform
