#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace kivo::platform {
namespace {

// dlerror's text is per thread, but reading it right after the failing call must not race a
// second loader on this thread's behalf; one lock keeps each call and its text together.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string loader_text(std::string_view fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  std::lock_guard lock(loader_mutex());
  (void)::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_text(path.string() + ": cannot be opened"));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(std::string_view name) const {
  std::lock_guard lock(loader_mutex());
  (void)::dlerror();
  const std::string symbol_name(name);
  void* address = ::dlsym(handle_, symbol_name.c_str());
  if (address == nullptr) return fail(loader_text(symbol_name + ": undefined symbol"));
  return address;
}

}  // namespace kivo::platform
