// The desktop user's account as both flows need it: the account that invoked the installer,
// its home, kivo-triage's data folder below it and the
// shape rule a registered data folder must pass before anything below it is removed, and the
// account's desktop folder. Pure but for resolve_interactive_account, which reads the
// environment and the account database. From the installer's thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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

struct InteractiveAccount {
  platform::Account account;      // the invoking account
  std::filesystem::path profile;  // its home, as its entry in the account database names it
  std::filesystem::path data;     // account_data_dir(profile)
};

// Resolves the invoking account (PKEXEC_UID, else SUDO_UID, else this process's real user;
// a variable that is present but not a decimal id fails), its user name, its home (from its
// own entry) and its data folder; the error texts of the install flow's account step.
Result<InteractiveAccount, std::string> resolve_interactive_account();

// The desktop folder named by the XDG_DESKTOP_DIR line of a user-dirs.dirs text
// ("$HOME/<rest>" or an absolute path placed under `root`), else <profile>/Desktop.
std::filesystem::path desktop_folder(const std::filesystem::path& profile, std::string_view user_dirs,
                                     const std::filesystem::path& root);

// desktop_folder with <profile>/.config/user-dirs.dirs read when it is there.
std::filesystem::path account_desktop_folder(const std::filesystem::path& profile);

}  // namespace kivo::installer
