/*
 * Wraps the system calls that inspect, fill, move and remove release folders, and returns their
 * failures as errno values in a Result. The functions keep nothing between calls; only WrittenFile
 * holds state, a descriptor that goes from create through write to close. Call close to learn of
 * an error at that point, because the destructor drops it. run_helper builds the argument and
 * environment lists, starts the program, drains its output if captured, and only then waits for
 * it.
 */
#include "platform/setup/release_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fault.hpp"

extern char** environ;

namespace kivo::platform {
namespace {

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

}  // namespace

Result<PathStatus, OsError> path_status(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::stat, path)) return os_fail(e);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(errno);
  return PathStatus{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

Result<bool, OsError> folder_has_entries(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::list_dir, path)) return os_fail(e);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_fail(errno);
  bool any = false;
  // A null from readdir means the end or an error; errno, cleared beforehand, tells which.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  // Saved before closedir, which may set errno itself.
  const int e = errno;
  ::closedir(dir);
  // One entry found settles the answer, so errno counts only when the loop found none.
  if (!any && e != 0) return os_fail(e);
  return any;
}

Result<std::vector<std::string>, OsError> list_folder_names(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::list_dir, path)) return os_fail(e);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_fail(errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const int e = errno;
  ::closedir(dir);
  // A listing cut short by an error is dropped, so a caller never takes part of the names for all
  // of them.
  if (e != 0) return os_fail(e);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::uint64_t, OsError> tree_file_bytes(const std::filesystem::path& folder) {
  if (int e = injected_fault(Op::list_dir, folder)) return os_fail(e);
  std::error_code ec;
  std::uint64_t total = 0;
  std::filesystem::recursive_directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // symlink_status looks at the link itself, so a link to a file adds nothing. A file with two
    // hard links in the tree is counted twice.
    if (status.type() == std::filesystem::file_type::regular) {
      const auto size = it->file_size(ec);
      if (ec) break;
      total += size;
    }
  }
  if (ec) return os_fail(ec.value());
  return total;
}

Result<void, OsError> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = injected_fault(Op::rename, from)) return os_fail(e);
  // The kernel checks for the target and moves in one step; a plain rename could replace an
  // existing file or an empty folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_fail(errno);
  return {};
}

Result<void, OsError> remove_tree(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::remove, path)) return os_fail(e);
  std::error_code ec;
  // A failure partway does not bring back what was already removed.
  std::filesystem::remove_all(path, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

Result<WrittenFile, OsError> WrittenFile::create(const std::filesystem::path& path, std::uint32_t mode) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  if (fd < 0 && errno == ELOOP) {
    // A link of that name is replaced by the file, never written through.
    if (::unlink(path.c_str()) != 0) return os_fail(errno);
    fd = ::open(path.c_str(), kFlags, static_cast<mode_t>(mode));
  }
  if (fd < 0) return os_fail(errno);
  WrittenFile file(fd, path);
  // The umask takes bits from the mode given to open, and an existing file keeps its old mode:
  // without this call, 0755 under umask 077 would end as 0700.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return file;
}

WrittenFile::~WrittenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void, OsError> WrittenFile::write(std::string_view data) {
  if (int e = injected_fault(Op::write, path_)) return os_fail(e);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void, OsError> WrittenFile::close() {
  // The field is emptied first, so neither a second call nor the destructor closes the same number
  // again, even after a failed close; by then it could belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return os_fail(errno);
  return {};
}

Result<void, OsError> create_private_new_file(const std::filesystem::path& path) {
  if (int e = injected_fault(Op::create, path)) return os_fail(e);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_fail(errno);
  ::close(fd);
  return {};
}

Result<HelperRun, OsError> run_helper(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const std::vector<std::pair<std::string, std::string>>& env, bool capture_out,
                                      bool only_env) {
  if (int e = injected_fault(Op::spawn, program)) return os_fail(e);
  std::vector<std::string> env_text;
  for (char** entry = environ; !only_env && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    bool replaced = false;
    // The "=" makes the whole name count: a pair named LANG drops "LANG=C" but leaves
    // "LANGUAGE=en".
    for (const auto& pair : env) replaced = replaced || line.starts_with(pair.first + "=");
    if (!replaced) env_text.emplace_back(line);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of env_text, so that vector must be complete by now; growing it
  // could move them. argv depends on argv_text in the same way.
  for (std::string& line : env_text) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::vector<std::string> argv_text = {program_text};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  // With O_CLOEXEC both pipe ends close in the helper when it starts; only the copy made as
  // descriptor 1 stays open there.
  if (capture_out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return os_fail(errno);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_out) ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = -1;
  // The PATH searched for a bare name is this process's own, so a PATH in env reaches the helper
  // but does not change which program is found.
  const bool by_name = program_text.find('/') == std::string::npos;
  const int spawned = by_name ? ::posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp.data())
                              : ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close before the read loop, or the loop would never see the end of
  // the output.
  if (capture_out) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (capture_out) ::close(pipe_fds[0]);
    // posix_spawn returns the error number itself and does not report it through errno.
    return os_fail(spawned);
  }
  HelperRun run;
  // The output is drained before the wait: a helper that fills the pipe blocks until someone
  // reads, and waiting for it first would never end.
  if (capture_out) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  run.exited = WIFEXITED(status);
  // A helper that returns 3 gives exited true and code 3; one killed by SIGKILL gives exited false
  // and code 9.
  run.code = run.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return run;
}

}  // namespace kivo::platform
