// Who listens on a local TCP port, read from the process table in /proc: the LISTEN sockets
// of /proc/net/tcp and /proc/net/tcp6 whose local port matches, then the processes holding
// one of those sockets among their open files (/proc/<pid>/fd). Processes whose file table
// this account may not read are not seen. Nothing here starts a child process. Any thread
// may call; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

// For each of `ports`: the ids of the processes holding a socket that listens on it (IPv4
// or IPv6, any local address), ascending and without repeats; empty when nobody listens.
// The socket tables are read once for all ports (reading them is slow on some kernels) and
// the process walk happens only when some port has a listener. Fails only when neither
// socket table can be read.
using PortHolders = std::map<std::uint16_t, std::vector<std::uint32_t>>;
Result<PortHolders, OsError> listening_process_ids(std::span<const std::uint16_t> ports);

// The file name of the program a process runs: the last component of /proc/<pid>/exe, with
// the " (deleted)" mark of a replaced program file removed. Unlike the kernel's short name
// it is never cut at 15 bytes.
Result<std::string, OsError> process_image_name(std::uint32_t pid);

// Whether two program file names are the same name, ASCII letter case ignored (as the
// system's own program names are compared wherever a process is recognised by its name).
bool same_image_name(std::string_view a, std::string_view b);

// The effective user id of a process (second value of the "Uid:" line of its status file).
Result<std::uint32_t, OsError> process_effective_user(std::uint32_t pid);

// The ids of the processes in the process table (the numeric entries of /proc), unordered.
Result<std::vector<std::uint32_t>, OsError> process_ids();

// Parses the text of one socket table (/proc/net/tcp or tcp6): the inodes of the sockets in
// state LISTEN whose local port is `port`. Malformed lines are skipped.
std::vector<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port);

// Test seam: while alive, every path under /proc above is read under `root` instead, so a
// test can lay out its own process table (net/tcp, <pid>/fd/<n> links to "socket:[inode]",
// <pid>/exe links, <pid>/status).
class ScopedProcRoot {
 public:
  explicit ScopedProcRoot(std::filesystem::path root);
  ~ScopedProcRoot();
  ScopedProcRoot(const ScopedProcRoot&) = delete;
  ScopedProcRoot& operator=(const ScopedProcRoot&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace kivo::platform
