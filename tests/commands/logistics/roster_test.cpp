// The roster: joining and reconnecting by name, updates and removals with their activity
// entries, avatars, a roster file that must never be overwritten, and joins from many
// threads at once.
#include "commands/logistics/roster.hpp"

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../patient_test_env.hpp"
#include "commands/logistics/avatars.hpp"
#include "platform/clock.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using records::RosterMember;
using testing::error_of;
using testing::parse;
using namespace std::chrono_literals;

// Runs the roster and avatar calls against files in a data directory and checks both the returned
// records and what is left on disk. A test builds members from JSON text, joins them through the
// fixture, then looks at the roster through its readers, at the raw bytes of the file, or at the
// activity log. The clock stands at one instant in UTC, so generated ids and join times can be
// compared as literal text. Failures come from injected rename errors or from broken file content,
// after which the earlier bytes must still be there. The last test joins from several threads and
// counts what survived.
platform::SystemTime fixed_instant() {
  return std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s;
}

// A text that does not convert fails the test but still yields a default member. ASSERT_ macros
// cannot be used here because they return void, and this helper has to return a value inside
// larger expressions.
RosterMember member_of(std::string_view text) {
  auto member = records::roster_member_from_value(parse(text));
  EXPECT_TRUE(member) << text;
  return member ? std::move(*member) : RosterMember{};
}

// Joins the members in stored order as one JSON array, so a single comparison covers the content,
// the count and the order. An empty roster gives "[]".
std::string compact(const std::vector<RosterMember>& members) {
  std::string out = "[";
  for (const RosterMember& member : members) {
    // The opening bracket alone has size 1, so a comma is added from the second member on.
    if (out.size() > 1) out += ",";
    out += records::roster_member_to_json(member);
  }
  return out + "]";
}

// The time zone and the clock are held as members, so they stay pinned from the fixture's
// construction until it is destroyed, around the whole test body.
class Roster : public testing::PatientStoreTest {
 protected:
  fs::path roster_file() const { return data() / "_roster.json"; }
  // The id goes into the file name unchanged: a1 becomes avatars/a1.webp. That is why the accepted
  // characters of an id matter to the avatar calls.
  fs::path avatar_file(std::string_view id) const { return data() / "avatars" / (std::string(id) + ".webp"); }
  // Returns the record as the join answered it, not as read back from the file; tests that care
  // about the stored form load the roster separately.
  RosterMember add(std::string_view text) {
    auto added = add_roster_member(member_of(text));
    EXPECT_TRUE(added) << error_of(added);
    return added ? std::move(*added) : RosterMember{};
  }
  // who / action / target of every activity entry, oldest first.
  std::vector<std::string> activity() const {
    // A log that cannot be read, or that is not an array, counts as having no entries.
    std::vector<std::string> found;
    auto log = storage::read_json_secure(data() / "_activity.json");
    if (!log || !log->as_array()) return found;
    for (const json::Value& entry : *log->as_array()) {
      found.push_back(testing::text_of(entry, "who") + " / " + testing::text_of(entry, "action") + " / " +
                      testing::text_of(entry, "target"));
    }
    return found;
  }
  // The expected texts are written for UTC: 03:04:05 appears both in the ids and in the stamps,
  // whose offset is +00:00.
  storage::testing::ScopedUtc utc_;
  // Time does not advance within a test, so members added without an id compete for the same
  // time-based id.
  platform::ScopedClock clock_{fixed_instant};
};

TEST_F(Roster, AJoinUnderAKnownNameReconnectsThatMember) {
  EXPECT_EQ(compact(list_roster().value()), "[]");
  EXPECT_FALSE(fs::exists(roster_file())) << "listing writes nothing";
  const RosterMember joined = add(R"({"name":"alice"})");
  EXPECT_EQ(records::roster_member_to_json(joined),
            R"({"id":"R-20260102-030405","name":"alice","role":"responder","skills":[],"status":"pending",)"
            R"("assigned_task":"","joined_at":"2026-01-02T03:04:05+00:00","notes":"","avatar_url":""})");
  // Trimming and lower-casing " Alice " gives alice, so this is a reconnect: the id, join time and
  // stored spelling of the name stay, and the status "online" is stored as "connected".
  const RosterMember again = add(R"({"name":" Alice ","status":"online"})");
  EXPECT_EQ(records::roster_member_to_json(again),
            R"({"id":"R-20260102-030405","name":"alice","role":"responder","skills":[],"status":"connected",)"
            R"("assigned_task":"","joined_at":"2026-01-02T03:04:05+00:00","notes":"","avatar_url":""})");
  EXPECT_EQ(compact(list_roster().value()), "[" + records::roster_member_to_json(again) + "]");
  EXPECT_EQ(activity(), (std::vector<std::string>{"alice / joined roster / responder",
                                                  "alice / reconnected to roster / responder"}));
  // The file has sorted keys, a two-space indent and no final newline, while the JSON of a
  // returned member has its fields in declared order. The whole text is compared, so a change of
  // layout shows here.
  EXPECT_EQ(kivo::testing::slurp(roster_file()),
            "[\n  {\n    \"assigned_task\": \"\",\n    \"avatar_url\": \"\",\n    \"id\": \"R-20260102-030405\",\n"
            "    \"joined_at\": \"2026-01-02T03:04:05+00:00\",\n    \"name\": \"alice\",\n    \"notes\": \"\",\n"
            "    \"role\": \"responder\",\n    \"skills\": [],\n    \"status\": \"connected\"\n  }\n]");
}

TEST_F(Roster, NamesMatchByTrimmedFullLowerCaseOnly) {
  // The stored names need lower-casing beyond ASCII: the first begins with a two-byte letter, and
  // the second ends in a sigma whose lower-case form depends on its position in the word.
  add(R"({"id":"m1","name":"ÅSA"})");
  add(R"({"id":"m2","name":"ΟΔΥΣΣΕΥΣ"})");
  add(R"({"id":"m3","name":"  "})");
  struct Case {
    const char* name;
    const char* matched;  // the stored member reconnected, or nullptr for a new member
  } cases[] = {
      {"\u00a0åsa\u2003", "m1"},   // no-break space and em space are White_Space
      {"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2", "m2"},  // a final capital sigma lowers to ς
      {"\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c3", nullptr},  // not to σ
      {"", "m3"},                 // empty matches a name that is all white space
      {"asa", nullptr},           // no folding of accents
  };
  // The rows share one growing roster. It holds 3 members through the first two rows, grows to 4
  // with the third, stays at 4 for the fourth and ends at 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = load_roster().size();
    // Doubled braces are literal braces to fmt, so the first row sends an object with the id
    // new-3. No status is sent, which leaves the one that parsing fills in.
    auto added = add_roster_member(member_of(fmt::format(R"({{"name":"{}","id":"new-{}"}})", c.name, before)));
    ASSERT_TRUE(added) << error_of(added);
    if (c.matched) {
      EXPECT_EQ(load_roster().size(), before);
      // The same input would read "pending" had it made a new member, so the status tells the two
      // paths apart as well as the count does.
      EXPECT_EQ(added->status, "available") << "a reconnect keeps the status sent";
    } else {
      EXPECT_EQ(load_roster().size(), before + 1);
      EXPECT_EQ(added->status, "pending");
      EXPECT_EQ(added->name, c.name);
    }
  }
}

// A reconnect merges field by field. An empty id, skills list or notes text leaves the stored
// value, while role and status are taken even when they only hold the parser's default. The
// assigned task and join time stay as stored: T-9 and "x" in the last row have no effect.
TEST_F(Roster, AReconnectTakesWhatTheCallerSentExceptEmptyListsAndTexts) {
  add(R"({"id":"c1","name":"Bo","role":"medic","skills":["iv"],"notes":"night","status":"busy","assigned_task":"T-1"})");
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {
      {R"({"name":"bo","status":"online"})",
       R"({"id":"c1","name":"Bo","role":"responder","skills":["iv"],"status":"connected","assigned_task":"T-1",)"
       R"("joined_at":"2026-01-02T03:04:05+00:00","notes":"night","avatar_url":""})"},
      {R"({"name":"BO","status":"Online","role":"lead","id":"","skills":[],"notes":""})",
       R"({"id":"c1","name":"Bo","role":"lead","skills":["iv"],"status":"Online","assigned_task":"T-1",)"
       R"("joined_at":"2026-01-02T03:04:05+00:00","notes":"night","avatar_url":""})"},
      {R"({"name":"Bo","id":"c2","skills":["airway"],"notes":"day","joined_at":"x","assigned_task":"T-9"})",
       R"({"id":"c2","name":"Bo","role":"responder","skills":["airway"],"status":"available","assigned_task":"T-1",)"
       R"("joined_at":"2026-01-02T03:04:05+00:00","notes":"day","avatar_url":""})"},
  };
  // The rows act in order on the same member with no reset. The second sets the role to lead, and
  // the third, which sends no role, puts it back to responder. Only the exact text "online" turns
  // into "connected"; "Online" is stored as it came.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const RosterMember back = add(c.sent);
    EXPECT_EQ(records::roster_member_to_json(back), c.stored);
    // Comparing with a list of exactly one member also shows that the third row's new id c2
    // replaced c1 and did not add a second entry.
    EXPECT_EQ(compact(load_roster()), std::string("[") + c.stored + "]");
  }
}

TEST_F(Roster, ANewMemberIsPendingAndKeepsTheIdAndJoinTimeItBrings) {
  // The status sent is overridden, but the join time is not checked as a date and the blanks
  // around the name are stored. Trimming serves the comparison of names, not the stored text.
  const RosterMember kept = add(R"({"id":"dev-9","name":" Cy ","status":"available","joined_at":"yesterday"})");
  EXPECT_EQ(records::roster_member_to_json(kept),
            R"({"id":"dev-9","name":" Cy ","role":"responder","skills":[],"status":"pending","assigned_task":"",)"
            R"("joined_at":"yesterday","notes":"","avatar_url":""})");
}

// Two members added in one second without ids must not share one: an update or a removal by
// id would reach both.
TEST_F(Roster, IdsMadeInOneSecondStayDistinct) {
  EXPECT_EQ(add(R"({"name":"Ann"})").id, "R-20260102-030405");
  // Ann already holds the plain time-based id, so Ben gets the suffix -2, and Cat, who finds both
  // taken, gets -3. The numbering starts at 2 because the plain id counts as the first.
  EXPECT_EQ(add(R"({"name":"Ben"})").id, "R-20260102-030405-2");
  EXPECT_EQ(add(R"({"name":"Cat"})").id, "R-20260102-030405-3");
  ASSERT_TRUE(delete_roster_member("R-20260102-030405"));
  std::vector<std::string> left;
  for (const RosterMember& member : load_roster()) left.push_back(member.id + " " + member.name);
  EXPECT_EQ(left, (std::vector<std::string>{"R-20260102-030405-2 Ben", "R-20260102-030405-3 Cat"}));
  // The plain id is tried before the suffixed ones, so Dan gets it although -2 and -3 are still in
  // use.
  EXPECT_EQ(add(R"({"name":"Dan"})").id, "R-20260102-030405") << "a freed id is taken again";
}

TEST_F(Roster, UpdateReplacesTheWholeMemberUnderTheArgumentId) {
  add(R"({"id":"u1","name":"Di","role":"medic","skills":["iv"]})");
  const std::string before = kivo::testing::slurp(roster_file());
  // Ids are compared exactly, so U1 does not find u1. Names, in contrast, are matched without
  // regard to case.
  EXPECT_EQ(error_of(update_roster_member("U1", member_of(R"({"name":"Di"})"))), "Member U1 not found");
  EXPECT_EQ(kivo::testing::slurp(roster_file()), before);
  // The id inside the member is ignored in favour of the argument. Fields not sent are not kept
  // from the old record either: medic becomes responder, the skills are emptied, and the join time
  // ends up empty because an update does not stamp one.
  auto updated = update_roster_member("u1", member_of(R"({"id":"other","name":"Dee","notes":"n"})"));
  ASSERT_TRUE(updated) << error_of(updated);
  const std::string expected = R"({"id":"u1","name":"Dee","role":"responder","skills":[],"status":"available",)"
                               R"("assigned_task":"","joined_at":"","notes":"n","avatar_url":""})";
  EXPECT_EQ(records::roster_member_to_json(*updated), expected);
  EXPECT_EQ(compact(load_roster()), "[" + expected + "]");
  EXPECT_EQ(activity(), std::vector<std::string>{"Di / joined roster / medic"}) << "an update leaves no entry";
}

TEST_F(Roster, DeleteRemovesEveryMatchAndItsAvatarAndSucceedsForAnUnknownId) {
  add(R"({"id":"d1","name":"A"})");
  add(R"({"id":"d2","name":"B"})");
  // The update leaves d2 with an empty join time and the status "available", which is what the
  // comparison after the removal expects of the survivor.
  ASSERT_TRUE(update_roster_member("d2", member_of(R"({"name":"B2"})")));
  // A join looks for a known name, not a known id, so C becomes a second member under d1. The
  // removal below has to take both A and C.
  add(R"({"id":"d1","name":"C"})");
  ASSERT_TRUE(upload_avatar("d1", {1, 2}));
  auto deleted = delete_roster_member("d1");
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_EQ(*deleted, parse(R"({"deleted":"d1"})"));
  EXPECT_FALSE(fs::exists(avatar_file("d1")));
  EXPECT_EQ(compact(load_roster()), R"([{"id":"d2","name":"B2","role":"responder","skills":[],"status":"available",)"
                                    R"("assigned_task":"","joined_at":"","notes":"","avatar_url":""}])");
  // With the file gone, the next removal starts from no roster at all and names an unknown id, yet
  // it must still answer as a success.
  fs::remove(roster_file());
  auto unknown = delete_roster_member("nobody");
  ASSERT_TRUE(unknown) << error_of(unknown);
  EXPECT_EQ(*unknown, parse(R"({"deleted":"nobody"})"));
  EXPECT_EQ(kivo::testing::slurp(roster_file()), "[]") << "an absent roster is written as an empty one";
  const auto entries = activity();
  // This must stop the test when there are fewer than two entries, since size() - 2 is unsigned
  // and would wrap round.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "system / removed from roster / d1");
  EXPECT_EQ(entries.back(), "system / removed from roster / nobody");
}

TEST_F(Roster, MemberIdsThatCouldLeaveTheAvatarsFolderAreRefused) {
  const std::string longest(128, 'a');
  // Length and characters decide: 128 letters pass and 129 do not. Two dots pass because dots are
  // allowed and the suffix is added to them, which gives the plain file name "...webp" inside the
  // folder, while a slash would start another path component.
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {longest, true}, {longest + "a", false}, {"aZ0.-_", true}, {"", false},
      {"a/b", false},  {"a b", false},         {"..", true},      {"é", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_roster_member_id(c.id), c.valid) << c.id;
    // Only refused ids go on to the calls below, which must all give the same answer before
    // touching a file.
    if (c.valid) continue;
    EXPECT_EQ(error_of(delete_roster_member(c.id)), "Invalid roster member ID") << c.id;
    EXPECT_EQ(error_of(upload_avatar(c.id, {1})), "Invalid roster member ID") << c.id;
    EXPECT_EQ(error_of(get_avatar(c.id)), "Invalid roster member ID") << c.id;
  }
  EXPECT_FALSE(fs::exists(roster_file())) << "a refused id reads and writes nothing";
}

TEST_F(Roster, AvatarsRoundTripAndShowInTheMembersUrl) {
  EXPECT_EQ(error_of(upload_avatar("a1", {1})), "Member a1 not found");
  EXPECT_FALSE(fs::exists(avatar_file("a1")));
  add(R"({"id":"a1","name":"Ed"})");
  EXPECT_EQ(error_of(get_avatar("a1")), "No avatar found");

  // Zero bytes are a valid upload. The file then exists but is empty, which get_avatar tells apart
  // from the missing file that gave "No avatar found" above.
  auto uploaded = upload_avatar("a1", {});
  ASSERT_TRUE(uploaded) << error_of(uploaded);
  EXPECT_EQ(*uploaded, parse(R"({"avatar_url":"/api/roster/a1/avatar"})"));
  EXPECT_EQ(get_avatar("a1"), std::vector<std::uint8_t>{});
  // The URL is worked out when the roster is listed. The roster file holds no trace of it, so the
  // two cannot drift apart when a picture comes or goes.
  EXPECT_EQ(list_roster().value().at(0).avatar_url, "/api/roster/a1/avatar");
  EXPECT_EQ(kivo::testing::slurp(roster_file()).find("/api/roster"), std::string::npos)
      << "the upload does not write the roster";

  ASSERT_TRUE(upload_avatar("a1", {0, 'R', 255}));
  // The length is given because the data starts with a zero byte; built from the literal alone,
  // the string would be empty.
  EXPECT_EQ(kivo::testing::slurp(avatar_file("a1")), std::string("\0R\xff", 3)) << "stored as sent, unencrypted";
  EXPECT_EQ(get_avatar("a1"), (std::vector<std::uint8_t>{0, 'R', 255}));
  EXPECT_TRUE(storage::testing::temp_files_in(data() / "avatars").empty());

  // A reconnect that brings a new id leaves the picture under the old one.
  EXPECT_EQ(add(R"({"id":"a2","name":"ed"})").avatar_url, "");
  // Nobody on the roster has the id a1 any more, yet the picture is still served: reading an
  // avatar depends on the file and not on a member.
  EXPECT_EQ(get_avatar("a1"), (std::vector<std::uint8_t>{0, 'R', 255}));
}

TEST_F(Roster, AFailedAvatarWriteKeepsTheOldPicture) {
  add(R"({"id":"f1","name":"Fay"})");
  ASSERT_TRUE(upload_avatar("f1", {7, 7}));
  {
    // Only the rename onto this avatar fails, so the new bytes have already been written to a
    // temporary file when the error strikes.
    platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
      return op == platform::Op::rename && path == avatar_file("f1") ? ENOSPC : 0;
    });
    const std::string error = error_of(upload_avatar("f1", {9}));
    // The text is checked from both ends because the source path between them is a temporary
    // file's name, which the test does not know.
    EXPECT_TRUE(error.starts_with("Failed to write avatar: Failed to atomically replace " +
                                  avatar_file("f1").string() + " from "))
        << error;
    EXPECT_TRUE(error.ends_with(": No space left on device (os error 28)")) << error;
  }
  EXPECT_EQ(get_avatar("f1"), (std::vector<std::uint8_t>{7, 7}));
  // The temporary file must be removed on the failing path too, or failed uploads would pile up in
  // the folder.
  EXPECT_TRUE(storage::testing::temp_files_in(data() / "avatars").empty());
}

TEST_F(Roster, AnAvatarThatCannotBeReadSaysWhy) {
  // A directory at the avatar's path makes the read fail for a reason other than absence, which
  // must not be reported as "No avatar found". No member is added, since get_avatar does not ask
  // for one.
  fs::create_directories(avatar_file("g1"));
  EXPECT_EQ(error_of(get_avatar("g1")), "Failed to read avatar: Is a directory (os error 21)");
}

// A roster file the store cannot use is an error to its reader (an empty roster would say no
// one is on site), and every change refuses rather than replace it: the first person to join
// must not wipe everyone else.
TEST_F(Roster, AnUnusableRosterFileIsNeverOverwritten) {
  const std::string path = roster_file().string();
  // The rows fail at different depths: text that is not JSON, a list with one bad entry, and JSON
  // of the wrong shape. In the second, the good entry x does not rescue the list; it is refused as
  // a whole.
  struct Case {
    const char* content;
    std::string reason;
  } cases[] = {
      {"[{", "Failed to parse JSON from " + path + ": EOF while parsing an object at line 1 column 2"},
      {R"([{"id":"x","name":"Ok"},{"id":"y"}])", path + " is not a list of roster members: missing field `name`"},
      {R"({"name":"Ok"})", path + " is not a list of roster members: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    kivo::testing::put(roster_file(), c.content);
    const std::string refusal = "Roster store is unavailable: " + c.reason;
    {
      // The capture covers the listing alone, so exactly one error line can be expected, with the
      // same text the caller gets.
      log::Capture capture;
      EXPECT_EQ(error_of(list_roster()), refusal);
      ASSERT_EQ(capture.lines().size(), 1u);
      EXPECT_EQ(capture.lines()[0].level, log::Level::error);
      EXPECT_EQ(capture.lines()[0].message, refusal);
    }
    EXPECT_EQ(error_of(add_roster_member(member_of(R"({"name":"New"})"))), refusal);
    // In the second row x is a readable entry of the file, but the change is still refused.
    EXPECT_EQ(error_of(update_roster_member("x", member_of(R"({"name":"Ok"})"))), refusal);
    EXPECT_EQ(error_of(delete_roster_member("x")), refusal);
    EXPECT_EQ(error_of(upload_avatar("x", {1})), refusal);
    EXPECT_EQ(kivo::testing::slurp(roster_file()), c.content);
  }
  EXPECT_FALSE(fs::exists(avatar_file("x")));
  EXPECT_TRUE(activity().empty()) << "a refused change leaves no entry";
}

TEST_F(Roster, AFailedRosterWriteReturnsTheStoreTextAndKeepsTheActivityEntry) {
  add(R"({"id":"w1","name":"Gil"})");
  const std::string before = kivo::testing::slurp(roster_file());
  // Only the rename onto the roster file fails. The activity log has another path and can still be
  // written.
  platform::ScopedFault fault([&](platform::Op op, const fs::path& path) {
    return op == platform::Op::rename && path == roster_file() ? EIO : 0;
  });
  // The roster was read without trouble here, so the write error comes back without the "Roster
  // store is unavailable" prefix used for a file that does not read.
  const std::string error = error_of(add_roster_member(member_of(R"({"name":"Hal"})")));
  EXPECT_TRUE(error.starts_with("Failed to atomically replace " + roster_file().string() + " from ")) << error;
  EXPECT_EQ(kivo::testing::slurp(roster_file()), before);
  EXPECT_EQ(activity().back(), "Hal / joined roster / responder");
}

// Joins from many threads at once each land once: the roster's lock spans every change.
TEST_F(Roster, ConcurrentJoinsAreNeverLost) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, as the loop variable changes while earlier threads
    // are running.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        RosterMember member;
        member.id = fmt::format("t{}-{}", t, i);
        member.name = member.id;
        member.role = "responder";
        (void)add_roster_member(member);
        // Every other join is a reconnect of the member just added, under another case.
        if (i % 2 == 0) {
          // T0-0 lowers to t0-0, so this second call finds the member just added. The even values
          // of i from 0 to 10 give 6 reconnects a thread.
          member.name = fmt::format("T{}-{}", t, i);
          member.status = "online";
          (void)add_roster_member(member);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> ids;
  std::size_t connected = 0;
  const auto members = load_roster();
  for (const RosterMember& member : members) {
    ids.insert(member.id);
    if (member.status == "connected") ++connected;
  }
  // Eight threads with 12 joins make 96 members. A lost write would give fewer, and a reconnect
  // that missed its name would give more.
  EXPECT_EQ(members.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  // 96 / 2 = 48 members were reconnected; the others keep the "pending" of a first join.
  EXPECT_EQ(connected, static_cast<std::size_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace kivo::commands
