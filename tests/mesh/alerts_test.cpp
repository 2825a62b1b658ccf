// The notices: their events, their chat copies and their log lines.
#include <regex>

#include <gtest/gtest.h>

#include "json/json_write.hpp"
#include "mesh/alerts.hpp"
#include "mesh/chat_store.hpp"
#include "mesh_test_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "storage/install_key.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

using namespace testing;

// The clock stands at a chosen nanosecond of 2026-12-19 06:30:05, so ids, times and stamps can be
// compared as literal text. Each test looks at up to three results of a notice: the recorded
// event, the chat store and the log.
class Notices : public MeshTest {
 protected:
  Notices() { set_now(at(123456789ns)); }
  // Reads the store through its own reader and writes it compactly, so tests compare plain JSON
  // and not the sealed bytes on disk.
  std::string stored_text() { return json::write_compact(json::Value(read_chat_store().value())); }
  // Filters by target as well as level, so lines logged by other modules do not upset the exact
  // comparisons.
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      if (line.level == level && line.target == "app_lib::mesh::alerts") out.push_back(line.message);
    }
    return out;
  }
  BroadcastRecorder broadcasts_;
  log::Capture capture_;
};

records::AlertRequest alert() { return {"W1", "3", {"pain", "fall"}, "Pain, fall", "Bo", "left side"}; }

// Empty notes or an empty sound make mesh_emergency use its defaults, so the two arguments choose
// which path a test takes.
records::EmergencyRequest emergency(std::string notes, std::string sound) {
  records::EmergencyRequest r{"W1", "3", {"pain"}, "Pain", "Bo", std::move(notes), std::move(sound), "QUJD", "Come", {}};
  r.translations.set("fr", "Venez");
  return r;
}

// The chat copy carries the time as text with nanoseconds, while the event has whole seconds as a
// number. It closes each expected message because keys are written in byte order and "timestamp"
// comes last.
constexpr const char* kStamp = R"("timestamp":"2026-12-19T06:30:05.123456789+00:00")";

TEST_F(Notices, AlertBroadcastsNineKeysAndPostsItsTextToTheChat) {
  const std::string event = json::write_compact(mesh_alert(alert()));
  EXPECT_EQ(event,
            R"({"bed":"3","categories":["pain","fall"],"categories_text":"Pain, fall","notes":"left side",)"
            R"("sender_name":"Bo","time_str":"06:30:05","timestamp":1797661805,"type":"alert","ward":"W1"})");
  // The returned value and the broadcast are the same event, sent exactly once.
  EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{event});
  EXPECT_EQ(stored_text(), R"([{"id":"ALRT-20261219-063005-123456789","message":"⚠️ ALERT: Pain, fall — W1 bed 3",)"
                           R"("sender_name":"Bo","sender_role":"system","target_name":"",)" +
                               std::string(kStamp) + "}]");
  // An alert leaves no line at these levels under the alerts target, unlike the emergency and the
  // announcement.
  for (auto level : {log::Level::info, log::Level::warn, log::Level::error}) EXPECT_TRUE(lines(level).empty());
}

TEST_F(Notices, EmergencyWithoutNotesNamesWardBedAndCategories) {
  const std::string event = json::write_compact(mesh_emergency(emergency("", "")));
  EXPECT_EQ(event, R"({"audio_base64":"QUJD","bed":"3","categories":["pain"],"categories_text":"Pain","message":"Come",)"
                   R"("notes":"EMERGENCY in W1 bed 3: Pain","sender_name":"Bo","sound":"emergency","time_str":"06:30:05",)"
                   R"("timestamp":1797661805,"translations":{"fr":"Venez"},"type":"emergency","ward":"W1"})");
  EXPECT_EQ(broadcasts_.seen(), std::vector<std::string>{event});
  // The default notes already name the ward and bed, and the chat text adds them again after the
  // dash. That is why "W1 bed 3" stands twice here but once when notes are given.
  EXPECT_EQ(stored_text(),
            R"([{"id":"EMRG-20261219-063005-123456789","message":"🚨 EMERGENCY: EMERGENCY in W1 bed 3: Pain — W1 bed 3",)"
            R"("sender_name":"Bo","sender_role":"system","target_name":"",)" +
                std::string(kStamp) + "}]");
  EXPECT_EQ(lines(log::Level::warn),
            std::vector<std::string>{"🚨 EMERGENCY broadcast: W1 bed 3 — EMERGENCY in W1 bed 3: Pain"});
}

TEST_F(Notices, EmergencyNotesAndSoundAreUsedAsGiven) {
  const json::Value event = mesh_emergency(emergency("Bleeding", "siren"));
  EXPECT_EQ(*event.as_object()->find("notes"), json::Value("Bleeding"));
  EXPECT_EQ(*event.as_object()->find("sound"), json::Value("siren"));
  // Given notes take the place of the default sentence in the chat copy and the log line as well
  // as in the event.
  EXPECT_NE(stored_text().find(R"("message":"🚨 EMERGENCY: Bleeding — W1 bed 3")"), std::string::npos);
  EXPECT_EQ(lines(log::Level::warn), std::vector<std::string>{"🚨 EMERGENCY broadcast: W1 bed 3 — Bleeding"});
}

TEST_F(Notices, AnnouncementDefaultsItsSoundAndLogsAtInfo) {
  records::AnnouncementRequest request{"Shift change", "Desk", "", "", {}};
  const std::string event = json::write_compact(mesh_announcement(request));
  // An announcement has no ward, bed or categories, but its empty audio and translations are still
  // written, so the set of keys does not depend on the input.
  EXPECT_EQ(event, R"({"audio_base64":"","message":"Shift change","sender_name":"Desk","sound":"announcement",)"
                   R"("time_str":"06:30:05","timestamp":1797661805,"translations":{},"type":"announcement"})");
  EXPECT_EQ(stored_text(), R"([{"id":"ANN-20261219-063005-123456789","message":"📢 ANNOUNCEMENT: Shift change",)"
                           R"("sender_name":"Desk","sender_role":"system","target_name":"",)" +
                               std::string(kStamp) + "}]");
  EXPECT_EQ(lines(log::Level::info), std::vector<std::string>{"📢 Announcement broadcast: Shift change"});
}

TEST_F(Notices, CrossPostIdsCarryNanosecondsOfTheSecond) {
  set_now(at(7ns));
  (void)mesh_alert(alert());
  const json::Array all = read_chat_store().value();
  const std::string id = *all.at(0).as_object()->find("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("^ALRT-[0-9]{8}-[0-9]{6}-[0-9]{9}$"))) << id;
  // The nanoseconds are padded to nine digits: 7 becomes 000000007, which keeps the ids equal in
  // length and in time order as text.
  EXPECT_EQ(id, "ALRT-20261219-063005-000000007");
}

TEST_F(Notices, AnUnusableStoreLosesOnlyTheCrossPost) {
  ASSERT_NE(storage::installation_key(), nullptr) << "the key in place: a missing one beside sealed data is never made";
  struct Case {
    const char* name;
    std::string content;  // put as raw bytes when not sealed
    bool sealed_object;
    // The start of the log line is enough for the match, as the first case goes on with the
    // storage error.
    std::string line_start;
  } cases[] = {
      {"undecryptable", "KIVOENC1 not a sealed payload", false, "Refusing to overwrite unreadable chat store: "},
      {"object", "", true, "Refusing to overwrite malformed chat store: expected JSON array"},
  };
  for (const auto& c : cases) {
    if (c.sealed_object) {
      // This store decrypts and parses well but holds an object, so it reaches the check for an
      // array. The other case already fails at decryption.
      ASSERT_TRUE(storage::write_json_secure(chat_file(), parse(R"({"a":1})")));
    } else {
      kivo::testing::put(chat_file(), c.content);
    }
    const std::string before = slurp(chat_file());
    // A new capture for each case keeps the count of refusals from including lines of the case
    // before.
    log::Capture capture;
    // The recorder lives for the whole test, so the check below compares growth and not the total.
    const auto sent = broadcasts_.seen().size();
    (void)mesh_alert(alert());
    (void)mesh_emergency(emergency("", ""));
    (void)mesh_announcement({"m", "s", "", "", {}});
    // The event must go out even when the chat copy cannot be stored: three notices, three
    // broadcasts, and the store file left byte for byte as it was.
    EXPECT_EQ(broadcasts_.seen().size(), sent + 3) << c.name;
    EXPECT_EQ(slurp(chat_file()), before) << c.name;
    std::size_t refusals = 0;
    for (const auto& line : capture.lines()) {
      // rfind with position 0 can match at the start alone, so this is a test for the beginning of
      // the line.
      if (line.level == log::Level::error && line.message.rfind(c.line_start, 0) == 0) ++refusals;
    }
    EXPECT_EQ(refusals, 3u) << c.name;
  }
}

TEST_F(Notices, AFailedCrossPostWriteIsLoggedAtErrorLevel) {
  ASSERT_NE(storage::installation_key(), nullptr);  // loaded before the fault is in place
  // Fails every rename with EIO and leaves other operations alone, so the write gets as far as
  // putting the new file in place of the old one.
  platform::ScopedFault fault([](platform::Op op, const fs::path&) { return op == platform::Op::rename ? EIO : 0; });
  const json::Value event = mesh_alert(alert());
  EXPECT_EQ(broadcasts_.seen().size(), 1u);
  const auto errors = lines(log::Level::error);
  // Stops here if there is no line, because the next check reads the first one.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to write chat cross-post: Failed to atomically replace ", 0), 0u) << errors[0];
}

TEST_F(Notices, ACrossPostAtTheCapDropsTheOldest) {
  json::Array full;
  // Ids 0 to 499 fill the store to its cap of 500. The cross-post is number 501, so id 0 goes and
  // id 1 becomes the first.
  for (int i = 0; i < 500; ++i) full.push_back(json::Value(json::Object::from_members({{"id", std::to_string(i)}})));
  ASSERT_TRUE(write_chat_store(std::move(full)));
  (void)mesh_alert(alert());
  const json::Array all = read_chat_store().value();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(*all.front().as_object()->find("id"), json::Value("1"));
  EXPECT_EQ(all.back().as_object()->find("id")->as_string()->substr(0, 5), "ALRT-");
}

}  // namespace
}  // namespace kivo::mesh
