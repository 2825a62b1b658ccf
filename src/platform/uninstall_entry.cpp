#include "platform/uninstall_entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/fault.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

void reap_when_done(pid_t pid) {
  auto started = spawn_detached_thread("kivo-reaper", 64 * 1024, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Without a thread the child is reaped now if it has already ended; otherwise it stays
  // until this process ends, which is the most that can be done without blocking here.
  if (!started) {
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}

}  // namespace

Result<void, OsError> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (int e = injected_fault(Op::spawn, program)) return tl::unexpected(OsError{e});
  std::string path = program.string();
  std::vector<std::string> owned(args);
  std::vector<char*> argv{path.data()};
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return tl::unexpected(OsError{spawned});
  reap_when_done(pid);
  return {};
}

Result<void, OsError> start_uninstall_entry(const std::filesystem::path& install_dir) {
  return start_detached(install_dir / "kivo_setup", {"--uninstall"});
}

}  // namespace kivo::platform
