// Getting root for the installer through pkexec (<root>/usr/bin/pkexec, setup_root.hpp).
// pkexec gives the program a clean environment, so the command goes through env with the
// session's display, D-Bus and locale variables (run_as.hpp) put back: the elevated installer
// shows its message boxes on the desktop user's display, as that user (pkexec sets PKEXEC_UID).
// KIVO_SETUP_ROOT is not passed on: an elevated run works on the real system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// pkexec's arguments for `command` (the program first): /usr/bin/env, NAME=value for each
// session variable present, then the command.
std::vector<std::string> elevated_arguments(const std::vector<std::string>& command);

// Where pkexec is: <root>/usr/bin/pkexec. EINVAL for an unusable KIVO_SETUP_ROOT.
Result<std::filesystem::path, OsError> pkexec_path();

// Runs `command` through pkexec, sharing standard input, output and error, and waits: pkexec's
// exit code (1 when it was ended by a signal), or the reason it could not be started. Fault op:
// spawn (with pkexec's path).
Result<int, OsError> run_elevated(const std::vector<std::string>& command);

}  // namespace kivo::platform
