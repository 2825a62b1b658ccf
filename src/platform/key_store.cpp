/*
 * Maps a hive and a key path onto a folder, and keeps that key's values in one JSON file inside
 * it. The open, create and delete calls all get their folder from registry_key_folder, which is
 * where key paths are checked. A RegistryKey holds only the folder, no open file or cached values,
 * so each read and each set loads the values file again.
 */
#include "platform/key_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/accounts.hpp"
#include "platform/fault.hpp"
#include "platform/mode_files.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryRoot = "/var/lib/kivo/registry";
constexpr std::string_view kValuesFile = "values.json";
constexpr std::uint32_t kFolderMode = 0755;
constexpr std::uint32_t kFileMode = 0644;

tl::unexpected<OsError> os_fail(int code) { return tl::unexpected(OsError{code}); }

// Decides whether one part of a key path may become a folder name. A "/" must be refused because
// appending an absolute path to a filesystem path replaces what came before it.
bool valid_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\0') == std::string_view::npos;
}

// The key's values; a key without a values file has none.
Result<json::Object, OsError> read_values(const fs::path& folder) {
  const fs::path file = folder / kValuesFile;
  struct stat st {};
  // lstat reports a link as a link, so the regular-file test below refuses it instead of checking
  // the link's target.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return json::Object{};
    return tl::unexpected(last_os_error());
  }
  // The mask 022 picks the write bits of group and others: 0644 & 022 is 0 and passes, 0664 & 022
  // is 020 and is refused.
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != effective_user_id()) || (st.st_mode & 022) != 0) {
    return os_fail(EBADMSG);
  }
  auto bytes = read_whole_file(file);
  if (!bytes) return tl::unexpected(bytes.error());
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return os_fail(EBADMSG);
  return std::move(*parsed->as_object());
}

// The JSON type picks the variant's alternative: a string becomes text, a whole number up to
// 4294967295 becomes 32-bit. 4294967296 or a nested object fails with EBADMSG, while an absent
// name fails with ENOENT.
Result<RegistryValue, OsError> value_of(const json::Object& values, std::string_view name) {
  const json::Value* value = values.find(name);
  if (value == nullptr) return os_fail(ENOENT);
  if (const std::string* text = value->as_string()) return RegistryValue(*text);
  if (auto number = value->as_u64(); number && *number <= 0xFFFFFFFFu) {
    return RegistryValue(static_cast<std::uint32_t>(*number));
  }
  return os_fail(EBADMSG);
}

}  // namespace

std::string_view hive_name(Hive hive) { return hive == Hive::local_machine ? "HKLM" : "HKCU"; }

std::optional<Hive> parse_hive(std::string_view name) {
  if (name == "HKLM") return Hive::local_machine;
  if (name == "HKCU") return Hive::current_user;
  return std::nullopt;
}

Result<fs::path, OsError> registry_key_folder(Hive hive, std::string_view key_path) {
  auto base = system_path(kRegistryRoot);
  if (!base) return tl::unexpected(base.error());
  fs::path folder = *base / std::string(hive_name(hive));
  // Each user's keys sit one level deeper, under the user id: for uid 1000 the key "A\B" ends in
  // HKCU/1000/A/B, while the machine hive gives HKLM/A/B.
  if (hive == Hive::current_user) folder /= std::to_string(invoking_user_id());
  // Takes one part per round. For "A\B" the first cut is at 1, giving "A" and leaving "B"; the
  // second finds no separator, so "B" is the whole rest and the folder is returned. An empty path,
  // or one ending in "\", yields an empty part and EINVAL.
  for (;;) {
    const auto cut = key_path.find('\\');
    const std::string_view part = key_path.substr(0, cut);
    if (!valid_component(part)) return os_fail(EINVAL);
    folder /= std::string(part);
    if (cut == std::string_view::npos) return folder;
    key_path.remove_prefix(cut + 1);
  }
}

Result<RegistryKey, OsError> open_registry_key(Hive hive, std::string_view key_path) {
  auto folder = registry_key_folder(hive, key_path);
  if (!folder) return tl::unexpected(folder.error());
  if (int e = injected_fault(Op::stat, *folder)) return os_fail(e);
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0) return tl::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  return RegistryKey(*folder);
}

Result<RegistryKey, OsError> create_registry_key(Hive hive, std::string_view key_path) {
  auto folder = registry_key_folder(hive, key_path);
  if (!folder) return tl::unexpected(folder.error());
  if (auto made = make_directories_with_mode(*folder, kFolderMode); !made) return tl::unexpected(made.error());
  return RegistryKey(*folder);
}

Result<void, OsError> delete_registry_tree(Hive hive, std::string_view key_path) {
  auto folder = registry_key_folder(hive, key_path);
  if (!folder) return tl::unexpected(folder.error());
  if (int e = injected_fault(Op::remove, *folder)) return os_fail(e);
  struct stat st {};
  // Needed for the ENOENT answer, since remove_all treats a missing path as success.
  if (::lstat(folder->c_str(), &st) != 0) return tl::unexpected(last_os_error());
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

Result<RegistryValue, OsError> RegistryKey::read(std::string_view name) const {
  auto values = read_values(folder_);
  if (!values) return tl::unexpected(values.error());
  return value_of(*values, name);
}

Result<std::string, OsError> RegistryKey::read_string(std::string_view name) const {
  auto value = read(name);
  if (!value) return tl::unexpected(value.error());
  // A value of the other type is EINVAL, kept apart from ENOENT for a missing value and EBADMSG
  // for a damaged one.
  if (const std::string* text = std::get_if<std::string>(&*value)) return *text;
  return os_fail(EINVAL);
}

Result<std::uint32_t, OsError> RegistryKey::read_dword(std::string_view name) const {
  auto value = read(name);
  if (!value) return tl::unexpected(value.error());
  if (const std::uint32_t* number = std::get_if<std::uint32_t>(&*value)) return *number;
  return os_fail(EINVAL);
}

// Loads all values, changes one and writes the whole object back, so overlapping calls on one key
// could lose a value. When the existing file is refused or does not parse, the call stops here and
// does not overwrite it.
Result<void, OsError> RegistryKey::set(std::string_view name, const RegistryValue& value) const {
  auto values = read_values(folder_);
  if (!values) return tl::unexpected(values.error());
  std::visit([&](const auto& v) { values->set(std::string(name), json::Value(v)); }, value);
  std::string text = json::write_pretty(json::Value(std::move(*values)));
  text += '\n';
  // The temporary file is in the key's own folder because a rename cannot cross file systems; the
  // process id keeps names of different processes apart.
  const fs::path temp = folder_ / ("." + std::string(kValuesFile) + "." + std::to_string(::getpid()) + ".tmp");
  if (auto written = replace_file_with_mode(temp, folder_ / kValuesFile, text, kFileMode); !written) {
    return tl::unexpected(written.error().error);
  }
  return {};
}

}  // namespace kivo::platform
