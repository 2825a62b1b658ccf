// The process table as the installer needs it to stop the programs it is about to replace:
// every process's id, parent, real user and program file, read from /proc. Processes that end
// while the table is read, or whose status cannot be read, are left out. Nothing here logs, so
// kivo_setup carries it. Fault op: list_dir (with "/proc") before anything is read. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;    // PPid of the status file
  std::uint32_t real_uid = 0;  // first value of its Uid line
  std::string exe;             // /proc/<pid>/exe as the kernel shows it (" (deleted)" kept); empty when unreadable
};

// The processes of the table, in no particular order; the error of /proc itself.
Result<std::vector<ProcessEntry>, OsError> read_process_table();

}  // namespace kivo::platform
