/*
 * Picks processes to stop, prepares the folders that outlive a release, copies the uninstaller,
 * writes the desktop entries and rounds the declared size. Choosing pids, composing entry text and
 * computing the size touch nothing outside their arguments; the other functions read or change the
 * system and log the outcome. For a shortcut, create_shortcuts picks the places, write_shortcut
 * resolves the program and writes the file, and desktop_entry_text with the two escaping helpers
 * builds its content. No state is kept between calls.
 */
#include "installer/release_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

#include "installer/account_data.hpp"
#include "installer/product.hpp"
#include "platform/setup/install_files.hpp"
#include "platform/mode_files.hpp"
#include "platform/process_kill.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/run_as.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"
#include "platform/steady_clock.hpp"
#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;

// Linux adds this to a process's executable link once the file is unlinked, so a program still
// running from a removed file can be matched too.
constexpr std::string_view kDeletedMark = " (deleted)";

// A value of a desktop entry's string key, escaped as the format asks.
std::string entry_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // The loop leaves spaces alone, and only a leading one would be lost to a reader that trims the
  // value: " a b" becomes "\sa b".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// The Exec key's program: quoted when it holds a reserved character, with the quoting's own
// escapes, then the string escapes; "%" doubled so no field code is read into it.
std::string exec_program(std::string_view path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string program;
  // Doubling comes before the reserved test and does not trigger it, as "%" is not in that set:
  // "/opt/50%" gives "/opt/50%%" without quotes.
  for (char c : path) program += c == '%' ? std::string("%%") : std::string(1, c);
  if (program.find_first_of(kReserved) == std::string::npos) return entry_string(program);
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Two layers of escapes, undone by the reader in the opposite order. A "$" in the path becomes
  // "\$" inside the quotes and "\\$" in the file; a single backslash ends up as four.
  return entry_string(quoted);
}

}  // namespace

std::vector<std::uint32_t> processes_to_stop(const std::vector<platform::ProcessEntry>& table,
                                             std::string_view program_path, std::uint32_t uid, std::uint32_t self) {
  const std::string deleted = std::string(program_path) + std::string(kDeletedMark);
  std::set<std::uint32_t> chosen;
  for (const auto& entry : table) {
    // The whole path is compared, so a program of the same name in another folder is left alone.
    if (entry.real_uid == uid && (entry.exe == program_path || entry.exe == deleted)) chosen.insert(entry.pid);
  }
  // Descendants of the same user, to any depth: the table is in no order, so repeat until
  // nothing new joins.
  for (bool grew = !chosen.empty(); grew;) {
    grew = false;
    for (const auto& entry : table) {
      // insert reports false for a pid already chosen, so each further pass needs a new pid and
      // the loop ends even if parent links form a circle. With 10 chosen and rows 30 (parent 20),
      // 20 (parent 10), the first pass adds 20, the second 30, the third nothing. Another user's
      // process is not added, and the walk does not continue through it.
      if (entry.real_uid == uid && chosen.count(entry.parent) && chosen.insert(entry.pid).second) grew = true;
    }
  }
  // Removed only after the walk, so descendants reached through this process are still in the
  // result.
  chosen.erase(self);
  return {chosen.begin(), chosen.end()};
}

void stop_running_programs(const fs::path& install, InstallLog& log) {
  const std::uint32_t uid = platform::invoking_user_id();
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  for (std::string_view name : kSystemPrograms) {
    // Read afresh for each program, since the kills of the previous round have changed the table.
    auto table = platform::read_process_table();
    if (!table) {
      log_warn(log, fmt::format("Failed to stop {}: {}", name, table.error().text()));
      continue;
    }
    const auto pids = processes_to_stop(*table, (install / name).string(), uid, self);
    // A failed kill sets 1 and later successes do not reset it; the remaining pids are still
    // tried.
    int code = pids.empty() ? 128 : 0;
    for (std::uint32_t pid : pids) {
      // One that ended on its own meanwhile is stopped all the same.
      if (auto killed = platform::kill_process(pid); !killed && killed.error().code != ESRCH) code = 1;
    }
    log_info(log, fmt::format("Stop {}: exit code: {}", name, code));
  }
  // SIGKILL returns before the target has gone, so one pause after the last program gives them all
  // time to exit and let go of their files.
  platform::sleep_for(std::chrono::milliseconds(500));
}

void ensure_persistent_dirs(const fs::path& install, InstallLog& log) {
  for (std::string_view name : {std::string_view("models"), std::string_view("patients")}) {
    const fs::path folder = install / name;
    // The mode given here is only a start; the grant below opens the folder to the group. A
    // failure skips to the next name, so one bad folder does not hold up the other.
    if (auto made = platform::make_directories_with_mode(folder, 0755); !made) {
      log_warn(log, fmt::format("create_dir_all({}): {}", folder.string(), made.error().text()));
      continue;
    }
    auto gid = platform::find_group_id(kPersistentGroup);
    // The setgid bit in 02775 makes new files and folders inside take the folder's group. A failed
    // group lookup is passed on as the grant's error, so one warning covers both cases.
    auto granted = gid ? platform::grant_folder_to_group(folder, *gid, 02775)
                       : Result<void, platform::OsError>(tl::unexpected(gid.error()));
    if (granted) {
      log_info(log, fmt::format("Granted group {} modify on {}", kPersistentGroup, folder.string()));
    } else {
      log_warn(log, fmt::format("could not grant group {} modify on {}: {}", kPersistentGroup, folder.string(),
                                granted.error().text()));
    }
  }
}

Result<fs::path, platform::OsError> stage_uninstaller(const fs::path& own_path, const fs::path& staging,
                                                      InstallLog& log) {
  // Placed in staging so that it reaches the install folder together with the release when that
  // folder is moved as a whole.
  const fs::path copy = staging / kUninstallerName;
  if (auto copied = platform::copy_file_with_mode(own_path, copy, 0755); !copied) {
    return tl::unexpected(copied.error());
  }
  log_info(log, fmt::format("Installed uninstaller at {}", copy.string()));
  return copy;
}

std::string desktop_entry_text(const fs::path& target, const fs::path& final_target, const fs::path& icon) {
  // Exec is a command line and needs the quoting rules; the other paths are plain strings and get
  // string escapes only. Exec keeps the path as passed, while TryExec names the file it finally
  // leads to.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "TryExec={}\n"
      "Path={}\n"
      "Icon={}\n"
      "Terminal=false\n"
      "Categories=Science;MedicalSoftware;\n"
      "StartupWMClass={}\n",
      kProductName, exec_program(target.string()), entry_string(final_target.string()),
      entry_string(target.parent_path().string()), entry_string(icon.string()), kDesktopAppId);
}

void write_shortcut(const fs::path& target, const fs::path& shortcut, InstallLog& log, std::string_view label,
                    const platform::Account* writer) {
  auto status = platform::path_status(target);
  // The status error is handed on in the same result type, so an unreadable target and an
  // unresolvable one share the warning below, and no file is created for either.
  auto final_target = status ? platform::final_path(target) : tl::unexpected(status.error());
  if (!final_target) {
    log_warn(log, fmt::format("Failed to init {} shortcut: io: {}", label, final_target.error().text()));
    return;
  }
  const std::string text = desktop_entry_text(target, *final_target, target.parent_path() / "resources/icon.ico");
  // Returns a plain errno, 0 for success, so the same function serves a direct call and a run
  // under another account. close is checked because a write error may surface only there.
  auto write = [&]() -> int {
    auto file = platform::WrittenFile::create(shortcut, 0755);
    if (!file) return file.error().code;
    if (auto written = file->write(text); !written) return written.error().code;
    if (auto closed = file->close(); !closed) return closed.error().code;
    return 0;
  };
  int error = 0;
  if (writer == nullptr) {
    error = write();
  } else {
    auto ran = platform::run_as_account(*writer, platform::AccountCommand{{}, {}, write});
    error = ran ? 0 : ran.error().code;
  }
  if (error != 0) {
    log_warn(log, fmt::format("Failed to create {} shortcut ({}): io: {}", label, shortcut.string(),
                              platform::OsError{error}.text()));
    return;
  }
  log_info(log, fmt::format("Created {} shortcut: {}", label, shortcut.string()));
}

void create_shortcuts(const fs::path& install, const DesktopHome& home, InstallLog& log) {
  const fs::path target = install / "kivo-triage";
  // Desktop entries are UTF-8 text, so a path in other bytes could not be written into one;
  // neither shortcut is attempted then.
  if (!text::is_valid_utf8(target.string())) {
    log_warn(log, "Install path is not valid UTF-8; skipping shortcuts.");
    return;
  }
  std::string problem;
  const fs::path desktop = account_desktop_folder(home, &problem);
  // A problem is only a warning, because the folder returned with it is still used.
  if (!problem.empty()) log_warn(log, problem + "; using " + desktop.string());
  // A failure here is logged inside the call and does not keep the menu entry from being tried.
  write_shortcut(target, desktop / kShortcutFileName, log, "desktop", &home.account);
  auto menu = platform::system_path(kStartMenuFolder);
  if (!menu) {
    log_warn(log, fmt::format("Failed to create Start Menu folder ({}): {}", kStartMenuFolder, menu.error().text()));
    return;
  }
  if (auto made = platform::make_directories_with_mode(*menu, 0755); !made) {
    log_warn(log, fmt::format("Failed to create Start Menu folder ({}): {}", menu->string(), made.error().text()));
    return;
  }
  // The menu folder is outside the home, so no writer is given and the file is made with the
  // installer's own rights.
  write_shortcut(target, *menu / kShortcutFileName, log, "start menu", nullptr);
}

std::optional<std::uint32_t> estimated_size_kib(std::uint64_t expanded, std::uint64_t removed,
                                                std::uint64_t uninstaller) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before the subtraction, which would otherwise wrap to a huge unsigned value. Each later
  // guard likewise precedes the sum it protects.
  if (expanded < removed) return std::nullopt;
  const std::uint64_t kept = expanded - removed;
  if (uninstaller > kMax - kept) return std::nullopt;
  const std::uint64_t bytes = kept + uninstaller;
  if (bytes > kMax - 1023) return std::nullopt;
  // Adding 1023 rounds up: 5000 expanded, 1000 removed and 97 for the uninstaller make 4097 bytes,
  // and 5120 / 1024 gives 5.
  const std::uint64_t kib = (bytes + 1023) / 1024;
  if (kib > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(kib);
}

}  // namespace kivo::installer
