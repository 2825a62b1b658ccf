#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "installer/account_data.hpp"
#include "installer/flows.hpp"
#include "installer/product.hpp"
#include "installer/release_steps.hpp"
#include "installer/setup_state.hpp"
#include "platform/setup/deferred_removal.hpp"
#include "platform/setup/install_files.hpp"
#include "platform/install_registry_keys.hpp"
#include "platform/key_store.hpp"
#include "platform/setup/message_box.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/run_as.hpp"
#include "platform/setup_root.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;

void fail(InstallLog& log, std::string_view line, std::string_view box) {
  log_error(log, line);
  mark_setup_failed();
  (void)show_message(box, kUninstallTitle, platform::kMessageError);
}

// The registered folder must be the fixed one, or it with a single "/" after it (as the
// installer registers it), byte for byte: paths here are case-sensitive and "\" is a name's
// character, so no other spelling names the same folder.
bool is_expected_install_dir(std::string_view registered, std::string_view fixed) {
  if (!registered.starts_with(fixed)) return false;
  const std::string_view rest = registered.substr(fixed.size());
  return rest.empty() || rest == "/";
}

// Removes `path` below the home as the home's account; ENOENT when it is not there.
int remove_as_owner(const DesktopHome& home, const fs::path& below) {
  const fs::path path = home.inside(below);
  return run_below_home(home, [path]() -> int {
    auto present = platform::entry_present(path);
    if (!present) return present.error().code;
    if (!*present) return ENOENT;
    auto removed = platform::remove_tree(path);
    return removed ? 0 : removed.error().code;
  });
}

void delete_key(InstallLog& log, platform::Hive hive, std::string_view key) {
  const std::string name = fmt::format("{}\\{}", platform::hive_name(hive), key);
  if (auto deleted = platform::delete_registry_tree(hive, key); deleted) {
    log_info(log, fmt::format("Deleted {}", name));
  } else {
    log_warn(log, fmt::format("Failed to delete {}: {}", name, deleted.error().text()));
  }
}

}  // namespace

void run_uninstall() {
  InstallLog log = open_install_log();
  log_info(log, "===== KIVO Uninstaller started =====");
  log_info(log, fmt::format("Version: {}", kAppVersion));
  log_setup_root(log);

  if (!silent_mode() &&
      show_message("Are you sure you want to uninstall KIVO?\n\nThis permanently removes the application, downloaded "
                   "models, and encrypted patient records stored on this device.",
                   kUninstallTitle, platform::kMessageQuestion) != platform::kButtonYes) {
    log_info(log, "User cancelled uninstall.");
    return;
  }
  log_info(log, "Starting uninstallation process...");

  auto key = platform::open_registry_key(platform::Hive::local_machine, platform::kApplicationKey);
  if (!key) {
    fail(log, fmt::format("HKLM\\{} not found: {}", platform::kApplicationKey, key.error().text()),
         "KIVO does not appear to be installed (registry key not found).");
    return;
  }
  auto registered = key->read_string("InstallDir");
  if (!registered) {
    fail(log, fmt::format("InstallDir value missing: {}", registered.error().text()),
         fmt::format("Failed to read install location from registry:\n{}", registered.error().text()));
    return;
  }
  log_info(log, fmt::format("Install dir: {}", *registered));
  auto install = platform::system_path(kInstallFolder);
  if (!install || !is_expected_install_dir(*registered, install->string())) {
    fail(log, fmt::format("Refusing uninstall from unexpected registry path: {}", *registered),
         "The registered KIVO install path is invalid. No application data was removed.");
    return;
  }

  stop_running_programs(*install, log);

  auto data_reason = [&]() -> Result<fs::path, std::string> {
    auto reopened = platform::open_registry_key(platform::Hive::local_machine, platform::kApplicationKey);
    if (!reopened) return tl::unexpected("Could not open KIVO registry metadata: " + reopened.error().text());
    auto value = reopened->read_string("AccountDataDir");
    if (!value) return tl::unexpected("KIVO account data metadata is missing: " + value.error().text());
    if (!is_valid_account_data_dir(*value)) return tl::unexpected("Registered account data path failed validation: " + *value);
    return fs::path(*value);
  }();
  if (!data_reason) {
    fail(log, "Could not resolve registered account data: " + data_reason.error(),
         "KIVO could not verify the desktop user's account-scoped data directory. Nothing was uninstalled.");
    return;
  }
  const fs::path data = *data_reason;
  const fs::path profile = profile_of_account_data(data);
  auto home = desktop_home_of_profile(profile);
  if (!home) {
    fail(log, "Refusing to remove account data: " + home.error(),
         "KIVO will not remove data below a home folder that the desktop account does not own. Nothing was "
         "uninstalled.");
    return;
  }

  // kivo-triage's folders by its own rules: below its data home, which is XDG_DATA_HOME of the
  // user's session when that is absolute, else ~/.local/share, where the registered data
  // folder lies. Both are removed when they differ.
  const fs::path registered_base = data.parent_path().parent_path().parent_path().parent_path();
  std::vector<fs::path> bases = {registered_base};
  if (const platform::EnvVar xdg = platform::session_variable("XDG_DATA_HOME");
      xdg.present && fs::path(xdg.value).is_absolute() && fs::path(xdg.value).lexically_normal() != registered_base) {
    bases.emplace_back(xdg.value);
  }

  // Everything below the home is removed as the home's account, so a link planted there can
  // only lead to what that account could remove itself.
  for (const fs::path& records : {data, bases.back() / "Velmora Labs/KIVO/Fieldkit/data"}) {
    const int e = remove_as_owner(*home, records);
    if (e == ENOENT) {
      log_info(log, fmt::format("Account-scoped patient data not found: {}", records.string()));
    } else if (e != 0) {
      fail(log, fmt::format("Failed to remove account-scoped patient data ({}): {}", records.string(),
                            platform::OsError{e}.text()),
           "KIVO could not remove its encrypted patient records. Nothing else was uninstalled; close any process "
           "using KIVO data and retry.");
      return;
    } else {
      log_info(log, fmt::format("Removed account-scoped patient data: {}", records.string()));
    }
    if (bases.size() == 1) break;
  }

  const fs::path shortcut = account_desktop_folder(*home) / kShortcutFileName;
  if (int e = remove_as_owner(*home, shortcut); e == 0) {
    log_info(log, fmt::format("Removed desktop shortcut: {}", shortcut.string()));
  } else {
    log_warn(log, fmt::format("Failed to remove desktop shortcut ({}): {}", shortcut.string(), platform::OsError{e}.text()));
  }

  if (auto menu = platform::system_path(kStartMenuFolder)) {
    auto present = platform::entry_present(*menu);
    if (present && *present) {
      if (auto removed = platform::remove_tree(*menu); removed) {
        log_info(log, fmt::format("Removed start menu folder: {}", menu->string()));
      } else {
        log_warn(log, fmt::format("Failed to remove start menu folder ({}): {}", menu->string(), removed.error().text()));
      }
    }
  }

  // The models the packs downloaded, and the desktop window's web engine, which keeps its
  // profile and logs in the data home and its cache in the cache home, each under the
  // application's identifier.
  auto remove_folder = [&](std::string_view what, std::string_view what_lower, const fs::path& folder) {
    const int e = remove_as_owner(*home, folder);
    if (e == 0) {
      log_info(log, fmt::format("Removed {}: {}", what_lower, folder.string()));
    } else if (e == ENOENT) {
      log_info(log, fmt::format("{} not found: {}", what, folder.string()));
    } else {
      log_warn(log, fmt::format("Failed to remove {} ({}): {}", what_lower, folder.string(), platform::OsError{e}.text()));
    }
  };
  for (const fs::path& base : bases) remove_folder("Downloaded models", "downloaded models", base / "Velmora Labs/KIVO/models");
  for (const fs::path& base : bases) remove_folder("Webview data", "webview data", base / kDesktopAppId);
  remove_folder("Webview data", "webview data", profile / ".cache" / kDesktopAppId);

  delete_key(log, platform::Hive::local_machine, platform::kApplicationKey);
  delete_key(log, platform::Hive::local_machine, platform::kUninstallKey);
  delete_key(log, platform::Hive::current_user, platform::kApplicationKey);

  // The fixed folder, never the registered text; removed once this process has ended, since
  // this program's own file lies inside it.
  if (auto scheduled = platform::remove_folder_after_exit(*install); !scheduled) {
    fail(log, fmt::format("Failed to schedule install dir deletion: {}", scheduled.error().text()),
         "KIVO could not remove its installation directory. Application data may remain.");
    return;
  }
  log_info(log, fmt::format("Scheduled deletion of {}", *registered));
  (void)show_message("KIVO removal has been scheduled and will finish now.", kUninstallTitle,
                     platform::kMessageInformation);
  log_info(log, "===== KIVO Uninstaller finished =====");
}

}  // namespace kivo::installer
