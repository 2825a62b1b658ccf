// File calls that take the mode of what they make, beside files.hpp's private 0600/0700
// defaults: the installer's system files are made 0644/0755 (every account reads them, only
// root writes them). Nothing here logs, so the installer can carry it without the logging
// library. Every call goes through the fault seam (fault.hpp) with the ops named below.
// Any thread; callers must not share a temporary name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// The whole file; EISDIR for a folder and EINVAL for anything else that is not a regular
// file (a named pipe is never waited on). Fault ops: open_read, read.
Result<std::string, OsError> read_whole_file(const std::filesystem::path& path);

// Creates the folder and every missing parent with exactly `mode` (the umask does not apply);
// an existing folder is success and keeps its mode; something else in the way fails with ENOTDIR. Fault op: mkdir.
Result<void, OsError> make_directories_with_mode(const std::filesystem::path& path, std::uint32_t mode);

// Creates the file with exactly `mode`, or truncates the one there (whose mode stays), then writes
// `data`. Fault ops: create, write.
Result<void, OsError> write_file_with_mode(const std::filesystem::path& path, std::string_view data,
                                           std::uint32_t mode);

// As replace_file_atomically (files.hpp), with the new file made `mode` (exactly: the umask
// does not apply) and without a log line: a failing folder flush after the rename leaves the
// write done and is not reported. Fault ops: create, write, fsync, rename, fsync_dir.
Result<void, WriteFailure> replace_file_with_mode(const std::filesystem::path& temp, const std::filesystem::path& target,
                                                  std::string_view data, std::uint32_t mode);

}  // namespace kivo::platform
