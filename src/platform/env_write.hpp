// Setting a variable of this process's environment. Other threads may read the environment
// while it changes (getenv is not synchronised with setenv), so a caller sets a variable once,
// early, under a lock of its own, and afterwards reads its own copy of the value rather than
// the environment. Any thread.
#pragma once

#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Sets (or replaces) the variable; EINVAL for an empty name or one holding "=".
Result<void, OsError> set_env(std::string_view name, std::string_view value);

}  // namespace kivo::platform
