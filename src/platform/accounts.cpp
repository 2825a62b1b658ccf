/*
 * Looks up accounts and groups by number or name, either in the system's account database or,
 * under a test setup root, in that root's own /etc/passwd and /etc/group. find_account and
 * find_group_id read the setup root first and choose the source from it; a root that cannot be
 * read gives EINVAL. Both sources report an unknown account or group as ENOENT, so callers need
 * not know which one answered. parse_account_id is the shared strict number reader for the files
 * and the environment.
 */
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "platform/env.hpp"
#include "platform/setup_root.hpp"

namespace kivo::platform {
namespace {

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty line gives one empty field. The
// views point into `line`, whose text has to outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto colon = line.find(':');
    // Without a colon left, find returns npos and substr takes the whole rest as the last field.
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// The lines of a test root's account file; a missing file has none.
Result<std::vector<std::string>, OsError> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return tl::unexpected(last_os_error());
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Takes the first passwd line that has seven fields, the wanted uid and a readable gid, then
// collects further groups from the group file. Malformed lines are skipped, not reported.
Result<Account, OsError> account_from_files(const SetupRoot& root, std::uint32_t uid) {
  auto passwd = file_lines(under_root(root, "/etc/passwd"));
  if (!passwd) return tl::unexpected(passwd.error());
  std::optional<Account> found;
  for (const std::string& line : *passwd) {
    // name:password:uid:gid:gecos:home:shell
    const auto f = split_fields(line);
    // An unreadable uid gives an empty optional, which never equals a number, so that line is
    // skipped as well.
    if (f.size() != 7 || parse_account_id(f[2]) != uid) continue;
    const auto gid = parse_account_id(f[3]);
    if (!gid) continue;
    // A relative home stays relative, for the caller to refuse; it lies under no root.
    const std::filesystem::path home = f[5].starts_with('/') ? under_root(root, f[5]) : std::filesystem::path(f[5]);
    // The primary group opens the list, because passwd names it and the group file need not list
    // the user as its member.
    found = Account{uid, *gid, std::string(f[0]), home, std::string(f[6]), {*gid}};
    break;
  }
  if (!found) return tl::unexpected(OsError{ENOENT});
  auto group = file_lines(under_root(root, "/etc/group"));
  if (!group) return tl::unexpected(group.error());
  for (const std::string& line : *group) {
    // name:password:gid:member,member
    const auto f = split_fields(line);
    if (f.size() != 4) continue;
    const auto gid = parse_account_id(f[2]);
    // The primary group is already in the list; skipping it here keeps it from appearing twice.
    if (!gid || *gid == found->gid) continue;
    std::string_view members = f[3];
    while (!members.empty()) {
      const auto comma = members.find(',');
      // Whole names are compared, so "ann" does not match a member "anna". At the last member
      // comma is npos and substr takes the rest.
      if (members.substr(0, comma) == found->name) {
        found->groups.push_back(*gid);
        // One match settles this line, so a name listed twice adds the group once.
        break;
      }
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
  }
  return *found;
}

Result<Account, OsError> account_from_system(std::uint32_t uid) {
  // The strings in pw point into this buffer, so it has to live until they are copied into the
  // Account. It doubles for as long as getpwuid_r answers ERANGE.
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* result = nullptr;
  int e;
  while ((e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result)) == ERANGE) buf.resize(buf.size() * 2);
  // getpwuid_r returns its error number directly. Zero with a null result is no error but simply
  // no such account.
  if (e != 0) return tl::unexpected(OsError{e});
  if (result == nullptr) return tl::unexpected(OsError{ENOENT});
  // The group list starts empty because getgrouplist includes the primary group it is given.
  Account account{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, pw.pw_shell, {}};
  // getgrouplist here, in the parent, so that a child switching to the account only has to
  // call setgroups: the account database must not be read between fork and exec.
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    // On failure count holds the number of groups needed; 32 more leave room for growth. count is
    // then set to the new capacity, which the next call reads as its limit.
    groups.resize(static_cast<size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  for (int i = 0; i < count; ++i) account.groups.push_back(groups[static_cast<size_t>(i)]);
  return account;
}

}  // namespace

// Accepts plain decimal digits only: no sign, no spaces, no empty text. Leading zeros pass within
// the ten characters, so "0000001000" is 1000.
std::optional<std::uint32_t> parse_account_id(std::string_view text) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; "4294967296" gets
  // through the loop and is refused by the range check after it.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// PKEXEC_UID is tried before SUDO_UID, and a value that is not a valid id is passed over like an
// absent one. With neither usable, the process's real user id is the answer.
std::uint32_t invoking_user_id() {
  for (std::string_view name : {"PKEXEC_UID", "SUDO_UID"}) {
    const EnvVar var = read_env(name);
    if (!var.present) continue;
    if (auto id = parse_account_id(var.value)) return *id;
  }
  return static_cast<std::uint32_t>(::getuid());
}

Result<Account, OsError> find_account(std::uint32_t uid) {
  auto root = read_setup_root();
  if (!root) return tl::unexpected(OsError{EINVAL});
  return root->is_test ? account_from_files(*root, uid) : account_from_system(uid);
}

}  // namespace kivo::platform

namespace kivo::platform {

Result<std::uint32_t, OsError> find_group_id(std::string_view name) {
  auto root = read_setup_root();
  if (!root) return tl::unexpected(OsError{EINVAL});
  if (root->is_test) {
    auto group = file_lines(under_root(*root, "/etc/group"));
    if (!group) return tl::unexpected(group.error());
    for (const std::string& line : *group) {
      const auto f = split_fields(line);
      // A line with the right name but an unreadable gid does not end the search; a later line may
      // still match.
      if (f.size() != 4 || f[0] != name) continue;
      if (const auto gid = parse_account_id(f[2])) return *gid;
    }
    return tl::unexpected(OsError{ENOENT});
  }
  std::vector<char> buf(16384);
  // getgrnam_r needs a terminated string, which a string_view does not promise.
  const std::string text(name);
  group gr {};
  group* result = nullptr;
  int e;
  while ((e = ::getgrnam_r(text.c_str(), &gr, buf.data(), buf.size(), &result)) == ERANGE) buf.resize(buf.size() * 2);
  if (e != 0) return tl::unexpected(OsError{e});
  if (result == nullptr) return tl::unexpected(OsError{ENOENT});
  // Only the number is taken from gr, so nothing returned refers to the buffer.
  return static_cast<std::uint32_t>(gr.gr_gid);
}

}  // namespace kivo::platform
