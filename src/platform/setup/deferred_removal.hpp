// Removing a folder once this process has ended, the way an uninstaller living inside the
// folder removes it: a helper forked into a session of its own (through a short-lived
// intermediate, so it is never this process's child) waits on a pipe whose write end only
// this process holds (it is closed on exec, so no program started later keeps it), and at
// end of file, that is when this process has exited, removes the folder with everything in
// it (links removed, never followed). The helper has /dev/null for its standard descriptors
// and no other descriptor of this process. Fault op: spawn (with the folder).
// Call it from a single-threaded process (the installer): a fork copies one thread.
#pragma once

#include <filesystem>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Starts the helper; the error is the reason it could not be started.
Result<void, OsError> remove_folder_after_exit(const std::filesystem::path& folder);

}  // namespace kivo::platform
