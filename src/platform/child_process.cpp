#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "platform/fault.hpp"
#include "platform/private_overwrite.hpp"
#include "platform/threads.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

std::atomic<bool> g_refusing{false};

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

// Everything the child needs between fork and exec, prepared before the fork: after it only
// async-signal-safe calls may run (other threads may hold the allocator's locks).
struct ChildLaunch {
  const char* program;
  char* const* argv;
  char* const* envp;
  int in_fd;   // -1: /dev/null could not be opened, the child then has no standard input
  int out_fd;  // -1: as for in_fd
  int err_fd;
  bool ends_with_parent;
  pid_t parent;
};

// In the child: the descriptor moved to 3 or above, so putting another in place of 0, 1 or 2
// cannot overwrite it.
int lifted(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD, 3); }

void put_in_place(int fd, int target) {
  if (fd >= 0) {
    (void)::dup2(fd, target);
  } else {
    (void)::close(target);
  }
}

[[noreturn]] void exec_child(const ChildLaunch& launch, int report_fd) {
  const auto report = [&](int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (launch.ends_with_parent) {
    // Set first, then checked: a parent that died before the signal was armed has already
    // handed this process to another, and the child must not run on without it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(errno);
    if (::getppid() != launch.parent) ::_exit(127);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(sig, &action, nullptr);  // the C library's own signals refuse; they stay
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) report(errno);

  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  if (report_fd < 0) ::_exit(127);
  const int in = lifted(launch.in_fd);
  const int out = lifted(launch.out_fd);
  const int err = lifted(launch.err_fd);
  put_in_place(in, 0);
  put_in_place(out, 1);
  put_in_place(err, 2);
  // Listening sockets and files of this program opened without close-on-exec stay here; the
  // report pipe closes itself at the exec.
  if (report_fd > 3) (void)::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report_fd) + 1, ~0u, 0);
  ::execve(launch.program, launch.argv, launch.envp);
  report(errno);
  ::_exit(127);
}

// The child's id once its program runs; the exec's error otherwise (that child is reaped).
Result<pid_t, OsError> fork_and_exec(const ChildLaunch& launch) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  Descriptor reading(pipe_fds[0]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const OsError error = last_os_error();
    ::close(pipe_fds[1]);
    return tl::unexpected(error);
  }
  if (pid == 0) exec_child(launch, pipe_fds[1]);
  ::close(pipe_fds[1]);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(reading.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(OsError{child_error});
  }
  return pid;
}

// The parent-death signal follows the thread that forked, not the process: children that end
// with this program are forked by one thread that never ends, whichever thread asks.
class ForkingThread {
 public:
  Status run(const std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    // A copy of this process made by fork has the record but not the thread.
    if (owner_ != ::getpid()) {
      auto spawned = spawn_detached_thread("kivo-spawner", 256 * 1024, [this] { serve(); });
      if (!spawned) return fail(spawned.error().text());
      owner_ = ::getpid();
      tasks_.clear();
    }
    const std::uint64_t ticket = ++queued_;
    tasks_.push_back(&task);
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_ >= ticket; });
    return {};
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !tasks_.empty(); });
      const std::function<void()>* task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      (*task)();
      lock.lock();
      ++finished_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<const std::function<void()>*> tasks_;
  std::uint64_t queued_ = 0;
  std::uint64_t finished_ = 0;
  pid_t owner_ = 0;  // the process whose thread serves
};

Status run_on_forking_thread(const std::function<void()>& task) {
  static ForkingThread* thread = new ForkingThread();  // lives as long as the process
  return thread->run(task);
}

}  // namespace

std::string ExitStatus::text() const {
  if (WIFSIGNALED(wait_status)) return fmt::format("signal: {}", WTERMSIG(wait_status));
  return fmt::format("exit code: {}", WEXITSTATUS(wait_status));
}

void ChildProcess::refuse_new_children() { g_refusing.store(true); }

Result<ChildProcess, OsError> ChildProcess::spawn(const ChildSpec& spec) {
  if (int e = injected_fault(Op::spawn, spec.program)) return tl::unexpected(OsError{e});
  if (spec.ends_with_parent && g_refusing.load()) return tl::unexpected(OsError{ECANCELED});
  Descriptor out(output_descriptor(spec.stdout_file));
  Descriptor err(output_descriptor(spec.stderr_file));
  Descriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));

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

  const ChildLaunch launch{program.c_str(), argv.data(), envp.data(), in.get(), out.get(), err.get(),
                           spec.ends_with_parent, ::getpid()};
  Result<pid_t, OsError> started = tl::unexpected(OsError{EAGAIN});
  if (spec.ends_with_parent) {
    if (Status ran = run_on_forking_thread([&] { started = fork_and_exec(launch); }); !ran) {
      return tl::unexpected(OsError{EAGAIN});
    }
  } else {
    started = fork_and_exec(launch);
  }
  if (!started) return tl::unexpected(started.error());
  return ChildProcess(*started);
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
