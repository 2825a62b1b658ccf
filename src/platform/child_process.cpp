#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "platform/fault.hpp"
#include "platform/private_overwrite.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

// The inherited environment with `extra` set over it, as "NAME=value" entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : extra) vars[name] = value;
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

// An output file of the child, or /dev/null when none is named or it cannot be opened as ours.
int output_descriptor(const std::filesystem::path& path) {
  if (path.empty()) return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (auto fd = open_private_truncated(path)) return *fd;
  return ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for a child nobody manages any more. One small thread per such child: they are rare
// (a service replaced while it still ran), and a blocking wait on its own id never takes the
// status of another child of this program.
void reap_in_background(pid_t pid) {
  auto started = spawn_detached_thread("kivo-reaper", 64 * 1024, [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (!started) {
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}

}  // namespace

std::string ExitStatus::text() const {
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("exit code: {}", WEXITSTATUS(wait_status));
}

Result<ChildProcess, OsError> ChildProcess::spawn(const ChildSpec& spec) {
  if (int e = injected_fault(Op::spawn, spec.program)) return tl::unexpected(OsError{e});
  Descriptor out(output_descriptor(spec.stdout_file));
  Descriptor err(output_descriptor(spec.stderr_file));

  std::vector<std::string> entries = child_environment(spec.env);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = spec.program.string();
  std::vector<std::string> args(spec.args);
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out.get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err.get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Listening sockets and files of this program opened without close-on-exec stay here.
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
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return tl::unexpected(OsError{spawned});
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::move(other.ended_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !ended_) reap_in_background(pid_);
  pid_ = -1;
}

Result<std::optional<ExitStatus>, OsError> ChildProcess::try_wait() {
  if (ended_) return ended_;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return tl::unexpected(last_os_error());
  if (got == 0) return std::optional<ExitStatus>();
  ended_ = ExitStatus{status};
  return ended_;
}

void ChildProcess::kill_and_wait() {
  if (pid_ <= 0 || ended_) return;
  // The child is not reaped yet, so its id cannot have passed to another process.
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  ended_ = ExitStatus{got == pid_ ? status : 0};
}

}  // namespace kivo::platform
