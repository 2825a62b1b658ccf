/*
 * Appends one line per event to a log file in the data directory. Each call to log_install_event
 * takes the lock, makes the directory, moves a full file aside, then opens the file, writes and
 * lets it go, so no handle is kept between events. Every piece of text passes through
 * sanitize_log_value first, which keeps an event on a single line.
 */
#include "startup/event_log.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/private_append.hpp"
#include "platform/self_process.hpp"
#include "platform/version.hpp"
#include "storage/data_dirs.hpp"
#include "text/local_time.hpp"
#include "text/unicode_text.hpp"

namespace kivo::startup {
namespace {

std::mutex g_event_log_mutex;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

}  // namespace

std::string sanitize_log_value(std::string_view text) {
  // Cut before the loop, which swaps one character for one and so cannot lengthen the result. The
  // limit applies to each key and value separately, not to the whole line.
  std::string out(kivo::text::cut_to_code_points(text, 1500));
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

void log_install_event(std::string_view category, std::string_view event, const std::vector<EventField>& fields) {
  // Covers the size check, the move and the append together; otherwise two threads could both see
  // a full file and the second would move the fresh one over the older generation.
  std::lock_guard lock(g_event_log_mutex);
  const auto dir = storage::data_dir();
  if (!platform::make_directories(dir)) return;
  const auto current = dir / kEventLogName;
  // Moved aside by hand rather than by a rotating sink: the older generation's name
  // KIVO_install.previous.log is owed, and a rotating sink would number it instead.
  if (auto status = platform::file_status(current); status && status->size >= kEventLogRotateBytes) {
    const auto previous = dir / kPreviousEventLogName;
    (void)platform::remove_path(previous);
    (void)platform::rename_path(current, previous);
  }
  auto file = platform::open_private_append(current);
  if (!file) return;
  std::string line = fmt::format("[{}] [{}] event={}", kivo::text::local_log_timestamp(platform::now()),
                                 sanitize_log_value(category), sanitize_log_value(event));
  for (const auto& field : fields) {
    line += fmt::format(" {}={}", sanitize_log_value(field.key), sanitize_log_value(field.value));
  }
  line += '\n';
  (void)file->write(line);
}

void log_session_start() {
  log_install_event("APP", "session_start",
                    {{"version", std::string(kVersion)},
                     {"pid", std::to_string(platform::current_process_id())},
                     {"os", "linux"},
                     {"arch", kArch},
                     {"logical_cpus", std::to_string(platform::logical_cpu_count())}});
}

}  // namespace kivo::startup
