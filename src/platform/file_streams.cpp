/*
 * Reads and writes files through a descriptor that each stream object owns. The opening functions
 * hand it to a stream, reads and writes loop over partial transfers, and close() or the destructor
 * gives it up. A descriptor of -1 marks a stream that was closed or moved from. Opening, reading,
 * writing, resizing and syncing ask the fault hook once, before their first system call, so an
 * injected error leaves the file untouched.
 */
#include "platform/file_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.hpp"

namespace kivo::platform {
namespace {

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

// Resets fd to -1, so a second call does nothing and cannot close a number the system has since
// given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<InputStream, OsError> InputStream::open(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::open_read, path)) return os_fail(e);
  // Non-blocking, so a named pipe at the path cannot hang the caller before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_fail(errno);
  // From here the stream owns fd, so a failed check below closes it on return.
  InputStream stream(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_fail(EINVAL);
  // Read sequentially once, from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return stream;
}

InputStream::InputStream(InputStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputStream& InputStream::operator=(InputStream&& other) noexcept {
  // Without this check a self-move would close the stream's own descriptor.
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputStream::~InputStream() { close_fd(fd_); }

Result<std::size_t, OsError> InputStream::read(std::span<char> into) {
  if (int e = injected_fault(Op::read)) return os_fail(e);
  std::size_t done = 0;
  // One read may return less than asked. With 100 bytes wanted, a read of 60 followed by one of 0
  // ends the loop with done at 60.
  while (done < into.size()) {
    const ssize_t n = ::read(fd_, into.data() + done, into.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<OutputStream, OsError> OutputStream::open_append(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return os_fail(errno);
  return OutputStream(fd, path);
}

Result<OutputStream, OsError> OutputStream::open_truncate(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_fail(errno);
  return OutputStream(fd, path);
}

OutputStream::OutputStream(OutputStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputStream::~OutputStream() { close_fd(fd_); }

Result<void, OsError> OutputStream::write(std::string_view data) {
  if (int e = injected_fault(Op::write, path_)) return os_fail(e);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written before the error stay in the file, and the caller is not told how many.
      return os_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The position used by write() does not move. On Linux a descriptor opened with O_APPEND ignores
// the offset, so positioned writes need a stream from open_truncate.
Result<void, OsError> OutputStream::write_at(std::uint64_t offset, std::string_view data) {
  if (int e = injected_fault(Op::write, path_)) return os_fail(e);
  std::size_t done = 0;
  while (done < data.size()) {
    // The offset advances with done: if 40 bytes go out at offset 100, the next call writes at
    // 140.
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, OsError> OutputStream::resize(std::uint64_t length) {
  if (int e = injected_fault(Op::write, path_)) return os_fail(e);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return os_fail(errno);
  return {};
}

void OutputStream::start_writeback(std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void, OsError> OutputStream::sync() {
  if (int e = injected_fault(Op::fsync, path_)) return os_fail(e);
  if (::fsync(fd_) != 0) return os_fail(errno);
  return {};
}

Result<void, OsError> OutputStream::close() {
  if (fd_ < 0) return {};
  // Given up before the result is known: on Linux the descriptor is gone even when close reports
  // an error, so the destructor must not close it again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return os_fail(errno);
  return {};
}

}  // namespace kivo::platform
