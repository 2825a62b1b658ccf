/*
 * Records a finished installation in two machine-wide keys, the application key first and the
 * uninstall entry second. Each is written by one helper that opens the key, sets the values in
 * list order and logs it once all are set. An error ends the work at once and goes back to the
 * caller, with no rollback of what was already set.
 */
#include "installer/install_registry.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "installer/product.hpp"
#include "platform/install_registry_keys.hpp"
#include "platform/key_store.hpp"
#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

using platform::RegistryValue;
using Values = std::vector<std::pair<std::string_view, RegistryValue>>;

// Creates or opens the key and sets the values in order; the first failure stops.
Result<void, platform::OsError> write_key(std::string_view key_path, const Values& values, InstallLog& log) {
  // An existing key is reused, so installing again overwrites these values in place.
  auto key = platform::create_registry_key(platform::Hive::local_machine, key_path);
  if (!key) return tl::unexpected(key.error());
  for (const auto& [name, value] : values) {
    if (auto set = key->set(name, value); !set) return set;
  }
  // Reached only when every value was set, so the line in the log vouches for the whole key.
  log_info(log, fmt::format("Wrote HKLM\\{}", key_path));
  return {};
}

}  // namespace

Result<void, platform::OsError> write_install_registry(const std::filesystem::path& install_folder,
                                                       const std::filesystem::path& account_data_folder,
                                                       std::uint32_t estimated_kib, InstallLog& log) {
  const std::string folder = text::utf8_with_replacement(install_folder.string());
  const std::string data = text::utf8_with_replacement(account_data_folder.string());
  // If this key fails, the uninstall entry is not attempted.
  if (auto written = write_key(platform::kApplicationKey,
                               {{"InstallDir", folder + "/"}, {"AccountDataDir", data}}, log);
      !written) {
    return written;
  }
  // For /opt/kivo the uninstall command becomes "/opt/kivo/uninstall" --uninstall, with the quotes
  // around the path so that a space in it would not split the command.
  return write_key(platform::kUninstallKey,
                   {
                       {"DisplayName", std::string(kProductName)},
                       {"Publisher", std::string(kPublisher)},
                       {"DisplayVersion", std::string(kAppVersion)},
                       {"InstallLocation", folder},
                       {"UninstallString", "\"" + folder + "/" + std::string(kUninstallerName) + "\" --uninstall"},
                       {"DisplayIcon", folder + "/resources/icon.ico"},
                       {"NoModify", std::uint32_t{1}},
                       {"NoRepair", std::uint32_t{1}},
                       {"EstimatedSize", estimated_kib},
                   },
                   log);
}

}  // namespace kivo::installer
