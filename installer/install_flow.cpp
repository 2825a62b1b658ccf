/*
 * Installs the release built into the executable in one straight run: it is unpacked and checked
 * in a staging folder named after the process, promoted to the install folder, then given
 * shortcuts and registered. A failed step reports itself and returns. Before staging exists only
 * the error is reported; from then until promotion the staging tree is also removed; after
 * promotion the release stays in place. From there trouble with folders, log or shortcuts is a
 * warning, while a failed registration still fails the run. The steps share the log and the
 * failure flag, which becomes the exit code.
 */
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "installer/account_data.hpp"
#include "installer/desktop_runtime.hpp"
#include "installer/embedded_release.hpp"
#include "installer/flows.hpp"
#include "installer/install_registry.hpp"
#include "installer/product.hpp"
#include "installer/release_archive.hpp"
#include "installer/release_steps.hpp"
#include "installer/release_version.hpp"
#include "installer/setup_state.hpp"
#include "installer/staged_release.hpp"
#include "platform/setup/install_files.hpp"
#include "platform/key_store.hpp"
#include "platform/install_registry_keys.hpp"
#include "platform/setup/message_box.hpp"
#include "platform/mode_files.hpp"
#include "platform/process_info.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/run_as.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"
#include "platform/steady_clock.hpp"

namespace kivo::installer {
namespace {

namespace fs = std::filesystem;

// Whole milliseconds on the steady clock, so setting the system time during a run does not distort
// them; a fraction is dropped.
long long elapsed_ms(platform::SteadyTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::steady_now() - since).count();
}

// One fatal stop: the ERROR line, the failure flag, then the box.
void fail(InstallLog& log, std::string_view line, std::string_view box) {
  // The line and the flag come first, so the record and the exit code are settled whatever happens
  // while the box is shown.
  log_error(log, line);
  mark_setup_failed();
  (void)show_message(box, kSetupTitle, platform::kMessageError);
}

// A value of an os-release line: the text after "<key>=", unquoted.
std::string os_release_value(std::string_view text, std::string_view key) {
  // Goes line by line and returns the first match. For VERSION_ID="24.04" the prefix and "=" are
  // cut off, then the quotes, which leaves 24.04.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a newline this lands past the end and stops the loop.
    at = end + 1;
    // The "=" must follow the key at once, so looking for VERSION does not stop at VERSION_ID. The
    // size test comes first because it guards the index.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    line.remove_prefix(key.size() + 1);
    // At least two characters are needed, or a lone quote would count as both its opening and
    // closing mark.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so \" gives a plain
      // quote; one at the very end has nothing to escape and is kept.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    return value;
  }
  // An absent key gives an empty string, which leaves its place in the log line blank.
  return {};
}

// Only for the log: neither an unreadable os-release file nor an unknown kernel release stops the
// install.
void log_os_facts(InstallLog& log) {
  auto path = platform::system_path("/etc/os-release");
  auto text = path ? platform::read_whole_file(*path) : tl::unexpected(path.error());
  if (!text) {
    log_warn(log, fmt::format("Failed to read OS version key: {}", text.error().text()));
    log_info(log, "OS: Unknown");
    return;
  }
  auto kernel = platform::kernel_release();
  log_info(log, fmt::format("OS: {} (DisplayVersion: {}, Build: {})", os_release_value(*text, "PRETTY_NAME"),
                            os_release_value(*text, "VERSION_ID"), kernel ? *kernel : std::string()));
}

// True when a registered newer release refuses this one (already reported).
bool refuse_downgrade(InstallLog& log) {
  auto key = platform::open_registry_key(platform::Hive::local_machine, platform::kUninstallKey);
  // No readable entry means nothing to compare with, as on a first install, so the flow goes on.
  if (!key) return false;
  auto registered = key->read_string("DisplayVersion");
  if (!registered) return false;
  log_info(log, fmt::format("Registered installed version: {}", *registered));
  const auto old_version = parse_release_version(*registered);
  const auto this_version = parse_release_version(kAppVersion);
  // Versions that cannot be put in order do not block the install.
  if (!old_version || !this_version) return false;
  // Only a strictly newer registered version refuses; an equal one passes, so the same release can
  // be installed again.
  if (compare_release_versions(*old_version, *this_version) != VersionOrder::greater) return false;
  fail(log, fmt::format("Refusing downgrade from {} to {}", *registered, kAppVersion),
       fmt::format("A newer KIVO release ({}) is already installed. Setup {} will not replace it.", *registered,
                   kAppVersion));
  return true;
}

// True when something is at either lifecycle path, the staging path looked at first; a path
// that cannot be looked at counts as taken.
bool lifecycle_path_taken(const fs::path& staging, const fs::path& rollback) {
  for (const fs::path* path : {&staging, &rollback}) {
    auto present = platform::entry_present(*path);
    if (!present || *present) return true;
  }
  return false;
}

// Every failure here is just a WARN line: the release is already installed and registered, and the
// run still ends as a success.
void launch_desktop_program(const fs::path& program, const platform::Account& account,
                            platform::SteadyTime started, InstallLog& log) {
  // The installer runs as root; the desktop program is the desktop user's and never gets
  // the installer's rights.
  if (account.uid == 0) {
    log_warn(log, fmt::format("Failed to launch {}: refusing to start the desktop program as root", program.string()));
    return;
  }
  auto pid = platform::start_as_account(account, platform::AccountCommand{program, {}, {}});
  if (!pid) {
    log_warn(log, fmt::format("Failed to launch {}: {}", program.string(), pid.error().text()));
    return;
  }
  log_info(log, fmt::format("Launched {} pid={} elapsed_ms={}", program.string(), *pid, elapsed_ms(started)));
}

}  // namespace

void log_setup_root(InstallLog& log) {
  auto root = platform::read_setup_root();
  if (root && root->is_test) log_info(log, fmt::format("Install root: {}", root->path.string()));
}

void run_install() {
  // Taken before anything else, so the closing and launch lines measure the whole run.
  const platform::SteadyTime started = platform::steady_now();
  InstallLog log = open_install_log();
  log_info(log, "===== KIVO Installer started =====");
  log_info(log, fmt::format("Version: {}", kAppVersion));
  log_setup_root(log);

  auto own = platform::current_exe_path();
  if (!own) {
    fail(log, fmt::format("current_exe failed: {}", own.error().text()),
         fmt::format("Failed to determine installer location:\n{}", own.error().text()));
    return;
  }
  log_info(log, fmt::format("Exe path: {}", own->string()));
  log_os_facts(log);
  const std::string_view archive = embedded_release_archive();
  log_info(log, fmt::format("Archive size: {} bytes (embedded)", archive.size()));

  auto install_path = platform::system_path(kInstallFolder);
  // Both names carry the process id and sit beside the install folder: process 4321 uses
  // /opt/.KIVO.installing-4321 and /opt/.KIVO.rollback-4321.
  auto staging_path = platform::system_path(fmt::format("/opt/.KIVO.installing-{}", platform::current_process_id()));
  auto rollback_path = platform::system_path(fmt::format("/opt/.KIVO.rollback-{}", platform::current_process_id()));
  if (!install_path || !staging_path || !rollback_path) {
    const std::string error = install_path.error().text();
    fail(log, fmt::format("Failed to create staging dir: {}", error),
         fmt::format("Failed to create staging directory:\n{}", error));
    return;
  }
  const fs::path install = *install_path;
  const fs::path staging = *staging_path;
  const fs::path rollback = *rollback_path;
  log_info(log, fmt::format("Install directory: {}", install.string()));

  // Resolved before staging is made, so a failure has nothing to clean up. The same account later
  // supplies the registered data folder, the shortcuts' desktop and the user the program is
  // launched as.
  auto account = resolve_interactive_account();
  if (!account) {
    fail(log, fmt::format("Interactive account resolution failed: {}", account.error()),
         fmt::format("Setup could not identify the desktop user's data directory:\n{}", account.error()));
    return;
  }
  log_info(log, fmt::format("Interactive account data directory: {}", account->data.string()));

  // The refusal has already been logged, flagged and shown, so returning is enough.
  if (refuse_downgrade(log)) return;

  // Process ids are reused, so an earlier run can have left these names behind. This stops with
  // fail() and not by removing staging, because that tree would not be this run's own.
  if (lifecycle_path_taken(staging, rollback)) {
    fail(log, "Unique installer lifecycle directory already exists.",
         "A previous setup operation with this process identity was not cleanly resolved.");
    return;
  }
  if (auto made = platform::make_directories_with_mode(staging, 0755); !made) {
    fail(log, fmt::format("Failed to create staging dir: {}", made.error().text()),
         fmt::format("Failed to create staging directory:\n{}", made.error().text()));
    return;
  }
  // From here to the promotion a failure leaves nothing in staging behind it.
  auto fail_staged = [&](std::string_view line, std::string_view box) {
    // Staging is removed before the box opens, so the tree does not stay on disk while the message
    // waits for an answer.
    log_error(log, line);
    (void)platform::remove_tree(staging);
    mark_setup_failed();
    (void)show_message(box, kSetupTitle, platform::kMessageError);
  };

  const platform::SteadyTime extraction_started = platform::steady_now();
  // On success this holds the total of the entries' declared sizes, which goes into the registered
  // size below.
  auto expanded = extract_release_archive(archive, staging, log);
  if (!expanded) {
    fail_staged(fmt::format("Extraction failed: {}", expanded.error()),
                fmt::format("Failed to extract archive:\n{}", expanded.error()));
    return;
  }
  log_info(log, fmt::format("Extraction elapsed: {} ms", elapsed_ms(extraction_started)));

  // Comes before the uninstaller is staged, so that copy is not part of what is validated.
  if (auto valid = validate_staged_release(staging); !valid) {
    fail_staged(fmt::format("Staged release validation failed: {}", valid.error().text),
                fmt::format("Release validation failed:\n{}", valid.error().text));
    return;
  }
  auto runtime = ensure_desktop_runtime(staging, log);
  if (!runtime) {
    fail_staged(fmt::format("Runtime prerequisite check failed: {}", runtime.error().text),
                fmt::format("Required offline runtime setup failed:\n{}", runtime.error().text));
    return;
  }
  // The file this process runs, not what its path holds now: that may have been replaced.
  auto uninstaller = stage_uninstaller(platform::kRunningProgramFile, staging, log);
  if (!uninstaller) {
    fail_staged(fmt::format("Failed to stage uninstaller: {}", uninstaller.error().text()),
                fmt::format("Failed to stage uninstaller:\n{}", uninstaller.error().text()));
    return;
  }
  // The uninstaller is not in the archive total, so its size is measured on the staged copy and
  // added separately.
  auto uninstaller_status = platform::path_status(*uninstaller);
  if (!uninstaller_status) {
    fail_staged(fmt::format("Failed to measure staged uninstaller: {}", uninstaller_status.error().text()),
                fmt::format("Failed to measure staged uninstaller:\n{}", uninstaller_status.error().text()));
    return;
  }
  // The registered size is a 32-bit count of KiB. It is worked out before promotion so that a
  // release too large to register is never put in place.
  const auto kib = estimated_size_kib(*expanded, *runtime, uninstaller_status->size);
  if (!kib) {
    fail_staged("Installed size exceeds the registry representation.", "Installed size is too large to register safely.");
    return;
  }

  // Running programs are stopped only once everything that can be checked in staging has passed;
  // an earlier failure leaves the user's session undisturbed.
  stop_running_programs(install, log);
  // The last step that may use fail_staged: after a successful promotion the files belong to the
  // install folder.
  if (auto promoted = promote_staged_release(staging, install, rollback, log); !promoted) {
    fail_staged(fmt::format("Release promotion failed: {}", promoted.error().text),
                fmt::format("Failed to activate the release:\n{}", promoted.error().text));
    return;
  }
  // The release is in place: whatever the steps up to its registration meet (a file of the
  // user's, memory), it is registered, so the uninstaller can always find and remove it.
  try {
    // An exception in one of these steps skips the rest of the block, but registration below is
    // still reached.
    ensure_persistent_dirs(install, log);
    // Until here the run's lines are only in the temporary log, which the next run empties. A run
    // that failed earlier therefore leaves nothing in the lifecycle log.
    attach_durable_log(log);
    log_info(log, fmt::format("Durable lifecycle log: {}", log.path.string()));
    create_shortcuts(install, account->desktop, log);
  } catch (const std::exception& error) {
    log_warn(log, fmt::format("Post-promotion step failed: {}", error.what()));
  }

  // Registration can fail by exception or by returned error. Both end in fail(), which leaves the
  // promoted release where it is.
  Result<void, platform::OsError> written;
  try {
    written = write_install_registry(install, account->data, *kib, log);
  } catch (const std::exception& error) {
    fail(log, fmt::format("Failed to write registry: {}", error.what()),
         fmt::format("Failed to write registry:\n{}", error.what()));
    return;
  }
  if (!written) {
    fail(log, fmt::format("Failed to write registry: {}", written.error().text()),
         fmt::format("Failed to write registry:\n{}", written.error().text()));
    return;
  }
  log_info(log, fmt::format("Install flow complete in {} ms.", elapsed_ms(started)));
  // A silent run ends here as a success without starting the program.
  if (silent_mode()) {
    log_info(log, "Silent installation complete; application launch suppressed.");
    return;
  }
  launch_desktop_program(install / "kivo-triage", account->desktop.account, started, log);
}

}  // namespace kivo::installer
