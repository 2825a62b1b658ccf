// Handing the user over to the system's uninstaller: the UninstallString of the installer's
// uninstall entry in the machine hive of the key store (key_store.hpp), split as a command line
// (command_line.hpp) and run through pkexec with the session's display variables
// (elevation.hpp), so that the uninstaller runs as root and still shows its boxes to this user.
// It is started detached (a session of its own, standard input, output and error on
// /dev/null, no other descriptor of this process) and never waited for here; a small thread
// reaps it when it ends, so it is never left a zombie. Fault op: spawn (with the program's
// path) before anything is started. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Starts `program` with `args` (no shell in between) as described above.
Result<void, OsError> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// start_detached of pkexec with the registered uninstall command. The key store's error when
// the entry or its UninstallString cannot be read; EINVAL when the command has no program.
Result<void, OsError> start_uninstall_entry();

}  // namespace kivo::platform
