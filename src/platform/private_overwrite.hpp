// Writing a private file in place, from its start: a small setting the operator chose, and
// the output files of a child process. The open never follows a symbolic link, a new file
// gets mode 0600, and an existing file is taken only when it is a regular file owned by the
// effective user (else EPERM; nothing of it is changed then); one that is ours but open to
// others is narrowed to 0600 before it is emptied, so what a service logs (it can carry
// patient text) is never readable by another account.
// Fault ops: create for the open, write for the write. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Opens (as above), empties and writes `data`; not through a temporary file, so a failed
// write can leave the file shorter than `data`.
Result<void, OsError> overwrite_private_file(const std::filesystem::path& path, std::string_view data);

// The platform layer's own use (a child's standard output and error): the same open, emptied,
// handed over as a close-on-exec descriptor the caller closes.
Result<int, OsError> open_private_truncated(const std::filesystem::path& path);

}  // namespace kivo::platform
