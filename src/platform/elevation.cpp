/*
 * Runs a command through pkexec and carries session variables across as arguments.
 * elevated_arguments writes them in right after the program, and take_session_arguments is its
 * counterpart, taking them out again and leaving the remaining arguments in order. run_elevated
 * joins the first half to the spawn and blocks until pkexec ends.
 */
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
  if (command.empty()) return {};
  std::vector<std::string> args = {command.front()};
  for (std::string_view name : kSessionVariables) {
    const EnvVar var = session_variable(name);
    // Only variables that are present are passed, so an unset one stays distinct from an empty
    // one.
    if (var.present) args.push_back(std::string(kSessionArgument) + std::string(name) + "=" + var.value);
  }
  args.insert(args.end(), command.begin() + 1, command.end());
  return args;
}

std::vector<std::pair<std::string, std::string>> take_session_arguments(std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> taken;
  if (args.empty()) return taken;
  std::vector<std::string> kept = {args.front()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with(kSessionArgument)) {
      kept.push_back(std::move(args[i]));
      continue;
    }
    arg.remove_prefix(kSessionArgument.size());
    const std::size_t eq = arg.find('=');
    // The first equals sign ends the name, so NAME=a=b yields the value a=b. An argument without
    // one is dropped, neither kept nor taken.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = arg.substr(0, eq);
    for (std::string_view known : kSessionVariables) {
      // Only names listed in kSessionVariables are accepted; another name vanishes from the
      // arguments without being reported.
      if (name == known) taken.emplace_back(std::string(name), std::string(arg.substr(eq + 1)));
    }
  }
  args = std::move(kept);
  return taken;
}

Result<std::filesystem::path, OsError> pkexec_path() { return system_path("/usr/bin/pkexec"); }

Result<int, OsError> run_elevated(const std::vector<std::string>& command) {
  auto pkexec = pkexec_path();
  if (!pkexec) return tl::unexpected(pkexec.error());
  if (int e = injected_fault(Op::spawn, *pkexec)) return tl::unexpected(OsError{e});
  std::vector<std::string> entries = {pkexec->string()};
  for (auto& arg : elevated_arguments(command)) entries.push_back(std::move(arg));
  std::vector<char*> argv;
  // The pointers refer to strings in entries, which must not change from here until the spawn.
  for (auto& entry : entries) argv.push_back(entry.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ)) return tl::unexpected(OsError{e});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(last_os_error());
  }
  // An end by signal has no exit code and is reported as 1, the same as a plain exit with 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace kivo::platform
