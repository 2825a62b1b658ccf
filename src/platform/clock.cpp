#include "platform/clock.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace kivo::platform {
namespace {

std::mutex g_mutex;
std::function<SystemTime()> g_source;

}  // namespace

SystemTime now() {
  std::lock_guard lock(g_mutex);
  return g_source ? g_source() : std::chrono::system_clock::now();
}

long local_utc_offset_seconds(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local.tm_gmtoff;
}

std::string local_rfc3339(SystemTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  long nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  out += fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
  return out;
}

ScopedClock::ScopedClock(std::function<SystemTime()> source) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_source);
  g_source = std::move(source);
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(g_mutex);
  g_source = std::move(previous_);
}

}  // namespace kivo::platform
