/*
 * Starts a program, collects what it writes and waits for its end. run_captured opens two Pipe
 * objects, builds the argument array and spawns; drain then fills both texts, and waitpid comes
 * last. That order matters: waiting first could hang for good, with the child blocked on a full
 * pipe that nobody reads.
 */
#include "platform/captured_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fault.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

// Owns both ends of one pipe; -1 marks an end that is not open, so closing twice does nothing and
// every early return in run_captured releases what was opened.
class Pipe {
 public:
  Pipe() = default;
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int open() {
    int fds[2];
    // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
    // copy of a write end would hold back the end of the read.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_ = fds[0];
    write_ = fds[1];
    return 0;
  }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Reads both pipes until each has reached its end (or failed).
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  std::array<char, 16384> buf;
  for (;;) {
    // Rebuilt each round, because a closed pipe drops out: once out has ended, err sits at index
    // 0, and which and into lead from that index back to its pipe and text.
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    Pipe* which[2];
    std::string* into[2];
    if (out.read_end() >= 0) {
      fds[count] = {out.read_end(), POLLIN, 0};
      which[count] = &out;
      into[count++] = &out_text;
    }
    if (err.read_end() >= 0) {
      fds[count] = {err.read_end(), POLLIN, 0};
      which[count] = &err;
      into[count++] = &err_text;
    }
    if (count == 0) return;
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up may be reported without POLLIN; the read then returns 0 and closes the end,
      // which is how the loop finishes.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        into[i]->append(buf.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        which[i]->close_read();
      }
    }
  }
}

}  // namespace

bool CapturedRun::succeeded() const { return WIFEXITED(status.wait_status) && WEXITSTATUS(status.wait_status) == 0; }

Result<CapturedRun, OsError> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (int e = injected_fault(Op::spawn, program)) return tl::unexpected(OsError{e});
  Pipe out;
  Pipe err;
  if (int e = out.open()) return tl::unexpected(OsError{e});
  if (int e = err.open()) return tl::unexpected(OsError{e});

  std::string program_text = program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  // These pointers reach into argv_text, so it must be complete by now and stay unchanged until
  // the spawn.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // The actions run in the order added: closing from 3 up must follow the two dup2 steps, which
  // still need the pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool by_name = program_text.find('/') == std::string::npos;
  const int spawned = by_name ? ::posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ)
                              : ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return tl::unexpected(OsError{spawned});

  // Only the child holds the write ends now, so the reads end when it closes them.
  out.close_write();
  // With a write end still open here, drain would never see the end of that pipe.
  err.close_write();
  CapturedRun run;
  drain(out, err, run.out, run.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = ExitStatus{status};
  return run;
}

}  // namespace kivo::platform
