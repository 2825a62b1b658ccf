// The installer's plain-text log, the only record of a silent run: one per run, owned by the
// running flow and passed by reference to every step. Both its files lie in the log folder
// <root>/var/log/kivo, root's alone (made 0700 when absent, and used only while it is a real
// folder of this account that nobody else may write), so no other account can plant, remove
// or read them: a shared temporary folder would let anyone take the names first. It starts as
// "KIVO_Fieldkit_install.log", emptied at open, and the install flow later moves it to the
// durable "KIVO_Fieldkit_lifecycle.log" beside it, which keeps every run's lines. Both files
// are used only when they are this account's own regular files (platform/setup/owned_file.hpp).
// Nothing about the log is ever reported or changes a flow's outcome: an unusable file
// disables it, a failed write loses one line.
// Lines: "[YYYY-MM-DD hh:mm:ss] [LEVEL] message\n", UTC, from the platform clock.
// One writer, the flow's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/setup/owned_file.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

inline constexpr std::string_view kInstallLogName = "KIVO_Fieldkit_install.log";
inline constexpr std::string_view kDurableLogName = "KIVO_Fieldkit_lifecycle.log";
inline constexpr std::string_view kLogFolder = "/var/log/kivo";

// The log folder under the setup root, made (0700) when absent; EPERM when what is there is
// not a folder of this account closed to everyone else.
Result<std::filesystem::path, platform::OsError> install_log_folder();

struct InstallLog {
  bool enabled = false;          // a file is open for writing
  platform::OwnedFile file;      // only meaningful when enabled
  std::filesystem::path path;    // the file the log writes to now
};

// The temporary log, emptied (mode 0600 when made); disabled when it cannot be used.
InstallLog open_install_log();

// A log on standard error, for tools that show what a step logs.
InstallLog console_install_log();

// Appends one line (level "INFO", "WARN" or "ERROR"); nothing when disabled; a write error
// loses the line and keeps the log as it is.
void install_log_write(InstallLog& log, std::string_view level, std::string_view message);

inline void log_info(InstallLog& log, std::string_view message) { install_log_write(log, "INFO", message); }
inline void log_warn(InstallLog& log, std::string_view message) { install_log_write(log, "WARN", message); }
inline void log_error(InstallLog& log, std::string_view message) { install_log_write(log, "ERROR", message); }

// Switches the log to the log folder's KIVO_Fieldkit_lifecycle.log (appended, mode 0600 when
// made), after copying into it everything logged so far in this run. When that file cannot be
// used the log stays where it was with one WARN line.
void attach_durable_log(InstallLog& log);

// Windows file time: 100-ns units since 1601-01-01 UTC; 0 for a time before that.
std::uint64_t file_time_of(platform::SystemTime time);

// The line for a file time; times before 1970 show 1970-01-01 00:00:00.
std::string install_log_line(std::uint64_t file_time, std::string_view level, std::string_view message);

}  // namespace kivo::installer
