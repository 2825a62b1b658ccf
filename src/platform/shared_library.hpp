// Libraries opened at run time (dlopen), for a runtime the program must start without: a
// handle is kept for the life of the process (a library that other code may still call into is
// never closed). Failures carry the loader's own text (dlerror).
// Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::platform {

class SharedLibrary {
 public:
  // A path (with a "/") is opened as it is; a bare name goes through the system's library
  // search. Symbols are bound at once and kept local to the library.
  static Result<SharedLibrary> open(const std::filesystem::path& path);

  // The address of the symbol, or the loader's text when the library has none.
  Result<void*> symbol(std::string_view name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace kivo::platform
