#include "platform/uninstall_entry.hpp"

#include "platform/child_process.hpp"

namespace kivo::platform {

Result<void, OsError> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto child = ChildProcess::spawn(ChildSpec{.program = program, .args = args});
  if (!child) return tl::unexpected(child.error());
  // Dropping the handle of a child that may still run hands it to the reaper.
  return {};
}

Result<void, OsError> start_uninstall_entry(const std::filesystem::path& install_dir) {
  return start_detached(install_dir / "kivo_setup", {"--uninstall"});
}

}  // namespace kivo::platform
