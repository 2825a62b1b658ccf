#include "startup/event_log.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/private_append.hpp"
#include "platform/self_process.hpp"
#include "platform/version.hpp"
#include "storage/data_dirs.hpp"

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

std::string timestamp_now() {
  const auto now = platform::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", buf, ms < 0 ? ms + 1000 : ms);
}

}  // namespace

std::string sanitize_log_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t code_points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A byte that does not continue a UTF-8 sequence starts a new code point.
    if ((c & 0xC0) != 0x80 && ++code_points > 1500) break;
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : static_cast<char>(c);
  }
  return out;
}

void log_install_event(std::string_view category, std::string_view event, const std::vector<EventField>& fields) {
  std::lock_guard lock(g_event_log_mutex);
  const auto dir = storage::data_dir();
  if (!platform::make_directories(dir)) return;
  const auto current = dir / kEventLogName;
  if (auto status = platform::file_status(current); status && status->size >= kEventLogRotateBytes) {
    const auto previous = dir / kPreviousEventLogName;
    (void)platform::remove_path(previous);
    (void)platform::rename_path(current, previous);
  }
  auto file = platform::open_private_append(current);
  if (!file) return;
  std::string line = fmt::format("[{}] [{}] event={}", timestamp_now(), sanitize_log_value(category),
                                 sanitize_log_value(event));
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
