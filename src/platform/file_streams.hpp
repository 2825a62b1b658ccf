// Files read or written piece by piece, for data too large to hold in memory (a model pack
// archive of several gigabytes and the files unpacked from it). A stream is one open
// descriptor, closed when the object goes; one thread at a time uses it.
// Fault ops: open_read for InputStream::open, read for each read; create for
// OutputStream::open_*, write for each write, fsync for sync().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

class InputStream {
 public:
  // A regular file only (a folder fails with EISDIR, anything else with EINVAL).
  static Result<InputStream, OsError> open(const std::filesystem::path& path);

  InputStream(InputStream&& other) noexcept;
  InputStream& operator=(InputStream&& other) noexcept;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream();

  // Fills `into` as far as the file goes; fewer bytes than asked only at the end, 0 there.
  Result<std::size_t, OsError> read(std::span<char> into);

 private:
  explicit InputStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class OutputStream {
 public:
  // Appends to the file, creating it (mode 0600) when absent.
  static Result<OutputStream, OsError> open_append(const std::filesystem::path& path);
  // Creates the file (mode 0600) or empties an existing one. Never follows a link at the
  // path's last component (ELOOP), so an unpacked file cannot be written through one.
  static Result<OutputStream, OsError> open_truncate(const std::filesystem::path& path);

  OutputStream(OutputStream&& other) noexcept;
  OutputStream& operator=(OutputStream&& other) noexcept;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  // Writes all of `data` at the current end (short writes are continued).
  Result<void, OsError> write(std::string_view data);
  // Writes all of `data` at `offset`, leaving a hole before it when the file is shorter.
  Result<void, OsError> write_at(std::uint64_t offset, std::string_view data);
  // Makes the file `length` bytes long (a longer file gets a hole at its end).
  Result<void, OsError> resize(std::uint64_t length);
  // Starts writing [offset, offset + length) back to the disk without waiting for it, so a
  // later sync() of a large file has little left to do. A hint: failures are ignored.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  // Flushes the file's data to stable storage.
  Result<void, OsError> sync();
  // Closes now and reports what the close says; later calls do nothing.
  Result<void, OsError> close();

 private:
  explicit OutputStream(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;  // for the fault seam
};

}  // namespace kivo::platform
