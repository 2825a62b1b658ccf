// The time stamps, in zones pinned east and west of UTC, with and without minutes.
#include "text/local_time.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kivo::text {
namespace {

using namespace std::chrono;

// 2026-12-18 20:05:07 UTC.
const TimePoint kInstant = sys_days{2026y / 12 / 18} + 20h + 5min + 7s;

// TZ pinned for one test; the C library reads the zone again once the variable is put back.
class LocalTime : public ::testing::Test {
 protected:
  void pin(const char* zone) {
    env_.set("TZ", std::string(zone));
    ::tzset();
  }

 private:
  struct ReadZoneAgain {
    ~ReadZoneAgain() { ::tzset(); }
  } read_again_;  // declared first, so it runs after env_ has put TZ back
  kivo::testing::ScopedEnv env_;
};

TEST_F(LocalTime, Rfc3339HasTheOffsetWithItsColonAndNeverZ) {
  struct Case {
    const char* zone;  // POSIX sign: "UTC-2" is two hours east of UTC
    std::string_view stamp;
  };
  const Case cases[] = {
      {"UTC", "2026-12-18T20:05:07+00:00"},
      {"UTC-2", "2026-12-18T22:05:07+02:00"},
      {"UTC-05:30", "2026-12-19T01:35:07+05:30"},
      {"UTC+03:45", "2026-12-18T16:20:07-03:45"},
      {"UTC+11", "2026-12-18T09:05:07-11:00"},
  };
  for (const auto& c : cases) {
    pin(c.zone);
    EXPECT_EQ(local_rfc3339(kInstant), c.stamp) << c.zone;
  }
}

TEST_F(LocalTime, Rfc3339FractionsInGroupsOfThree) {
  pin("UTC-2");
  struct Case {
    nanoseconds after;
    std::string_view stamp;
  };
  const Case cases[] = {
      {0ns, "2026-12-18T22:05:07+02:00"},
      {250ms, "2026-12-18T22:05:07.250+02:00"},
      {1us, "2026-12-18T22:05:07.000001+02:00"},
      {1500us, "2026-12-18T22:05:07.001500+02:00"},
      {5ns, "2026-12-18T22:05:07.000000005+02:00"},
      {123456789ns, "2026-12-18T22:05:07.123456789+02:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_rfc3339(kInstant + c.after), c.stamp) << c.after.count();
}

TEST_F(LocalTime, UtcStampIgnoresTheZone) {
  pin("UTC-05:30");
  EXPECT_EQ(utc_rfc3339(kInstant), "2026-12-18T20:05:07+00:00");
  EXPECT_EQ(utc_rfc3339(kInstant + 250ms), "2026-12-18T20:05:07.250+00:00");
  EXPECT_EQ(utc_rfc3339(kInstant + 1500us), "2026-12-18T20:05:07.001500+00:00");
}

TEST_F(LocalTime, LogAndCompactStamps) {
  pin("UTC-05:30");
  EXPECT_EQ(local_log_timestamp(kInstant), "2026-12-19 01:35:07.000");
  EXPECT_EQ(local_log_timestamp(kInstant + 250ms), "2026-12-19 01:35:07.250");
  EXPECT_EQ(local_log_timestamp(kInstant + 999'999'999ns), "2026-12-19 01:35:07.999");  // cut, not rounded
  EXPECT_EQ(local_compact_timestamp(kInstant + 999ms), "20261219-013507");
  pin("UTC+03:45");
  EXPECT_EQ(local_compact_timestamp(kInstant), "20261218-162007");
}

// Before 1970 the second is floored, so the fraction still counts forwards from it.
TEST_F(LocalTime, BeforeTheEpoch) {
  pin("UTC");
  const TimePoint before = TimePoint{} - 250ms;
  EXPECT_EQ(local_rfc3339(before), "1969-12-31T23:59:59.750+00:00");
  EXPECT_EQ(local_log_timestamp(before), "1969-12-31 23:59:59.750");
  EXPECT_EQ(local_compact_timestamp(before), "19691231-235959");
}

}  // namespace
}  // namespace kivo::text
