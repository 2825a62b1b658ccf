// A new private file for a short hand-over to a helper program, in a folder other accounts may
// write to (the temporary folder): created only when nothing is at the path (O_EXCL, so a file,
// link or pipe planted there by another account fails with EEXIST and is never written
// through), never following a symbolic link, with mode 0600 from its first moment.
// Fault ops: create for the open, write for the write. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// Creates the file and writes `data` into it. EEXIST when anything is at the path already;
// a failed write removes the file it made before failing, so only success leaves a file.
Result<void, OsError> create_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace kivo::platform
