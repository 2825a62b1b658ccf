// Facts about the running process and its host.
#pragma once

#include <filesystem>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Full path of the running program file (/proc/self/exe).
Result<std::filesystem::path, OsError> current_exe_path();

// The folder for temporary files: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

}  // namespace kivo::platform
