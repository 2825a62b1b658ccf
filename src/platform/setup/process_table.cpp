/*
 * Walks the numeric folders of /proc and makes an entry from each one's status file and exe link.
 * The folder name gives the id; the status text is read whole, then searched once for the parent
 * and once for the user. A missing status or number drops the process, while an unreadable exe
 * only leaves the path empty. Processes come and go during the walk, so a parent id may have no
 * entry of its own.
 */
#include "platform/setup/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "platform/fault.hpp"
#include "platform/fd_guard.hpp"

namespace kivo::platform {
namespace {

std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits 32 bits: "12" passes, while "self", "12a" and
  // "4294967296" do not.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  // Files in /proc commonly report a size of 0, so the text is read until a read returns nothing.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The first number after `key` in the status text ("PPid:\t1", "Uid:\t1000\t1000...").
std::optional<std::uint32_t> status_number(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    line.remove_prefix(first);
    return decimal(line.substr(0, line.find_first_of(" \t")));
  }
  return std::nullopt;
}

std::string read_exe(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error, so a full buffer may hold only part of it: 256
    // bytes back from a buffer of 256 means another try with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::vector<ProcessEntry>, OsError> read_process_table() {
  if (int e = injected_fault(Op::list_dir, "/proc")) return tl::unexpected(OsError{e});
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return tl::unexpected(last_os_error());
  std::vector<ProcessEntry> table;
  int e = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; the
    // file reads below may have set it since the last turn.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      e = errno;
      break;
    }
    const auto pid = decimal(entry->d_name);
    if (!pid || *pid == 0) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    const auto status = read_small_file(base + "/status");
    if (!status) continue;
    const auto parent = status_number(*status, "PPid:");
    const auto uid = status_number(*status, "Uid:");
    if (!parent || !uid) continue;
    table.push_back(ProcessEntry{*pid, *parent, *uid, read_exe(base + "/exe")});
  }
  ::closedir(dir);
  if (e != 0) return tl::unexpected(OsError{e});
  return table;
}

}  // namespace kivo::platform
