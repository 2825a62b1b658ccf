// The root every fixed system path of the installer lies under: "/" on a real system, or the
// folder KIVO_SETUP_ROOT names, so that tests and trial runs never touch the real /opt,
// /var/lib, /usr or a home. sudo and pkexec drop the variable from the environment, so an
// elevated run always works on the real system. Paths read from files under a test root (the
// homes in its etc/passwd) lie under it as well; the paths the installer logs and registers
// are the real ones, root included.
// The environment is read at every call, never cached. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

inline constexpr std::string_view kSetupRootVariable = "KIVO_SETUP_ROOT";
inline constexpr std::string_view kSetupRootError = "KIVO_SETUP_ROOT must name an existing absolute folder";

struct SetupRoot {
  std::filesystem::path path;  // "/" or the test root, as given
  bool is_test = false;        // KIVO_SETUP_ROOT was set
};

// "/" when KIVO_SETUP_ROOT is absent; its value when that is an absolute path of an existing
// folder (links followed); otherwise kSetupRootError.
Result<SetupRoot, std::string> read_setup_root();

// `absolute` (e.g. "/opt/kivo") placed under `root`: root + absolute for a test root, the path
// itself under "/".
std::filesystem::path under_root(const SetupRoot& root, std::string_view absolute);

// under_root of the current root; EINVAL when KIVO_SETUP_ROOT is set but unusable, so a
// mistyped test root never falls back to the real system.
Result<std::filesystem::path, OsError> system_path(std::string_view absolute);

}  // namespace kivo::platform
