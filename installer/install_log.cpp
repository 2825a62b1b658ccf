/*
 * Opens the installer's log, formats its lines and moves it to a lasting file halfway through a
 * run. Both files go through the same folder check, and a log that cannot be opened is simply left
 * disabled, so callers write without testing it. Moving reads back what the run has logged,
 * appends it to the durable file and only then swaps the file inside the same InstallLog, so
 * holders of the reference carry on unchanged. Timestamps pass through Windows file time and are
 * turned into a UTC date by plain arithmetic, with no time-zone or locale call.
 */
#include "installer/install_log.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "platform/setup/install_files.hpp"
#include "platform/mode_files.hpp"
#include "platform/process_info.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"

namespace kivo::installer {
namespace {

// The distance from 1601-01-01 to 1970-01-01 in 100-ns ticks: 134774 days * 86400 s * 10000000.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000;
constexpr std::uint64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::uint32_t kTemporaryLogMode = 0600;
constexpr std::uint32_t kDurableLogMode = 0600;

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap(std::uint64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

}  // namespace

Result<std::filesystem::path, platform::OsError> install_log_folder() {
  auto folder = platform::system_path(kLogFolder);
  if (!folder) return tl::unexpected(folder.error());
  if (auto made = platform::make_directories_with_mode(*folder, 0700); !made) return tl::unexpected(made.error());
  auto facts = platform::entry_facts(*folder);
  if (!facts) return tl::unexpected(facts.error());
  // The mode given at creation says nothing about a folder that was already there, so the actual
  // entry is checked. Any group or other bit refuses it: 0700 & 077 is 0 and passes, 0750 & 077 is
  // 050 and does not.
  if (facts->is_link || !facts->is_folder || facts->owner != platform::effective_user_id() || (facts->mode & 077) != 0) {
    return tl::unexpected(platform::OsError{EPERM});
  }
  return *folder;
}

InstallLog open_install_log() {
  InstallLog log;
  auto folder = install_log_folder();
  if (!folder) return log;
  // Set before the open, so the path names the intended file even when the log stays disabled.
  log.path = *folder / kInstallLogName;
  auto file = platform::OwnedFile::open(log.path, platform::OwnedFile::Start::truncate, kTemporaryLogMode);
  if (file) {
    log.file = std::move(*file);
    log.enabled = true;
  }
  return log;
}

InstallLog console_install_log() {
  InstallLog log;
  log.file = platform::OwnedFile::standard_error();
  log.enabled = true;
  log.path = "/dev/stderr";
  return log;
}

void install_log_write(InstallLog& log, std::string_view level, std::string_view message) {
  if (!log.enabled) return;
  (void)log.file.write(install_log_line(file_time_of(platform::now()), level, message));
}

void attach_durable_log(InstallLog& log) {
  auto folder = install_log_folder();
  if (!folder) {
    log_warn(log, fmt::format("Could not attach durable install log in {}: {}", kLogFolder, folder.error().text()));
    return;
  }
  const std::filesystem::path durable = *folder / kDurableLogName;
  std::string earlier;
  if (log.enabled) {
    // Must be read before the file is replaced below. If it cannot be read, the switch goes ahead
    // without the earlier lines.
    if (auto read = log.file.read_all()) earlier = std::move(*read);
  }
  auto file = platform::OwnedFile::open(durable, platform::OwnedFile::Start::append, kDurableLogMode);
  if (!file) {
    // Goes to the log still in use, since nothing has been replaced yet.
    log_warn(log, fmt::format("Could not attach durable install log {}: {}", durable.string(), file.error().text()));
    return;
  }
  (void)file->write(earlier);
  log.file = std::move(*file);
  log.path = durable;
  log.enabled = true;
}

std::uint64_t file_time_of(platform::SystemTime time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kFileTimeTicksPerSecond>>;
  // Rounds down, also for times before 1970, where plain truncation would move them forward.
  const std::int64_t since_unix = std::chrono::floor<Ticks>(time.time_since_epoch()).count();
  const std::int64_t before = -static_cast<std::int64_t>(kUnixEpochFileTime);
  // Stops a time before 1601 from wrapping to a huge unsigned value. The 1970 epoch itself gives 0
  // + 116444736000000000.
  if (since_unix < before) return 0;
  return static_cast<std::uint64_t>(since_unix - before);
}

std::string install_log_line(std::uint64_t file_time, std::string_view level, std::string_view message) {
  const std::uint64_t seconds =
      file_time < kUnixEpochFileTime ? 0 : (file_time - kUnixEpochFileTime) / kFileTimeTicksPerSecond;
  const std::uint64_t second_of_day = seconds % 86400;
  std::uint64_t days = seconds / 86400;
  std::uint64_t year = 1970;
  // Takes off whole years, leaving the zero-based day within the year. For 951782400 seconds,
  // 11016 days shrink to day 59 of 2000.
  while (days >= 365 + (is_leap(year) ? 1 : 0)) {
    days -= 365 + (is_leap(year) ? 1 : 0);
    ++year;
  }
  // Because days is now less than the year's length, the month loop stops inside this table. Day
  // 59 of 2000 loses January's 31 and stays at 28 in February, which prints as 02-29 after the two
  // +1.
  const std::uint64_t lengths[] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  while (days >= lengths[month]) days -= lengths[month++];
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] [{}] {}\n", year, month + 1, days + 1,
                     second_of_day / 3600, second_of_day % 3600 / 60, second_of_day % 60, level, message);
}

}  // namespace kivo::installer
