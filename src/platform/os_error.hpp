// Operating-system error codes and their texts, as shown to users inside the system's own
// error messages.
#pragma once

#include <string>

namespace kivo::platform {

struct OsError {
  int code = 0;  // errno value
  // The operating system's message with the code, e.g. "No such file or directory (os error 2)".
  std::string text() const;
};

std::string os_error_text(int code);

// The error of the last failed call on this thread.
OsError last_os_error();

}  // namespace kivo::platform
