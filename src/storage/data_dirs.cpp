/*
 * Works out folder and file paths from the environment and the running program's location. The
 * data and model folders try an override first, then a per-user base, then the installation
 * folder; thread and record paths are built on the data folder once their names have passed a
 * shared check. Since the environment is read anew at each call, a change to it moves later
 * results.
 */
#include "storage/data_dirs.hpp"

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "text/unicode_text.hpp"

namespace kivo::storage {
namespace {

constexpr const char* kFixedInstallDir = "/opt/kivo";

// The per-user base folder, in the order of the Linux mapping above.
std::optional<fs::path> per_user_base() {
  if (auto local = platform::read_env("LOCALAPPDATA"); local.present) return fs::path(local.value);
  if (auto xdg = platform::read_env("XDG_DATA_HOME"); xdg.present && !xdg.value.empty()) {
    fs::path base(xdg.value);
    // A relative value is passed over: XDG_DATA_HOME=share falls through to HOME.
    if (base.is_absolute()) return base;
  }
  if (auto home = platform::read_env("HOME"); home.present && !home.value.empty()) {
    return fs::path(home.value) / ".local" / "share";
  }
  return std::nullopt;
}

// An override counts only when present, valid UTF-8 and not empty; it is used as given.
std::optional<fs::path> override_dir(std::string_view name) {
  auto text = platform::env_text(name);
  if (!text || text->empty()) return std::nullopt;
  return fs::path(*text);
}

Status check_name_part(std::string_view what, std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name);
  // Read as unsigned char: the bytes from 0x80 up in UTF-8 names would be negative as signed char
  // and count as below 0x20.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20) bad = true;
  }
  if (bad) return fail(fmt::format("invalid {}: {:?}", what, name));
  return {};
}

}  // namespace

fs::path data_dir() {
  if (auto dir = override_dir("KIVO_DATA_DIR")) return *dir;
  if (auto base = per_user_base()) return *base / "Velmora Labs" / "KIVO" / "Fieldkit" / "data";
  return install_dir() / "patients";
}

fs::path models_dir() {
  if (auto dir = override_dir("KIVO_MODELS_DIR")) return *dir;
  if (auto base = per_user_base()) return *base / "Velmora Labs" / "KIVO" / "models";
  return install_dir() / "models";
}

fs::path install_dir() {
  auto exe = platform::current_exe_path();
  // A root path is its own parent, so the last test keeps it from being taken for the program's
  // folder.
  if (exe && exe->has_parent_path() && exe->parent_path() != *exe) return exe->parent_path();
  return kFixedInstallDir;
}

std::optional<fs::path> legacy_account_dir() {
  auto base = per_user_base();
  if (!base) return std::nullopt;
  return *base / "KIVO" / "patients";
}

void ensure_data_dirs() {
  const fs::path data = data_dir();
  for (const fs::path& dir : {data, data / "attachments", data / "avatars", data / "threads"}) {
    (void)platform::make_directories(dir);
  }
}

Result<fs::path> thread_file_path(std::string_view a, std::string_view b) {
  if (auto ok = check_name_part("thread participant name", a); !ok) return tl::unexpected(ok.error());
  if (auto ok = check_name_part("thread participant name", b); !ok) return tl::unexpected(ok.error());
  // string_view compares as unsigned bytes, a prefix first: the order the file name needs.
  std::string_view first = a;
  std::string_view second = b;
  // ("bob", "alice") and ("alice", "bob") both give alice--bob.json.
  if (b < a) std::swap(first, second);
  return data_dir() / "threads" / fmt::format("{}--{}.json", first, second);
}

Result<fs::path> secure_file_path(std::string_view id) {
  if (auto ok = check_name_part("record identifier", id); !ok) return tl::unexpected(ok.error());
  return data_dir() / fmt::format("{}.json", id);
}

Status remove_path_if_exists(const fs::path& path) {
  if (!platform::file_status(path)) return {};
  if (auto removed = platform::remove_path(path); !removed) return fail(removed.error().text());
  return {};
}

// Compares the text of the components only: "." and ".." are not resolved and links are not
// followed, so /a/./b differs from /a/b.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // A trailing separator shows up as an empty last component, so /a/b/ matches /a/b only if empty
  // ones are skipped.
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Equal only when both run out together; /a against /a/b ends here as false.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace kivo::storage
