#include "installer/account_data.hpp"

#include <fmt/format.h>

#include <optional>

#include "platform/env.hpp"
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
  return InteractiveAccount{std::move(*account), profile, data};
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

fs::path account_desktop_folder(const fs::path& profile) {
  const auto root = platform::read_setup_root();
  auto text = platform::read_whole_file(profile / ".config/user-dirs.dirs");
  return desktop_folder(profile, text ? std::string_view(*text) : std::string_view(),
                        root ? root->path : fs::path("/"));
}

}  // namespace kivo::installer
