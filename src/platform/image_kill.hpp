// Ending this account's copies of a program by the name of its program file, the way an
// installer clears a service it is about to replace. A process is ended (SIGKILL) only when
// it runs as the effective user of this process and the file name of the program it runs
// (/proc/<pid>/exe, see process_image_name) is exactly `image_name`; command lines are never
// looked at, so a process cannot be picked for what it was given as arguments. This process
// itself is never ended. Does not wait for the processes to go away. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::platform {

// The number of processes a signal was delivered to.
std::size_t kill_processes_by_image_name(std::string_view image_name);

}  // namespace kivo::platform
