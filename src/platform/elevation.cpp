#include "platform/elevation.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.hpp"
#include "platform/fault.hpp"
#include "platform/run_as.hpp"
#include "platform/setup_root.hpp"

extern char** environ;

namespace kivo::platform {

std::vector<std::string> elevated_arguments(const std::vector<std::string>& command) {
  std::vector<std::string> args = {"/usr/bin/env"};
  for (std::string_view name : kSessionVariables) {
    const EnvVar var = read_env(name);
    if (var.present) args.push_back(std::string(name) + "=" + var.value);
  }
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

Result<std::filesystem::path, OsError> pkexec_path() { return system_path("/usr/bin/pkexec"); }

Result<int, OsError> run_elevated(const std::vector<std::string>& command) {
  auto pkexec = pkexec_path();
  if (!pkexec) return tl::unexpected(pkexec.error());
  if (int e = injected_fault(Op::spawn, *pkexec)) return tl::unexpected(OsError{e});
  std::vector<std::string> entries = {pkexec->string()};
  for (auto& arg : elevated_arguments(command)) entries.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& entry : entries) argv.push_back(entry.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) return tl::unexpected(OsError{e});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace kivo::platform
