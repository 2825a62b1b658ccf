// Getting root for the installer through pkexec (<root>/usr/bin/pkexec, setup_root.hpp).
// pkexec runs the program itself (so its prompt names that program) with a clean environment;
// the session's display, D-Bus and locale variables (run_as.hpp) follow as arguments
// "--kivo-session=NAME=value" right after the program, which the elevated program takes out
// of its command line (take_session_arguments) and hands only to the children it runs as the
// desktop user: its message boxes show on that user's display, as that user (pkexec sets
// PKEXEC_UID), while root's own helpers never see them. No program in between reads the
// arguments, so a program path or value holding "=" is just text.
// KIVO_SETUP_ROOT is not passed on: an elevated run works on the real system.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

inline constexpr std::string_view kSessionArgument = "--kivo-session=";

// pkexec's arguments for `command` (the program first): the program, kSessionArgument +
// NAME=value for each session variable present (session_variable), then the rest.
std::vector<std::string> elevated_arguments(const std::vector<std::string>& command);

// Takes every session argument that names one of kSessionVariables out of `args` (after
// args[0]) and returns them as pairs, in order; other arguments keep their order. An argument
// with the prefix and another name is taken out and dropped.
std::vector<std::pair<std::string, std::string>> take_session_arguments(std::vector<std::string>& args);

// Where pkexec is: <root>/usr/bin/pkexec. EINVAL for an unusable KIVO_SETUP_ROOT.
Result<std::filesystem::path, OsError> pkexec_path();

// Runs `command` through pkexec, sharing standard input, output and error, and waits: pkexec's
// exit code (1 when it was ended by a signal), or the reason it could not be started. Fault op:
// spawn (with pkexec's path).
Result<int, OsError> run_elevated(const std::vector<std::string>& command);

}  // namespace kivo::platform
