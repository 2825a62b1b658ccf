/*
 * Forks a child that takes on an account and then executes a program or calls a function, and
 * turns the outcome into a Result. Both ways of starting go through fork_child: it builds the
 * environment and arguments first, and the child then changes identity in become and reports a
 * failing errno over a close-on-exec pipe. run_as_account reads that pipe, then the output, then
 * reaps the child; start_as_account forks twice and also gets the program's id over the pipe.
 * read_file_as_account is a run_as_account whose function copies the file to standard output. The
 * session variables are process-wide state without a lock, read while the environment is built.
 */
#include "platform/run_as.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/env.hpp"
#include "platform/fault.hpp"
#include "text/unicode_text.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

// Everything the child needs, made before the fork so that the child only makes system calls.
struct Prepared {
  // envp and argv point into the strings of env_entries and arg_entries. Moving the whole struct
  // keeps those addresses; a copy's pointers would still lead to the original's strings.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  std::vector<std::string> arg_entries;
  std::vector<char*> argv;
  std::vector<gid_t> groups;
};

Prepared prepare(const Account& account, const AccountCommand& command) {
  Prepared p;
  p.env_entries = account_environment(account);
  for (auto& entry : p.env_entries) p.envp.push_back(entry.data());
  p.envp.push_back(nullptr);
  p.arg_entries.push_back(command.program.string());
  for (const auto& arg : command.args) p.arg_entries.push_back(arg);
  // Pointers are taken only once arg_entries is complete: a later push_back could reallocate the
  // vector and leave them dangling.
  for (auto& arg : p.arg_entries) p.argv.push_back(arg.data());
  p.argv.push_back(nullptr);
  for (std::uint32_t g : account.groups) p.groups.push_back(static_cast<gid_t>(g));
  // An account with no listed groups gets its primary group as the single entry, so setgroups
  // never receives an empty list.
  if (p.groups.empty()) p.groups.push_back(static_cast<gid_t>(account.gid));
  return p;
}

// Sends the errno as one int and ends with _exit, so the exit handlers and stdio buffers copied
// from the parent do not run or flush a second time. The starter goes by the int, not by the 127.
[[noreturn]] void child_fail(int pipe_fd, int error) {
  while (::write(pipe_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child: standard descriptors, identity, working folder; 0 or the errno that stopped it.
// `out_fd` is the pipe for standard output, or -1 for /dev/null.
int become(const Account& account, const Prepared& p, int out_fd) {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  if (::dup2(null_fd, STDIN_FILENO) < 0) return errno;
  if (::dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO) < 0) return errno;
  if (::dup2(null_fd, STDERR_FILENO) < 0) return errno;
  // Marks the descriptors instead of closing them, because the error pipe must work until execve.
  // A successful execve then closes it, and that empty end of file is how the starter learns the
  // program began.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;
  if (::geteuid() == 0) {
    // Groups, then group, then user: once user id 0 is given up, the process may no longer change
    // the other two.
    if (::setgroups(p.groups.size(), p.groups.data()) != 0) return errno;
    if (::setresgid(account.gid, account.gid, account.gid) != 0) return errno;
    if (::setresuid(account.uid, account.uid, account.uid) != 0) return errno;
  } else if (account.uid != ::geteuid()) {
    return EPERM;
  }
  // Comes after the identity change, so the home is entered with the account's rights and not
  // root's.
  if (::chdir(account.home.c_str()) != 0) return errno;
  return 0;
}

[[noreturn]] void run_child(const Account& account, const AccountCommand& command, const Prepared& p, int pipe_fd,
                            int out_fd) {
  // A missing output pipe is what marks a detached child here; start_as_account passes a null
  // out_read together with `detached`.
  const bool quiet = out_fd < 0;
  if (int e = become(account, p, out_fd)) child_fail(pipe_fd, e);
  if (command.function) {
    // The function sees the account's environment as a program would.
    environ = const_cast<char**>(p.envp.data());
    if (quiet) {
      // Detached: the starter only waits for the set-up, not for the function.
      ::close(pipe_fd);
      ::_exit(command.function() == 0 ? 0 : 1);
    }
    // When waited for, a function's errno takes the same pipe as a set-up error, so run_as_account
    // returns it as an OsError and not as an exit code.
    const int e = command.function();
    if (e != 0) child_fail(pipe_fd, e);
    ::_exit(0);
  }
  ::execve(p.argv[0], p.argv.data(), p.envp.data());
  // Reached only when execve failed, since on success it does not return.
  child_fail(pipe_fd, errno);
}

// The error the child sent before it ran the program, or 0 once the pipe closes empty.
int read_child_error(int pipe_fd) {
  int error = 0;
  ssize_t n;
  while ((n = ::read(pipe_fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // Anything but a whole int counts as no error: end of file, and a failed read as well.
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int wait_for(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Reads the child's standard output to its end, keeping the first kMaxChildOutput bytes.
std::string read_output(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    // Once the limit is reached `room` is 0, but reading goes on so that the child is not blocked
    // by a full pipe. With 65000 bytes kept and 4096 arriving, 536 are appended and the rest
    // dropped.
    const std::size_t room = kMaxChildOutput - out.size();
    out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

// `out_read`: null for a detached child (standard output on /dev/null), else where the read
// end of its standard output pipe goes.
Result<pid_t, OsError> fork_child(const Account& account, const AccountCommand& command, bool detached,
                                  int* pipe_read, int* out_read) {
  if (int e = injected_fault(Op::spawn, command.function ? std::filesystem::path() : command.program)) {
    return tl::unexpected(OsError{e});
  }
  const Prepared p = prepare(account, command);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  // -1 means no output pipe: the closing code skips it and become puts /dev/null in its place.
  int out[2] = {-1, -1};
  if (out_read != nullptr && ::pipe2(out, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    const OsError error = last_os_error();
    ::close(fds[0]);
    ::close(fds[1]);
    return tl::unexpected(error);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const OsError error = last_os_error();
    for (int fd : {fds[0], fds[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return tl::unexpected(error);
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (out[0] >= 0) ::close(out[0]);
    // A session of its own: no controlling terminal to reach root's shell through.
    if (::setsid() < 0) child_fail(fds[1], errno);
    // The intermediate exits at once, so the grandchild is orphaned and reaped by init or a
    // subreaper instead of this process. It is also not the session's leader, so opening a
    // terminal cannot make that its controlling one.
    if (detached) {
      const pid_t grandchild = ::fork();
      if (grandchild < 0) child_fail(fds[1], errno);
      if (grandchild > 0) {
        // The program's id, negated so the starter tells it from an error the program's side
        // sends; both are single pipe writes, which never interleave.
        const int id = -static_cast<int>(grandchild);
        while (::write(fds[1], &id, sizeof id) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
    }
    run_child(account, command, p, fds[1], out[1]);
  }
  ::close(fds[1]);
  // The parent has to drop its write ends: with one still open here, the callers' reads would
  // never reach end of file.
  if (out[1] >= 0) ::close(out[1]);
  *pipe_read = fds[0];
  if (out_read != nullptr) *out_read = out[0];
  return pid;
}

// Kept apart from the list because an empty list can be given too, and that still hides this
// process's environment.
bool g_session_given = false;
std::vector<std::pair<std::string, std::string>> g_session;

}  // namespace

void set_session_variables(std::vector<std::pair<std::string, std::string>> variables) {
  g_session = std::move(variables);
  g_session_given = true;
}

void reset_session_variables() {
  g_session.clear();
  g_session_given = false;
}

EnvVar session_variable(std::string_view name) {
  // Once a list is given there is no falling back: a name missing from it yields a default EnvVar,
  // even if this process's environment has it. Of duplicate names the first counts.
  if (!g_session_given) return read_env(name);
  for (const auto& [key, value] : g_session) {
    if (key == name) return EnvVar{true, text::is_valid_utf8(value), value};
  }
  return EnvVar{};
}

std::vector<std::string> account_environment(const Account& account) {
  std::vector<std::string> env = {
      "HOME=" + account.home.string(),
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + account.shell,
      "PATH=" + std::string(kAccountPath),
  };
  // Remembers whether the session supplied XDG_RUNTIME_DIR, so the entry is added exactly once;
  // without it, user 1000 gets /run/user/1000.
  bool runtime_dir = false;
  for (std::string_view name : kSessionVariables) {
    const EnvVar var = session_variable(name);
    if (!var.present) continue;
    env.push_back(std::string(name) + "=" + var.value);
    runtime_dir = runtime_dir || name == "XDG_RUNTIME_DIR";
  }
  if (!runtime_dir) env.push_back("XDG_RUNTIME_DIR=/run/user/" + std::to_string(account.uid));
  return env;
}

Result<ProcessEnd, OsError> run_as_account(const Account& account, const AccountCommand& command) {
  int pipe_read = -1;
  int out_read = -1;
  auto pid = fork_child(account, command, false, &pipe_read, &out_read);
  if (!pid) return tl::unexpected(pid.error());
  // Blocks until the program starts or, for a function, until it returns. Output is read only
  // after that, so what a function writes has to fit in the pipe's buffer.
  const int error = read_child_error(pipe_read);
  ::close(pipe_read);
  std::string out = read_output(out_read);
  ::close(out_read);
  int status = 0;
  if (int e = wait_for(*pid, &status)) return tl::unexpected(OsError{e});
  // Looked at only after the wait, so a child that failed its set-up is reaped as well.
  if (error != 0) return tl::unexpected(OsError{error});
  if (WIFEXITED(status)) return ProcessEnd{true, WEXITSTATUS(status), std::move(out)};
  return ProcessEnd{false, WTERMSIG(status), std::move(out)};
}

Result<std::string, OsError> read_file_as_account(const Account& account, const std::filesystem::path& path,
                                                  std::size_t cap) {
  // A cap below kMaxChildOutput means read_output can never cut the content silently. It also
  // keeps the output within a Linux pipe's usual 65536-byte buffer, which matters because nobody
  // reads it until the function has returned.
  if (cap >= kMaxChildOutput) return tl::unexpected(OsError{EINVAL});
  const std::string name = path.string();
  // Capturing `name` by reference works across the fork, since the child has its own copy of this
  // frame's memory.
  auto end = run_as_account(account, AccountCommand{{}, {}, [&name, cap]() -> int {
                                                      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
                                                      if (fd < 0) return errno;
                                                      std::size_t total = 0;
                                                      char buf[4096];
                                                      for (;;) {
                                                        const ssize_t n = ::read(fd, buf, sizeof buf);
                                                        if (n < 0 && errno == EINTR) continue;
                                                        if (n < 0) return errno;
                                                        if (n == 0) return 0;
                                                        total += static_cast<std::size_t>(n);
                                                        // Checked before the chunk is passed on. With a cap
                                                        // of 10, a 10-byte file succeeds and an 11-byte one
                                                        // returns EFBIG; output already written is discarded
                                                        // with the error.
                                                        if (total > cap) return EFBIG;
                                                        for (ssize_t done = 0; done < n;) {
                                                          const ssize_t w = ::write(STDOUT_FILENO, buf + done,
                                                                                    static_cast<std::size_t>(n - done));
                                                          if (w < 0 && errno == EINTR) continue;
                                                          if (w < 0) return errno;
                                                          done += w;
                                                        }
                                                      }
                                                    }});
  if (!end) return tl::unexpected(end.error());
  // The function's own errno has been returned above, so this is left for a child that ended some
  // other way, such as by a signal.
  if (!end->exited || end->code != 0) return tl::unexpected(OsError{EIO});
  return std::move(end->out);
}

Result<std::uint32_t, OsError> start_as_account(const Account& account, const AccountCommand& command) {
  int pipe_read = -1;
  auto pid = fork_child(account, command, true, &pipe_read, nullptr);
  if (!pid) return tl::unexpected(pid.error());
  // The intermediate ends at once after sending the program's id; the pipe closes when the
  // program starts (or the function begins), or carries the error that stopped it.
  int status = 0;
  // A failed wait is only noted here, because the pipe still has to be read and closed. Waiting
  // before reading cannot block the child: the few ints it sends fit in the pipe.
  const int waited = wait_for(*pid, &status);
  int started = 0;
  int error = 0;
  for (;;) {
    int word = 0;
    ssize_t n;
    while ((n = ::read(pipe_read, &word, sizeof word)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof word)) break;
    // The two senders may arrive in either order, so the sign decides: -4321 is process 4321,
    // while 2 is the errno ENOENT.
    if (word < 0) {
      started = -word;
    } else {
      error = word;
    }
  }
  ::close(pipe_read);
  // The child's own errno explains most, so it comes before a failed wait. ECHILD remains for an
  // intermediate that ended badly, or sent no id, without giving a reason.
  if (error != 0) return tl::unexpected(OsError{error});
  if (waited != 0) return tl::unexpected(OsError{waited});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || started == 0) return tl::unexpected(OsError{ECHILD});
  return static_cast<std::uint32_t>(started);
}

}  // namespace kivo::platform
