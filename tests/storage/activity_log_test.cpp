/*
 * Appends entries with append_activity and reads the sealed file back, to check what is kept, what
 * is dropped and when the log must stay as it is. The tests take no result from append_activity,
 * so they judge it by the file's content and by captured log lines. The fixture fixes the clock
 * and the time zone, which lets whole entries be compared. Faults and replaced key cells act only
 * while their objects live, so inner blocks end them before the file is examined.
 */
#include "storage/activity_log.hpp"

#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "json/json_parse.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"
#include "storage_test_env.hpp"

namespace kivo::storage {
namespace {

namespace fs = std::filesystem;

using testing::put;
using testing::slurp;

// For JSON literals written in the tests; text that does not parse has no value to take.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

class ActivityLog : public testing::DataDirTest {
 protected:
  fs::path log_path() const { return data() / "_activity.json"; }

  // Reads through the sealed store, so it also proves that the log opens with the current key. On
  // a failure it reports and returns an empty array, so the caller's size check stops the test
  // before an element is used.
  json::Array entries() const {
    auto value = read_json_secure(log_path());
    EXPECT_TRUE(value) << value.error();
    return value && value->is_array() ? *value->as_array() : json::Array{};
  }

  // Writes the log directly, bypassing append_activity and its cap. Entries are numbered from 0,
  // so the first survivor's number equals the count of entries dropped.
  void seed(std::size_t count) {
    json::Array array;
    for (std::size_t i = 0; i < count; ++i) array.emplace_back(json::Object::from_members({{"n", json::Value(i)}}));
    ASSERT_TRUE(write_json_secure(log_path(), json::Value(std::move(array))));
  }

  // A fixed "now" in a fixed zone, so entries can be compared whole.
  testing::ScopedUtc utc_;
  // This many seconds after the epoch is 2025-06-15T15:06:40 UTC, the timestamp expected below.
  const platform::SystemTime now_ = platform::SystemTime(std::chrono::seconds(1'750'000'000));
  // The function reads now_ through this, so now_ has to be declared first and outlive the clock.
  platform::ScopedClock clock_{[this] { return now_; }};
};

TEST_F(ActivityLog, FirstAppendCreatesASealedLogOfOneEntry) {
  append_activity("medic-1", "consumed", "Bandage");
  ASSERT_TRUE(has_marker(slurp(log_path())));
  const json::Array got = entries();
  ASSERT_EQ(got.size(), 1u);
  // The whole entry is compared, so a member beyond these four would fail the test as surely as a
  // wrong value.
  const json::Value expected = json::Object::from_members({{"who", "medic-1"},
                                                           {"action", "consumed"},
                                                           {"target", "Bandage"},
                                                           {"timestamp", "2025-06-15T15:06:40+00:00"}});
  EXPECT_EQ(got[0], expected);
}

TEST_F(ActivityLog, DetailsAreMergedAndReplaceGeneratedMembers) {
  append_activity("a", "restocked", "Gauze",
                  json::Object::from_members({{"action_type", "restock"}, {"timestamp", "then"}, {"qty", 3}}));
  const json::Array got = entries();
  ASSERT_EQ(got.size(), 1u);
  const json::Object& entry = *got[0].as_object();
  // Four generated members plus action_type and qty make six; the given timestamp replaces the
  // generated one and adds nothing.
  EXPECT_EQ(entry.size(), 6u);
  EXPECT_EQ(*entry.find("action_type"), json::Value("restock"));
  EXPECT_EQ(*entry.find("timestamp"), json::Value("then"));
  EXPECT_EQ(*entry.find("qty"), json::Value(3));
}

TEST_F(ActivityLog, KeepsTheNewestThousand) {
  // 1000 entries plus the new one are one too many, so the front becomes n=1. With 1500, 501 must
  // go and the front is n=501. Both follow from seeded - 999, and the second shows that an
  // oversized log is cut down in one append.
  for (std::size_t seeded : {std::size_t{1000}, std::size_t{1500}}) {
    seed(seeded);
    append_activity("w", "a", "t");
    const json::Array got = entries();
    ASSERT_EQ(got.size(), kActivityLogCap) << seeded;
    EXPECT_EQ(got.front(), json::Value(json::Object::from_members({{"n", json::Value(seeded - 999)}}))) << seeded;
    EXPECT_EQ(*got.back().as_object()->find("who"), json::Value("w")) << seeded;
  }
}

TEST_F(ActivityLog, EntriesOfForeignShapeAreKeptAndCounted) {
  // None of these looks like an activity entry, yet all four must survive in place, which gives
  // five entries after the append.
  ASSERT_TRUE(write_json_secure(log_path(), parse(R"([3, "text", {"who_else": null}, []])")));
  append_activity("w", "a", "t");
  const json::Array got = entries();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(json::Array(got.begin(), got.begin() + 4), *parse(R"([3, "text", {"who_else": null}, []])").as_array());
}

TEST_F(ActivityLog, LegacyPlainLogIsSealedAndAppendedTo) {
  // Written without the marker or encryption, as a plain JSON file.
  put(log_path(), R"([{"who":"old"}])");
  append_activity("w", "a", "t");
  ASSERT_TRUE(has_marker(slurp(log_path())));
  const json::Array got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], parse(R"({"who":"old"})"));
}

// A log the program cannot understand is never replaced by a one-entry log.
TEST_F(ActivityLog, LogThatCannotBeUnderstoodIsLeftUntouched) {
  // The other key is held only inside the lambda, so the fixture's own key is back in use when the
  // append runs. The marker is put in front so that the file is taken for sealed and fails at
  // decryption.
  const std::string other_key_log = [] {
    ScopedKeyCell other(testing::key_of('o'));
    return std::string(kMarker) + encrypt_payload("[]").value();
  }();
  struct Case {
    const char* what;
    std::string content;
    std::optional<platform::Op> fault;  // made to fail on the log's path
    std::string record;
  };
  // Where a fault is given, the content is a valid empty log, so only the fault can make it
  // unreadable. The first two cases have no fault, and an empty optional equals no operation.
  const Case cases[] = {
      {"not an array", std::string(kMarker) + encrypt_payload(R"({"a":1})").value(), std::nullopt,
       "Refusing to overwrite malformed activity store: expected JSON array"},
      {"another key", other_key_log, std::nullopt,
       "Refusing to overwrite unreadable activity store: Failed to decrypt " + log_path().string()},
      {"unreadable", std::string(kMarker) + encrypt_payload("[]").value(), platform::Op::open_read,
       "Refusing to overwrite unreadable activity store: Failed to read " + log_path().string()},
      {"metadata error", std::string(kMarker) + encrypt_payload("[]").value(), platform::Op::stat,
       "Refusing to overwrite unreadable activity store: Failed to read " + log_path().string()},
  };
  for (const auto& c : cases) {
    put(log_path(), c.content);
    log::Capture capture;
    {
      // Hits only the log's own path, so other file work goes on as usual.
      platform::ScopedFault fault([&](platform::Op op, const fs::path& p) { return op == c.fault && p == log_path() ? EIO : 0; });
      append_activity("w", "a", "t");
    }
    EXPECT_TRUE(capture.contains(log::Level::error, c.record)) << c.what;
    EXPECT_EQ(slurp(log_path()), c.content) << c.what;
  }
}

TEST_F(ActivityLog, FailedWriteIsNotReportedButWarnedOnce) {
  // Gives the failed append an existing log that it could damage.
  append_activity("w", "first", "t");
  const std::string before = slurp(log_path());
  log::Capture capture;
  {
    // Fails at the last step, when the new content is ready and would take the log's place. The
    // old bytes must remain and the temporary file must be gone.
    platform::ScopedFault fault(platform::fail_nth(platform::Op::rename, 1, ENOSPC));
    append_activity("w", "second", "t");
  }
  EXPECT_EQ(slurp(log_path()), before);
  int warnings = 0;
  for (const auto& line : capture.lines()) {
    if (line.level == log::Level::warn) {
      ++warnings;
      EXPECT_EQ(line.target, "app_lib::storage");
      EXPECT_NE(line.message.find("Failed to atomically replace " + log_path().string()), std::string::npos);
    }
  }
  // One failed append gives exactly one warning, so no second layer reports the same failure
  // again.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(testing::temp_files_in(data()).empty());
}

TEST_F(ActivityLog, WithoutTheKeyTheLogIsNotChanged) {
  // A cell holding nullopt means that the key is unavailable. The entry is then dropped rather
  // than written in plain form.
  ScopedKeyCell unavailable(std::nullopt);
  append_activity("w", "a", "t");
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(ActivityLog, ConcurrentAppendsEachLandOnce) {
  // Eight threads with 20 appends make 160 entries, well under the cap, so a missing one was lost
  // to a race and not trimmed.
  constexpr int kThreads = 8;
  constexpr int kAppends = 20;
  {
    // The block's end destroys the jthreads, which joins them, so the log is read only after the
    // last append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kAppends; ++i) append_activity("thread-" + std::to_string(t), std::to_string(i), "x");
      });
    }
  }
  const json::Array got = entries();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kAppends));
  // Each thread's entries are all there, in the order that thread made them.
  std::vector<int> next(kThreads, 0);
  for (const auto& entry : got) {
    // "thread-" has seven characters, so "thread-3" gives 3.
    const int t = std::stoi(entry.as_object()->find("who")->as_string()->substr(7));
    // Each thread counted its actions up from 0. A lost, doubled or reordered entry breaks the
    // match with that thread's counter.
    EXPECT_EQ(*entry.as_object()->find("action"), json::Value(std::to_string(next[t]++)));
  }
}

TEST_F(ActivityLog, ConcurrentAppendsOverTheCapKeepTheNewest) {
  // 990 seeded entries and 4 x 5 appends make 1010, so the ten oldest, n=0 to n=9, must go and
  // n=10 comes first.
  seed(990);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 5; ++i) append_activity("w", "a", "t");
      });
    }
  }
  const json::Array got = entries();
  ASSERT_EQ(got.size(), kActivityLogCap);
  EXPECT_EQ(got.front(), json::Value(json::Object::from_members({{"n", json::Value(10)}})));
}

}  // namespace
}  // namespace kivo::storage
