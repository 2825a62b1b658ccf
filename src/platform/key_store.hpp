// The installer's registry: keys of two hives kept as folders under
// <root>/var/lib/kivo/registry (setup_root.hpp), HKLM/<key path> for the machine and
// HKCU/<invoking uid>/<key path> for the session user (accounts.hpp). A key path's components
// are separated by "\" and map one to one onto folders; an empty component, ".", "..", or one
// holding "/" or NUL is refused (EINVAL), so a key never lies outside its hive. A key's values
// are one JSON object in its values.json: text values (REG_SZ) as strings, 32-bit numbers
// (REG_DWORD) as numbers 0..4294967295. There is one view of each key.
//
// The store is root's: folders 0755, files 0644, so every account reads it and only root
// writes it. It lives outside the install folder on purpose: promotion renames that folder
// away, the uninstaller must read InstallDir before it trusts the folder, and the folder's
// user-writable persistent folders would let a user steer what a root uninstaller reads.
// A values.json that is a link, belongs to an account other than root or this process's,
// or is writable by group or others is not trusted (EBADMSG), like one that does not parse.
//
// Errors are the system's: a missing key or value ENOENT, a value of the other type EINVAL,
// an unreadable values.json EBADMSG; a set is one atomic replace of values.json, so a failing
// set leaves every earlier value as it was. Fault ops: stat (open), mkdir (create), open_read
// and read (reading values), create, write, fsync, rename and fsync_dir (set), remove
// (delete). One writer at a time (the installer); readers at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace kivo::platform {

enum class Hive { local_machine, current_user };

// "HKLM" or "HKCU"; parse_hive takes exactly those.
std::string_view hive_name(Hive hive);
std::optional<Hive> parse_hive(std::string_view name);

using RegistryValue = std::variant<std::string, std::uint32_t>;

class RegistryKey {
 public:
  explicit RegistryKey(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_; }

  Result<RegistryValue, OsError> read(std::string_view name) const;
  Result<std::string, OsError> read_string(std::string_view name) const;
  Result<std::uint32_t, OsError> read_dword(std::string_view name) const;

  // Sets one value (replacing one of either type), leaving the others as they are.
  Result<void, OsError> set(std::string_view name, const RegistryValue& value) const;

 private:
  std::filesystem::path folder_;
};

// The folder of a key (the key need not exist). EINVAL for a refused key path or an unusable
// KIVO_SETUP_ROOT.
Result<std::filesystem::path, OsError> registry_key_folder(Hive hive, std::string_view key_path);

// An existing key; ENOENT when it is not there.
Result<RegistryKey, OsError> open_registry_key(Hive hive, std::string_view key_path);

// The key, made with its missing parents when it is not there.
Result<RegistryKey, OsError> create_registry_key(Hive hive, std::string_view key_path);

// Removes the key with its values and every key below it; ENOENT when it is not there.
Result<void, OsError> delete_registry_tree(Hive hive, std::string_view key_path);

}  // namespace kivo::platform
