// A file written in a folder other accounts can write to (a shared temporary folder, a folder
// the desktop user may write): it is used only when, once opened, it is a regular file of this
// process's own account (effective user, see self_process.hpp) with no other name. The open
// never follows a link at the last component and never waits on a named pipe, and a file
// that is kept is truncated only after that check, so a name planted in advance can neither
// redirect the writes nor empty another account's file.
// One thread at a time per file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

class OwnedFile {
 public:
  enum class Start { truncate, append };

  // Opens or creates (with exactly `mode`) the file at `path` for reading and writing. ELOOP
  // for a link, EINVAL for anything that is not a regular file, EPERM for a file of another
  // account or with more than one name. Fault op: create.
  static Result<OwnedFile, OsError> open(const std::filesystem::path& path, Start start, std::uint32_t mode);

  // Standard error, not owned (never closed here): for tools that show a log on the console.
  static OwnedFile standard_error();

  OwnedFile() = default;
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile();

  bool is_open() const { return fd_ >= 0; }

  // Writes all of `data` at the end (appending files) or at the current offset, retrying
  // interrupted and partial writes. Fault op: write.
  Result<void, OsError> write(std::string_view data);

  // Everything in the file from its first byte, whatever the current offset. Fault op: read.
  Result<std::string, OsError> read_all() const;

  void close();

 private:
  explicit OwnedFile(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = true;
};

}  // namespace kivo::platform
