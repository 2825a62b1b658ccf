#include "mesh/mesh_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kivo::mesh {
namespace {

struct Split {
  std::tm tm{};
  long nanos = 0;
};

Split split(SystemTime t, bool local) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = floor<seconds>(since);
  Split out;
  out.nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  if (local) {
    localtime_r(&tt, &out.tm);
  } else {
    gmtime_r(&tt, &out.tm);
  }
  return out;
}

}  // namespace

std::string registry_time_text(SystemTime t) {
  const Split s = split(t, false);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  if (s.nanos != 0) {
    if (s.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", s.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::int64_t unix_seconds(SystemTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string local_digits_timestamp(SystemTime t) {
  const Split s = split(t, true);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string local_clock_time(SystemTime t) {
  const Split s = split(t, true);
  return fmt::format("{:02}:{:02}:{:02}", s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
}

std::string local_nanos_timestamp(SystemTime t) {
  const Split s = split(t, true);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:09}", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                     s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos);
}

}  // namespace kivo::mesh
