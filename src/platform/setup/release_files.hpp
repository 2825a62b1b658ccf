// Calls the installer makes on a release's folders: metadata that follows links, whether a
// folder has any entry, a folder move that never replaces, removal of a whole tree, the
// extraction's file writes, a private new file, and a waited-for helper program. Nothing
// here logs, so kivo_setup carries it (see CMakeLists.txt). Every call asks the fault seam
// (fault.hpp) first, with the op named beside it. One thread at a time per call; the
// program runs may be made from a single-threaded process only (the installer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct PathStatus {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};

// stat(2), links followed. Fault op: stat.
Result<PathStatus, OsError> path_status(const std::filesystem::path& path);

// True when the folder lists at least one entry besides "." and "..". Fault op: list_dir.
Result<bool, OsError> folder_has_entries(const std::filesystem::path& path);

// The names in the folder besides "." and "..", sorted. Fault op: list_dir.
Result<std::vector<std::string>, OsError> list_folder_names(const std::filesystem::path& path);

// The bytes of every regular file below the folder (links not followed). Fault op: list_dir.
Result<std::uint64_t, OsError> tree_file_bytes(const std::filesystem::path& folder);

// Moves `from` to `to` on one file system; EEXIST when `to` exists, whatever it is. Fault op:
// rename.
Result<void, OsError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a folder with all it holds; links are removed, never followed. A missing
// path is success. Fault op: remove.
Result<void, OsError> remove_tree(const std::filesystem::path& path);

// A file being written from the start: made with exactly `mode`, or an existing file of that
// name (a link is replaced, not followed) emptied and given `mode`. Writes are completed and
// repeated when interrupted. Fault ops: create, write.
class WrittenFile {
 public:
  static Result<WrittenFile, OsError> create(const std::filesystem::path& path, std::uint32_t mode);
  WrittenFile(WrittenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  WrittenFile& operator=(WrittenFile&&) = delete;
  WrittenFile(const WrittenFile&) = delete;
  ~WrittenFile();
  Result<void, OsError> write(std::string_view data);
  Result<void, OsError> close();

 private:
  WrittenFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Makes a new empty file with mode 0600, never following a link and never opening one that
// exists (O_CREAT|O_EXCL|O_NOFOLLOW). Fault op: create.
Result<void, OsError> create_private_new_file(const std::filesystem::path& path);

struct HelperRun {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal's number
  std::string out;      // standard output when captured
};

// Runs `program` (a bare name is looked for on PATH) with `args`, with the `env` pairs set over
// this process's environment (or, with `only_env`, as its whole environment), standard input
// from /dev/null, standard error shared, standard output read back when `capture_out` (else
// shared), and waits for its end; no time limit. Fails only when it cannot be started or
// waited for. Fault op: spawn (with the program).
Result<HelperRun, OsError> run_helper(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env, bool capture_out,
                                      bool only_env = false);

}  // namespace kivo::platform
