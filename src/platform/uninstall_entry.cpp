#include "platform/uninstall_entry.hpp"

#include <cerrno>

#include "platform/child_process.hpp"
#include "platform/command_line.hpp"
#include "platform/elevation.hpp"
#include "platform/install_registry_keys.hpp"
#include "platform/key_store.hpp"

namespace kivo::platform {

Result<void, OsError> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.ends_with_parent = false;  // the uninstaller replaces this program and must outlive it
  auto child = ChildProcess::spawn(spec);
  if (!child) return tl::unexpected(child.error());
  // Dropping the handle of a child that may still run hands it to the reaper.
  return {};
}

Result<void, OsError> start_uninstall_entry() {
  auto key = open_registry_key(Hive::local_machine, kUninstallKey);
  if (!key) return tl::unexpected(key.error());
  auto line = key->read_string("UninstallString");
  if (!line) return tl::unexpected(line.error());
  const std::vector<std::string> command = split_command_line(*line);
  if (command.front().empty()) return tl::unexpected(OsError{EINVAL});
  auto pkexec = pkexec_path();
  if (!pkexec) return tl::unexpected(pkexec.error());
  return start_detached(*pkexec, elevated_arguments(command));
}

}  // namespace kivo::platform
