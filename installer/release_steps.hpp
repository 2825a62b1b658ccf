// The small steps both flows run around the release swap: ending the system's running
// programs, the persistent folders and their group, the installed copy of the setup program
// that uninstalls, the menu and desktop entries, and the size the uninstall entry declares.
// Only stage_uninstaller fails its caller; every other problem is a WARN line. Work below a
// home (the desktop entry) runs as that home's owner, never with the installer's rights.
// From the installer's single thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/account_data.hpp"
#include "installer/install_log.hpp"
#include "platform/accounts.hpp"
#include "platform/os_error.hpp"
#include "platform/setup/process_table.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

// The programs of the system, in the order they are stopped.
inline constexpr std::array<std::string_view, 5> kSystemPrograms = {"kivo-triage", "kivo_inference",
                                                                    "kivo_inference_gpu", "kivo_whisper", "kivo_nllb"};

inline constexpr std::string_view kShortcutFileName = "KIVO Fieldkit.desktop";
// The menu's folder of the system's entry, under the setup root.
inline constexpr std::string_view kStartMenuFolder = "/usr/local/share/applications/KIVO Fieldkit";
// The desktop window's application identifier: its window class and its web engine's folders.
inline constexpr std::string_view kDesktopAppId = "VelmoraLabs.KIVO-Fieldkit";
// The group whose members may write the persistent folders (the site's operators).
inline constexpr std::string_view kPersistentGroup = "users";

// The processes to end for one program: those running `program_path` itself (or its deleted
// file) with real user `uid`, then their descendants of that user; never `self`. Ascending.
std::vector<std::uint32_t> processes_to_stop(const std::vector<platform::ProcessEntry>& table,
                                             std::string_view program_path, std::uint32_t uid, std::uint32_t self);

// For each program in order, SIGKILL to processes_to_stop of <install>/<name> for the invoking
// account, logged "Stop <name>: exit code: <c>" (0 stopped, 128 none ran, 1 a kill failed) or
// WARN "Failed to stop <name>: <error>" when the process table cannot be read; then 500 ms.
void stop_running_programs(const std::filesystem::path& install, InstallLog& log);

// models and patients in the install folder, made when missing and given to root:users 2775.
void ensure_persistent_dirs(const std::filesystem::path& install, InstallLog& log);

// Copies the program file `own_path` (the install flow gives kRunningProgramFile) to
// <staging>/uninstall (0755); the copy's path or the error.
Result<std::filesystem::path, platform::OsError> stage_uninstaller(const std::filesystem::path& own_path,
                                                                   const std::filesystem::path& staging,
                                                                   InstallLog& log);

// The desktop entry's text for `target` (as passed), its final path and its icon.
std::string desktop_entry_text(const std::filesystem::path& target, const std::filesystem::path& final_target,
                               const std::filesystem::path& icon);

// Writes the entry for `target` at `shortcut` (0755), as `writer` when given, and logs one
// line: "Created <label> shortcut: <path>", or WARN "Failed to init <label> shortcut: io:
// <error>" (target unreadable) or "Failed to create <label> shortcut (<path>): io: <error>".
void write_shortcut(const std::filesystem::path& target, const std::filesystem::path& shortcut, InstallLog& log,
                    std::string_view label, const platform::Account* writer);

// The desktop entry in the home's desktop folder (as the home's account) and the menu's.
void create_shortcuts(const std::filesystem::path& install, const DesktopHome& home, InstallLog& log);

// ceil((expanded - removed + uninstaller) / 1024), when no step overflows 64 bits and the
// result fits in 32; nothing otherwise (and when removed exceeds expanded).
std::optional<std::uint32_t> estimated_size_kib(std::uint64_t expanded, std::uint64_t removed,
                                                std::uint64_t uninstaller);

}  // namespace kivo::installer
