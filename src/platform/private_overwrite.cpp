/*
 * Opens a private file, checks it through its descriptor, and only then empties it.
 * overwrite_private_file builds on that open and writes from the start of the file.
 */
#include "platform/private_overwrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.hpp"
#include "platform/self_process.hpp"

namespace kivo::platform {

Result<int, OsError> open_private_truncated(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::create, path)) return tl::unexpected(OsError{e});
  // No O_TRUNC here: a file that turns out not to be ours must come through untouched. Not
  // blocking: a named pipe planted at the path fails instead of holding the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return tl::unexpected(last_os_error());
  // Takes the code by value, since close may overwrite errno.
  auto fail_with = [fd](int code) {
    ::close(fd);
    return tl::unexpected(OsError{code});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_with(errno);
  // Checked on the descriptor, so swapping the path afterwards cannot change which file is used.
  if (!S_ISREG(st.st_mode) || st.st_uid != effective_user_id()) return fail_with(EPERM);
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail_with(errno);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return fail_with(errno);
  // Emptying comes last: after the owner check, so another's file keeps its content, and after the
  // mode is narrowed.
  if (::ftruncate(fd, 0) != 0) return fail_with(errno);
  return fd;
}

Result<void, OsError> overwrite_private_file(const std::filesystem::path& path, std::string_view data) {
  auto fd = open_private_truncated(path);
  if (!fd) return tl::unexpected(fd.error());
  int error = injected_fault(Op::write, path);
  while (error == 0 && !data.empty()) {
    const ssize_t n = ::write(*fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The descriptor is closed on failure too; a close error counts only when no earlier error is
  // held.
  if (::close(*fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return tl::unexpected(OsError{error});
  return {};
}

}  // namespace kivo::platform
