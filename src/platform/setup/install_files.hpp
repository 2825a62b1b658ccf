// The install and uninstall flows' own calls beside release_files.hpp: whether anything (a
// dangling link too) is at a path, the owner of a real folder (never a link to one), a file
// copy with its mode, a folder handed to a group, and the kernel's release. Nothing here
// logs, so kivo_setup carries it. Every call asks the fault seam (fault.hpp) first, with the op
// named beside it. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// lstat(2): true when there is an entry of that name, whatever it is or points at; false for
// ENOENT; any other error as it is. Fault op: stat.
Result<bool, OsError> entry_present(const std::filesystem::path& path);

// What lstat(2) says of an entry, the link itself for a link.
struct EntryFacts {
  bool is_link = false;
  bool is_folder = false;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // the permission bits (07777)
};

// lstat(2) of `path`. Fault op: stat.
Result<EntryFacts, OsError> entry_facts(const std::filesystem::path& path);

// The user id owning `path` when it is a folder itself (lstat: a link to one is ENOTDIR, like
// anything else that is not a folder). Fault op: stat.
Result<std::uint32_t, OsError> real_folder_owner(const std::filesystem::path& path);

// Copies the regular file `from` (links followed) to `to`, made with exactly `mode` or
// replacing the one there (a link at `to` is replaced, not written through). Fault ops:
// open_read, create, write.
Result<void, OsError> copy_file_with_mode(const std::filesystem::path& from, const std::filesystem::path& to,
                                          std::uint32_t mode);

// Gives the folder at `path` (opened without following a link) to group `gid`, owned by root
// when this process is root and by its own owner otherwise, and sets exactly `mode` (set-gid
// bits included). Fault op: write (with the path).
Result<void, OsError> grant_folder_to_group(const std::filesystem::path& path, std::uint32_t gid, std::uint32_t mode);

// The path with every link followed and "." and ".." resolved (realpath(3)). Fault op: stat.
Result<std::filesystem::path, OsError> final_path(const std::filesystem::path& path);

// A write lock (fcntl, as the package tools take theirs) on a file, held while the object lives.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HeldLock& operator=(HeldLock&&) = delete;
  HeldLock(const HeldLock&) = delete;
  ~HeldLock();

 private:
  int fd_;
};

// Takes the write lock of the file at `path` (made 0640 when absent, never through a link),
// trying again every 250 ms (steady_clock.hpp's sleep, so a test can run the wait at once)
// while another process holds it, for at most `bound`: ETIMEDOUT after that. With `keep`
// false the lock is given back at once: the call only waits until nobody holds it. Fault op:
// create (with the path).
Result<HeldLock, OsError> wait_for_file_lock(const std::filesystem::path& path, std::chrono::milliseconds bound,
                                             bool keep = true);

// uname(2)'s release, e.g. "6.1.0-18-amd64".
Result<std::string, OsError> kernel_release();

}  // namespace kivo::platform
