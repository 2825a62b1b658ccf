// Handing the user over to the system's uninstaller. On Linux the uninstall entry is the
// installer program in the installation folder with its "--uninstall" switch:
// <install folder>/kivo_setup --uninstall. It is started detached (a session of its own,
// standard input, output and error on /dev/null, no other descriptor of this process) and
// never waited for here; a small thread reaps it when it ends, so it is never left a zombie.
// Fault op: spawn (with the program's path) before anything is started. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Starts `program` with `args` (no shell in between) as described above.
Result<void, OsError> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// start_detached of the uninstall entry of the installation in `install_dir`.
Result<void, OsError> start_uninstall_entry(const std::filesystem::path& install_dir);

}  // namespace kivo::platform
