// The text of a caught exception, for the places that turn a fault escaping a task into an
// error value.
#pragma once

#include <exception>
#include <string>

namespace kivo::platform {

// what() of a std::exception; "unknown failure" for anything else thrown.
std::string exception_text(const std::exception_ptr& fault);

}  // namespace kivo::platform
