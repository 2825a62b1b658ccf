/*
 * Creates a file that must not exist yet, writes the data and removes the file again on failure.
 */
#include "platform/private_new_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.hpp"

namespace kivo::platform {

Result<void, OsError> create_private_file(const std::filesystem::path& path, std::string_view data) {
  if (int e = injected_fault(Op::create, path)) return tl::unexpected(OsError{e});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return tl::unexpected(last_os_error());
  // An injected write error skips the loop but still passes through the close and unlink below.
  int error = injected_fault(Op::write, path);
  while (error == 0 && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The first error wins, and an interrupted close is not counted as a failure.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return tl::unexpected(OsError{error});
  }
  return {};
}

}  // namespace kivo::platform
