/*
 * Opens a log-like file for appending and hands it out as a move-only object that owns the
 * descriptor. The checks run on the open descriptor rather than the path, so the file checked is
 * the one later written.
 */
#include "platform/private_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.hpp"
#include "platform/self_process.hpp"

namespace kivo::platform {

// The source is left with -1, so only one object closes the descriptor.
AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, OsError> AppendFile::write(std::string_view data) {
  if (int e = injected_fault(Op::write)) return tl::unexpected(OsError{e});
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<AppendFile, OsError> open_private_append(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::create, path)) return tl::unexpected(OsError{e});
  // Non-blocking open: a named pipe planted at the path fails here (no reader) instead of
  // holding the caller, which may be the crash handler on its way out.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return tl::unexpected(last_os_error());
  // From here the object owns fd, so each early return below closes it; the error value is built
  // before that close can alter errno.
  AppendFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) || st.st_uid != effective_user_id()) return tl::unexpected(OsError{EPERM});
  // Non-blocking mode was wanted only for the open; later writes should wait as usual.
  if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return tl::unexpected(last_os_error());
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return tl::unexpected(last_os_error());
  return file;
}

void write_stderr(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(2, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 also ends the loop, which could otherwise spin without progress.
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kivo::platform
