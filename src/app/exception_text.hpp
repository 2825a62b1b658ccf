// The words for an exception caught where a step of the program may fail without ending it.
#pragma once

#include <exception>
#include <string>

namespace kivo::app {

// Only inside a catch block: what() of a std::exception, else "a non-standard exception".
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

}  // namespace kivo::app
