/*
 * Forks an intermediate that forks a helper, and steers the helper with two pipes. The report pipe
 * carries an errno if the set-up fails and closes empty once the helper is ready, which the caller
 * waits for. The wait pipe then holds the helper in a read until the calling process is gone, and
 * only after that does it remove the folder.
 */
#include "platform/setup/deferred_removal.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fault.hpp"
#include "platform/setup/release_files.hpp"

namespace kivo::platform {
namespace {

[[noreturn]] void report_and_exit(int fd, int error) {
  while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(1);
}

// In the helper: descriptors 0-2 on /dev/null, the wait pipe on 3, the report pipe on 4,
// nothing else.
int settle_descriptors(int wait_fd, int report_fd) {
  // The pipe ends may already sit on low numbers, so both are first copied to 10 or above. If the
  // report end were on 3, placing the wait pipe there would close it.
  const int high_wait = ::fcntl(wait_fd, F_DUPFD_CLOEXEC, 10);
  const int high_report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10);
  if (high_wait < 0 || high_report < 0) return errno;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(null_fd, target) < 0) return errno;
  }
  if (::dup2(high_wait, 3) < 0 || ::dup2(high_report, 4) < 0) return errno;
  // Closes at once, the high copies included: the helper never calls exec, so close-on-exec flags
  // would have no effect.
  if (::close_range(5, ~0U, 0) != 0) return errno;
  return 0;
}

[[noreturn]] void run_helper_process(const std::filesystem::path& folder, int wait_fd, int report_fd) {
  if (::setsid() < 0) report_and_exit(report_fd, errno);
  const pid_t helper = ::fork();
  if (helper < 0) report_and_exit(report_fd, errno);
  if (helper > 0) ::_exit(0);
  if (int e = settle_descriptors(wait_fd, report_fd)) report_and_exit(report_fd, e);
  ::close(4);  // started: the report pipe closes empty
  char byte;
  for (;;) {
    const ssize_t n = ::read(3, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) {
      // A read error does not prove that the process has ended, so the folder is left alone.
      if (n < 0) ::_exit(1);
      continue;  // nobody writes; a stray byte is not the end
    }
    break;
  }
  ::_exit(remove_tree(folder) ? 0 : 1);
}

}  // namespace

Result<void, OsError> remove_folder_after_exit(const std::filesystem::path& folder) {
  if (int e = injected_fault(Op::spawn, folder)) return tl::unexpected(OsError{e});
  int wait_pipe[2];
  if (::pipe2(wait_pipe, O_CLOEXEC) != 0) return tl::unexpected(last_os_error());
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    const OsError error = last_os_error();
    ::close(wait_pipe[0]);
    ::close(wait_pipe[1]);
    return tl::unexpected(error);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const OsError error = last_os_error();
    for (int fd : {wait_pipe[0], wait_pipe[1], report_pipe[0], report_pipe[1]}) ::close(fd);
    return tl::unexpected(error);
  }
  // The child must drop its copy of the wait pipe's write end, or the helper would hold its own
  // pipe open and never see end of file.
  if (pid == 0) {
    ::close(wait_pipe[1]);
    ::close(report_pipe[0]);
    run_helper_process(folder, wait_pipe[0], report_pipe[1]);
  }
  ::close(wait_pipe[0]);
  ::close(report_pipe[1]);
  // Reaps the intermediate; its status is not used, as the report pipe tells the outcome.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report_pipe[0]);
  // No helper is waiting in this case, so the write end is closed here instead of being kept.
  if (n == static_cast<ssize_t>(sizeof error) && error != 0) {
    ::close(wait_pipe[1]);
    return tl::unexpected(OsError{error});
  }
  // wait_pipe[1] stays open on purpose: it closes when this process ends, and that end of
  // file is the helper's signal.
  return {};
}

}  // namespace kivo::platform
