/*
 * Opens a file by name and keeps it only if the opened descriptor passes the checks on type, owner
 * and link count; writes and reads then go through that descriptor, not the name. An OwnedFile
 * holds a descriptor it must close, a borrowed one, or -1 for none. Moving hands over both the
 * descriptor and the duty to close it, and an object without one answers write and read_all with
 * EBADF.
 */
#include "platform/setup/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.hpp"
#include "platform/self_process.hpp"

namespace kivo::platform {

Result<OwnedFile, OsError> OwnedFile::open(const std::filesystem::path& path, Start start, std::uint32_t mode) {
  if (int e = injected_fault(Op::create, path)) return tl::unexpected(OsError{e});
  // O_TRUNC is left out because it would empty the file before its owner is known.
  int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (start == Start::append) flags |= O_APPEND;
  // The exclusive open comes first because only its success proves that the file was made here;
  // EEXIST leads to a plain open of what is there.
  int raw = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  const bool made = raw >= 0;
  if (!made && errno == EEXIST) raw = ::open(path.c_str(), flags);
  if (raw < 0) return tl::unexpected(last_os_error());
  // From here the object owns the descriptor, so each failed return below closes it.
  OwnedFile file(raw, true);
  struct stat st {};
  if (::fstat(raw, &st) != 0) return tl::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return tl::unexpected(OsError{EINVAL});
  if (st.st_uid != effective_user_id() || st.st_nlink != 1) return tl::unexpected(OsError{EPERM});
  // A file made here gets exactly the mode asked for, whatever the umask; one that was there
  // keeps its own.
  if (made && ::fchmod(raw, static_cast<mode_t>(mode)) != 0) return tl::unexpected(last_os_error());
  if (start == Start::truncate && ::ftruncate(raw, 0) != 0) return tl::unexpected(last_os_error());
  // From here on writes may wait like those of any file.
  if (::fcntl(raw, F_SETFL, start == Start::append ? O_APPEND : 0) != 0) return tl::unexpected(last_os_error());
  return file;
}

OwnedFile OwnedFile::standard_error() { return OwnedFile(STDERR_FILENO, false); }

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, true)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  // Moving an object onto itself would otherwise close the descriptor it has to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, true);
  }
  return *this;
}

OwnedFile::~OwnedFile() { close(); }

void OwnedFile::close() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
}

Result<void, OsError> OwnedFile::write(std::string_view data) {
  if (fd_ < 0) return tl::unexpected(OsError{EBADF});
  if (int e = injected_fault(Op::write)) return tl::unexpected(OsError{e});
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string, OsError> OwnedFile::read_all() const {
  if (fd_ < 0) return tl::unexpected(OsError{EBADF});
  if (int e = injected_fault(Op::read)) return tl::unexpected(OsError{e});
  std::string data;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread takes its own offset, so reading leaves the position of the next write alone.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(last_os_error());
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace kivo::platform
