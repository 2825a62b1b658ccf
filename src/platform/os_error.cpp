#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kivo::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not be in buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, code);
}

std::string OsError::text() const { return os_error_text(code); }

OsError last_os_error() { return OsError{errno}; }

}  // namespace kivo::platform
