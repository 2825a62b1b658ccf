/*
 * Finds the program's own path and the temporary folder from the running system, without caching
 * either.
 */
#include "platform/process_info.hpp"

#include <unistd.h>

#include <vector>

#include "platform/env.hpp"
#include "platform/fault.hpp"

namespace kivo::platform {

Result<std::filesystem::path, OsError> current_exe_path() {
  if (int e = injected_fault(Op::exe_path)) return tl::unexpected(OsError{e});
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return tl::unexpected(last_os_error());
    // readlink adds no terminator, hence the explicit length; a full buffer may hold a cut path,
    // so it doubles and retries.
    if (static_cast<size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path temp_dir() {
  EnvVar var = read_env("TMPDIR");
  if (var.present && !var.value.empty()) return var.value;
  return "/tmp";
}

}  // namespace kivo::platform
