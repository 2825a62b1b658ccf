/*
 * Answers questions about processes by parsing text and links under a replaceable /proc root. To
 * find who listens on a port, it first turns the ports into socket inodes using the tcp tables,
 * then walks the numeric process folders and matches their descriptor links against those inodes.
 * The process table changes while it is read, so an entry that vanishes midway is skipped rather
 * than failing the walk. The root path is the only shared state and is guarded by a mutex.
 */
#include "platform/port_holders.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "platform/files.hpp"

namespace kivo::platform {
namespace {

std::mutex g_root_mutex;
std::filesystem::path g_proc_root = "/proc";

// Returns a copy, so the lock is not held during file reads and a caller that keeps the copy works
// on one root throughout.
std::filesystem::path proc_root() {
  std::lock_guard lock(g_root_mutex);
  return g_proc_root;
}

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

Result<std::string, OsError> read_link(const std::filesystem::path& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return os_fail(errno);
    // readlink cuts a long target silently, so a result that fills the buffer may be incomplete;
    // it is read again with twice the room, 256 then 512 bytes.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The whole text must be one number that fits T: "12a", an empty text and an overflowing value all
// fail. This is also what tells process folders from other names in /proc.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on runs of spaces and tabs, so padding between columns yields no empty words and column
// numbers stay fixed. The views point into line.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// The inode of a file-table entry that is a socket ("socket:[12345]"), else 0.
std::uint64_t socket_inode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (!target.starts_with(prefix) || !target.ends_with(']')) return 0;
  std::uint64_t inode = 0;
  // For "socket:[12345]", 14 characters less the 8 of the prefix and the closing bracket leaves
  // the 5 digits.
  if (!parse_number(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode)) return 0;
  return inode;
}

// The ports of `port_of_inode` on which the process whose file table is `fd_dir` listens.
std::set<std::uint16_t> ports_held(const std::filesystem::path& fd_dir,
                                   const std::map<std::uint64_t, std::uint16_t>& port_of_inode) {
  std::set<std::uint16_t> ports;
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return ports;  // gone, or another account's process
  for (;;) {
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    if (ent->d_name[0] == '.') continue;
    auto target = read_link(fd_dir / ent->d_name);
    // A descriptor can be closed between the listing and this read, so a failed link is passed
    // over.
    if (!target) continue;
    // Entries that are not sockets give 0, which never matches because listening_socket_inodes
    // drops inode 0.
    if (auto it = port_of_inode.find(socket_inode(*target)); it != port_of_inode.end()) ports.insert(it->second);
  }
  ::closedir(dir);
  return ports;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool same_image_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Column 1 is the local address, column 3 the state and column 9 the inode, counted from 0. The
// address "0100007F:1F90" has its port after the last colon in hexadecimal: 1F90 is 8080.
std::vector<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::vector<std::uint64_t> inodes;
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    const auto fields = words(table.substr(at, end - at));
    // After a last line without a newline this lands past the end, which stops the loop.
    at = end + 1;
    if (fields.size() < 10 || fields[3] != kListen) continue;  // the heading line fails here too
    const std::string_view local = fields[1];
    const std::size_t colon = local.rfind(':');
    std::uint16_t local_port = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos || !parse_number(local.substr(colon + 1), local_port, 16)) continue;
    if (local_port != port || !parse_number(fields[9], inode) || inode == 0) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

Result<PortHolders, OsError> listening_process_ids(std::span<const std::uint16_t> ports) {
  const auto root = proc_root();
  std::map<std::uint64_t, std::uint16_t> port_of_inode;
  OsError last{};
  int tables_read = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    auto text = read_file(root / "net" / table);
    if (!text) {
      last = text.error();
      continue;
    }
    ++tables_read;
    for (std::uint16_t port : ports) {
      for (std::uint64_t inode : listening_socket_inodes(*text, port)) port_of_inode[inode] = port;
    }
  }
  // One readable table is enough, as on a system without IPv6; the last error is returned only
  // when both failed.
  if (tables_read == 0) return tl::unexpected(last);
  PortHolders holders;
  // Indexing creates an empty list, so a port nobody listens on still appears in the result.
  for (std::uint16_t port : ports) holders[port];
  if (port_of_inode.empty()) return holders;  // the common case: no process walk

  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return os_fail(errno);
  for (;;) {
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::uint32_t pid = 0;
    if (!parse_number(std::string_view(ent->d_name), pid) || pid == 0) continue;
    // ports_held returns a set, so a process with several descriptors on one port is added once
    // for it.
    for (std::uint16_t port : ports_held(root / ent->d_name / "fd", port_of_inode)) holders[port].push_back(pid);
  }
  ::closedir(dir);
  for (auto& [port, pids] : holders) {
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  }
  return holders;
}

Result<std::string, OsError> process_image_name(std::uint32_t pid) {
  auto target = read_link(proc_root() / std::to_string(pid) / "exe");
  if (!target) return tl::unexpected(target.error());
  std::string path = std::move(*target);
  constexpr std::string_view kDeleted = " (deleted)";
  if (std::string_view(path).ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::size_t slash = path.rfind('/');
  // Without a slash the whole target is the name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::uint32_t, OsError> process_effective_user(std::uint32_t pid) {
  auto status = read_file(proc_root() / std::to_string(pid) / "status");
  if (!status) return tl::unexpected(status.error());
  const std::string_view text = *status;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    // "Uid:" is 4 characters; from "Uid: 1000 0 0 0" the words are 1000, 0, 0, 0, and index 1
    // gives the effective user, 0.
    const auto fields = words(line.substr(4));
    std::uint32_t uid = 0;
    if (fields.size() >= 2 && parse_number(fields[1], uid)) return uid;
    // A Uid line that does not parse ends the search and is reported as EINVAL, like a missing
    // one.
    break;
  }
  return os_fail(EINVAL);
}

Result<std::vector<std::uint32_t>, OsError> process_ids() {
  DIR* dir = ::opendir(proc_root().c_str());
  if (dir == nullptr) return os_fail(errno);
  std::vector<std::uint32_t> pids;
  for (;;) {
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::uint32_t pid = 0;
    if (parse_number(std::string_view(ent->d_name), pid) && pid != 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// Keeps the root it replaces, so nested instances must end in reverse order to restore the right
// one.
ScopedProcRoot::ScopedProcRoot(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  previous_ = std::exchange(g_proc_root, std::move(root));
}

ScopedProcRoot::~ScopedProcRoot() {
  std::lock_guard lock(g_root_mutex);
  g_proc_root = std::move(previous_);
}

}  // namespace kivo::platform
