#include "installer/account_data.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "platform/env.hpp"
#include "platform/setup/install_files.hpp"
#include "platform/run_as.hpp"
#include "platform/self_process.hpp"
#include "platform/mode_files.hpp"
#include "platform/setup_root.hpp"
#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sub-step one: whose session this is. A variable that names the account but is not a
// decimal id is refused rather than passed over, so a garbled one never makes root's own
// account the desktop user.
std::optional<std::uint32_t> session_user_id() {
  for (std::string_view name : {"PKEXEC_UID", "SUDO_UID"}) {
    const platform::EnvVar var = platform::read_env(name);
    if (var.present) return platform::parse_account_id(var.value);
  }
  return platform::invoking_user_id();
}

// The two spellings name the same path, trailing "/" aside.
bool same_folder_name(const fs::path& a, const fs::path& b) {
  std::string x = a.string();
  std::string y = b.string();
  while (x.size() > 1 && x.back() == '/') x.pop_back();
  while (y.size() > 1 && y.back() == '/') y.pop_back();
  return x == y;
}

// The folder a home is and its owner: the home itself when it is a folder, or, when it is a
// link, the folder the link leads to, provided a folder of root's holds the link (root, or in
// a test this process's own user, owns it and nobody else may write it), so the account
// could not have placed it. The reason otherwise.
Result<std::pair<fs::path, std::uint32_t>, std::string> folder_behind(const fs::path& home) {
  auto facts = platform::entry_facts(home);
  if (!facts) return tl::unexpected(facts.error().text());
  fs::path folder = home;
  if (facts->is_link) {
    auto holder = platform::entry_facts(home.parent_path());
    const std::uint32_t self = platform::effective_user_id();
    if (!holder || !holder->is_folder || (holder->owner != 0 && holder->owner != self) || (holder->mode & 022) != 0) {
      return tl::unexpected(std::string("it is a link in a folder that is not root's own"));
    }
    auto target = platform::final_path(home);
    if (!target) return tl::unexpected("its link leads nowhere: " + target.error().text());
    facts = platform::entry_facts(*target);
    if (!facts) return tl::unexpected(facts.error().text());
    folder = *target;
  }
  if (!facts->is_folder) return tl::unexpected(std::string("it is not a folder"));
  return std::pair(folder, facts->owner);
}

std::string_view trim_nul(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

bool file_name_eq_ignore_case(const fs::path& path, std::string_view name) {
  // A trailing "/" ends the path, it does not add an empty last component.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (!trimmed.has_filename()) return false;
  const std::string last = trimmed.filename().string();
  if (!text::is_valid_utf8(last) || last.size() != name.size()) return false;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (ascii_lower(last[i]) != ascii_lower(name[i])) return false;
  }
  return true;
}

bool is_valid_account_data_dir(const fs::path& path) {
  if (!path.is_absolute()) return false;
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) {
    if (part == "..") return false;
    if (!part.empty()) parts.push_back(part);
  }
  // The six names and at least the home above them.
  if (parts.size() < kAccountDataComponents.size() + 1) return false;
  const std::size_t first = parts.size() - kAccountDataComponents.size();
  for (std::size_t i = 0; i < kAccountDataComponents.size(); ++i) {
    if (!file_name_eq_ignore_case(parts[first + i], kAccountDataComponents[i])) return false;
  }
  return true;
}

fs::path account_data_dir(const fs::path& profile) {
  fs::path data = profile;
  for (std::string_view part : kAccountDataComponents) data /= part;
  return data;
}

fs::path profile_of_account_data(const fs::path& data) {
  fs::path profile = data;
  for (std::size_t i = 0; i < kAccountDataComponents.size(); ++i) profile = profile.parent_path();
  return profile;
}

Result<InteractiveAccount, std::string> resolve_interactive_account() {
  const auto uid = session_user_id();
  if (!uid) return tl::unexpected(std::string("The system could not resolve the interactive session ID"));
  auto account = platform::find_account(*uid);
  if (!account) return tl::unexpected(std::string("The system could not resolve the interactive user"));
  const std::string user(text::trim_white_space(trim_nul(text::utf8_with_replacement(account->name))));
  if (user.empty()) return tl::unexpected(std::string("The system returned an empty interactive user name"));
  // The account's own entry names its home: a directory-service account is never listed, and
  // a home need not carry the account's name.
  const fs::path profile = account->home;
  if (!profile.is_absolute()) {
    return tl::unexpected(fmt::format("The home of interactive user {} is not an absolute path: {}", user,
                                      profile.string()));
  }
  const fs::path data = account_data_dir(profile);
  if (!is_valid_account_data_dir(data)) return tl::unexpected(std::string("Interactive account data path failed validation"));
  auto desktop = open_desktop_home(*account, profile);
  if (!desktop) return tl::unexpected(desktop.error());
  return InteractiveAccount{std::move(*desktop), data};
}

fs::path DesktopHome::inside(const fs::path& below) const {
  const fs::path rest = below.lexically_relative(home);
  if (rest == ".") return folder;
  // Not below the home (already on the folder, or elsewhere): as it is.
  if (rest.empty() || *rest.begin() == "..") return below;
  return folder / rest;
}

Result<DesktopHome, std::string> open_desktop_home(const platform::Account& account, const fs::path& home) {
  const std::string user = account.name.empty() ? "uid " + std::to_string(account.uid) : account.name;
  auto resolved = folder_behind(home);
  if (!resolved) return tl::unexpected(fmt::format("Refusing the home {} of {}: {}", home.string(), user, resolved.error()));
  const auto& [folder, owner] = *resolved;
  if (owner != account.uid) {
    return tl::unexpected(fmt::format("Refusing the home {} of {}: it is owned by uid {}, not by {}", home.string(),
                                      user, owner, user));
  }
  return DesktopHome{account, home, folder};
}

Result<DesktopHome, std::string> desktop_home_of_profile(const fs::path& profile) {
  auto resolved = folder_behind(profile);
  if (!resolved) return tl::unexpected(fmt::format("Refusing the home {}: {}", profile.string(), resolved.error()));
  const std::uint32_t owner = resolved->second;
  auto account = platform::find_account(owner);
  if (!account) {
    return tl::unexpected(fmt::format("Refusing the home {}: its owner uid {} has no account", profile.string(), owner));
  }
  if (!same_folder_name(account->home, profile)) {
    return tl::unexpected(fmt::format("Refusing the home {}: it is owned by uid {}, whose home is {}", profile.string(),
                                      owner, account->home.string()));
  }
  return open_desktop_home(*account, profile);
}

int run_below_home(const DesktopHome& home, std::function<int()> function) {
  auto ran = platform::run_as_account(home.account, platform::AccountCommand{{}, {}, std::move(function)});
  return ran ? 0 : ran.error().code;
}

fs::path desktop_folder(const fs::path& profile, std::string_view user_dirs, const fs::path& root) {
  std::size_t at = 0;
  while (at < user_dirs.size()) {
    std::size_t end = user_dirs.find('\n', at);
    if (end == std::string_view::npos) end = user_dirs.size();
    std::string_view line = user_dirs.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    if (line.find('"') != std::string_view::npos || line.find('\\') != std::string_view::npos) continue;
    if (line == "$HOME") return profile;
    if (line.starts_with("$HOME/")) {
      const fs::path rest(line.substr(6));
      bool parent_reference = false;
      for (const fs::path& part : rest) parent_reference = parent_reference || part == "..";
      if (!parent_reference) return profile / rest;
    } else if (line.starts_with("/")) {
      return root == "/" ? fs::path(line) : root / fs::path(line).relative_path();
    }
  }
  return profile / "Desktop";
}

fs::path account_desktop_folder(const DesktopHome& home, std::string* problem) {
  const auto root = platform::read_setup_root();
  const fs::path file = home.folder / ".config/user-dirs.dirs";
  auto text = platform::read_file_as_account(home.account, file, kUserDirsCap);
  if (!text && text.error().code != ENOENT && problem != nullptr) {
    *problem = fmt::format("Could not read {}: {}", file.string(), text.error().text());
  }
  return desktop_folder(home.folder, text ? std::string_view(*text) : std::string_view(),
                        root ? root->path : fs::path("/"));
}

}  // namespace kivo::installer
