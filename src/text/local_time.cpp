#include "text/local_time.hpp"

#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace kivo::text {
namespace {

struct SplitTime {
  std::tm fields;
  long nanos;  // within the second, 0-999999999
};

// Floored to the second, so a time before 1970 keeps its fraction counting forwards.
SplitTime split(TimePoint t, std::tm (*calendar)(std::time_t)) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = floor<seconds>(since);
  return SplitTime{calendar(static_cast<std::time_t>(secs.count())),
                   static_cast<long>(duration_cast<nanoseconds>(since - secs).count())};
}

std::tm local_calendar(std::time_t t) { return fmt::localtime(t); }
std::tm utc_calendar(std::time_t t) { return fmt::gmtime(t); }

// `offset` is "+hh:mm" or "-hh:mm".
std::string rfc3339(const SplitTime& time, std::string_view offset) {
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", time.fields);
  // The fraction is owed in whole groups of three digits (milli-, micro- or nanoseconds), as
  // few as keep the value, and none for a whole second.
  if (time.nanos != 0) {
    if (time.nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", time.nanos / 1'000'000);
    } else if (time.nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", time.nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", time.nanos);
    }
  }
  out += offset;
  return out;
}

}  // namespace

std::string local_rfc3339(TimePoint t) {
  const SplitTime local = split(t, local_calendar);
  // RFC 3339 owes the colon in the offset, which %z ("+0530") leaves out; a zero offset stays
  // "+00:00", never "Z", so every stamp has the same shape.
  std::string offset = fmt::format("{:%z}", local.fields);
  offset.insert(3, 1, ':');
  return rfc3339(local, offset);
}

std::string utc_rfc3339(TimePoint t) { return rfc3339(split(t, utc_calendar), "+00:00"); }

std::string local_log_timestamp(TimePoint t) {
  const SplitTime local = split(t, local_calendar);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", local.fields, local.nanos / 1'000'000);
}

std::string local_compact_timestamp(TimePoint t) { return fmt::format("{:%Y%m%d-%H%M%S}", split(t, local_calendar).fields); }

std::string local_compact_nanos_timestamp(TimePoint t) {
  const SplitTime local = split(t, local_calendar);
  return fmt::format("{:%Y%m%d-%H%M%S}-{:09}", local.fields, local.nanos);
}

std::string local_digits_timestamp(TimePoint t) { return fmt::format("{:%Y%m%d%H%M%S}", split(t, local_calendar).fields); }

std::string local_clock_time(TimePoint t) { return fmt::format("{:%H:%M:%S}", split(t, local_calendar).fields); }

}  // namespace kivo::text
