/*
 * Sets a variable through setenv and returns a failure as an OsError.
 */
#include "platform/env_write.hpp"

#include <cstdlib>
#include <string>

namespace kivo::platform {

Result<void, OsError> set_env(std::string_view name, std::string_view value) {
  // The final 1 makes setenv overwrite an existing value.
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return tl::unexpected(last_os_error());
  return {};
}

}  // namespace kivo::platform
