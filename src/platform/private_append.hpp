// Appending to a file that only this account may own: the crash record in the shared
// temporary folder and the event log. The open never follows a symbolic link (a link planted
// at the path by another account fails with ELOOP), a new file gets mode 0600, and an
// existing file is taken only when it is a regular file owned by the effective user (else
// EPERM); one that is ours but readable by others is narrowed to 0600 first.
// Fault ops: create for the open, write for each write. Any thread; one file per caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

class AppendFile {
 public:
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // One write call for the whole text (short writes are retried).
  Result<void, OsError> write(std::string_view data);

 private:
  friend Result<AppendFile, OsError> open_private_append(const std::filesystem::path& path);
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

Result<AppendFile, OsError> open_private_append(const std::filesystem::path& path);

// Writes the text to standard error, unbuffered, ignoring errors. Safe in a fault handler.
void write_stderr(std::string_view data);

}  // namespace kivo::platform
