/*
 * Turns one environment variable into a root folder and places fixed absolute paths under it;
 * system_path chains the two steps.
 */
#include "platform/setup_root.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/env.hpp"

namespace kivo::platform {

Result<SetupRoot, std::string> read_setup_root() {
  const EnvVar var = read_env(kSetupRootVariable);
  if (!var.present) return SetupRoot{"/", false};
  const std::filesystem::path path(var.value);
  struct stat st {};
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(std::string(kSetupRootError));
  }
  return SetupRoot{path, true};
}

std::filesystem::path under_root(const SetupRoot& root, std::string_view absolute) {
  // Joining an absolute right-hand path would discard the root, so the leading slash goes first:
  // "/opt/kivo" under "/tmp/t" gives "/tmp/t/opt/kivo".
  const std::filesystem::path inside = std::filesystem::path(absolute).relative_path();
  return root.is_test ? root.path / inside : std::filesystem::path("/") / inside;
}

Result<std::filesystem::path, OsError> system_path(std::string_view absolute) {
  auto root = read_setup_root();
  if (!root) return tl::unexpected(OsError{EINVAL});
  return under_root(*root, absolute);
}

}  // namespace kivo::platform
