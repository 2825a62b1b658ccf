// The desktop user's account as both flows need it: the account that invoked the installer,
// its home, kivo-triage's data folder below it and the
// shape rule a registered data folder must pass before anything below it is removed, and the
// account's desktop folder. Pure but for resolve_interactive_account, which reads the
// environment and the account database. From the installer's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

// kivo-triage's data folder below a home, outermost first: the account's data home without
// XDG_DATA_HOME, then the application's folders.
inline constexpr std::array<std::string_view, 6> kAccountDataComponents = {".local", "share", "Velmora Labs",
                                                                           "KIVO",   "Fieldkit", "data"};

// True when the last component of `path` is valid UTF-8 and equals `name`, ASCII letters
// compared without case and every other byte exactly.
bool file_name_eq_ignore_case(const std::filesystem::path& path, std::string_view name);

// The shape rule: absolute, no ".." component, the six components above as its last six (case
// of ASCII letters ignored), and at least one named folder (the home) between the root and
// ".local". The path need not exist.
bool is_valid_account_data_dir(const std::filesystem::path& path);

// <profile>/.local/share/Velmora Labs/KIVO/Fieldkit/data.
std::filesystem::path account_data_dir(const std::filesystem::path& profile);

// The home a valid account data folder lies in (six components up).
std::filesystem::path profile_of_account_data(const std::filesystem::path& data);

// The desktop account's home as the flows act below it: every file call below a home runs as
// its account (run_below_home), with the account's uid and groups, never as root, so a link
// planted below it leads only where the account could go itself.
struct DesktopHome {
  platform::Account account;
  std::filesystem::path home;    // as the account database (or the registry) names it
  std::filesystem::path folder;  // the folder it is: `home`, or where a link at `home` leads
  // `below` (`home` or a path below it) on `folder`; any other path as it is.
  std::filesystem::path inside(const std::filesystem::path& below) const;
};

// Checks `home` for `account`. It is a folder, or a link that a folder of root's holds (owned
// by root, or by this process's own user in a test, and writable by nobody else), resolved to
// the folder it leads to; that folder must be owned by the account. A home owned by anyone
// else (root's, in a chroot-SFTP layout) is refused, the error text saying why.
Result<DesktopHome, std::string> open_desktop_home(const platform::Account& account,
                                                   const std::filesystem::path& home);

// The home a registered data folder lies in, for the uninstaller: open_desktop_home for the
// account that owns the folder, which must be that account's own home by the account database.
Result<DesktopHome, std::string> desktop_home_of_profile(const std::filesystem::path& profile);

// Runs `function` in a child as the home's account: 0, or the errno it returned or that
// stopped it from starting.
int run_below_home(const DesktopHome& home, std::function<int()> function);

struct InteractiveAccount {
  DesktopHome desktop;          // the invoking account and its home, from its own entry
  std::filesystem::path data;   // account_data_dir(desktop.home)
};

// Resolves the invoking account (PKEXEC_UID, else SUDO_UID, else this process's real user;
// a variable that is present but not a decimal id fails), its user name, its home (from its
// own entry, checked by open_desktop_home) and its data folder; the error texts of the install
// flow's account step.
Result<InteractiveAccount, std::string> resolve_interactive_account();

// The desktop folder named by the XDG_DESKTOP_DIR line of a user-dirs.dirs text
// ("$HOME/<rest>" or an absolute path placed under `root`), else <profile>/Desktop.
std::filesystem::path desktop_folder(const std::filesystem::path& profile, std::string_view user_dirs,
                                     const std::filesystem::path& root);

// The most of a user-dirs.dirs the installer reads; a longer one counts as unreadable.
inline constexpr std::size_t kUserDirsCap = 8 * 1024;

// desktop_folder of the home's folder with its .config/user-dirs.dirs, read as the account
// (read_file_as_account, kUserDirsCap) when it is there. `problem`, when given, receives the
// reason a file that is there could not be used.
std::filesystem::path account_desktop_folder(const DesktopHome& home, std::string* problem = nullptr);

}  // namespace kivo::installer
