// The ward, site map and roster commands through the built `kivo-probe cmd`, each run a
// process of its own on a fresh data directory: what a tester sees from the command line.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../storage/storage_test_env.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ProgramRun;
using kivo::testing::run_program;
using storage::testing::slurp;

// Exercises the ward, site map and roster commands, one process per command, with the files in the
// data directory carrying state from one run to the next. The tests follow a record through its
// life: the default answer, a save, a read by another process, a refusal and a deletion. Replies
// are compared as exact text, which makes key order part of the contract. This constant is the
// listing's single entry before any ward has been saved.
constexpr const char* kDefaultWard =
    R"({"id":"ward-1","name":"Ward Alpha","columns":4,"rooms":["R01","R02","R03","R04","R05","R06","R07","R08",)"
    R"("R09","R10","R11","R12","R13","R14","R15","R16","R17","R18","R19","R20"]})";

class ProbeWardsRoster : public storage::testing::DataDirTest {
 protected:
  ProgramRun cmd(const std::string& command, const std::string& args) {
    // UTC makes the roster's joined_at end in +00:00, as the pattern in the rejoin test requires.
    return run_program(KIVO_PROBE_PATH, {"cmd", command, args}, {}, {{"KIVO_DATA_DIR", data().string()}, {"TZ", "UTC"}});
  }
};

TEST_F(ProbeWardsRoster, WardCommandsAnswerInTheRecordsOwnOrder) {
  // The listing takes no arguments: an unrelated id or a malformed config is ignored, not refused.
  for (const char* args : {"{}", R"({"id":"other"})", R"({"config":[1]})"}) {
    const ProgramRun listed = cmd("list_wards", args);
    EXPECT_EQ(listed.exit_code, 0) << args;
    EXPECT_EQ(listed.out, std::string("[") + kDefaultWard + "]") << args;
  }
  const ProgramRun missing = cmd("save_ward_config", R"({"config":{"id":"a","name":"b","rooms":[]}})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "\"invalid args `config` for command `save_ward_config`: missing field `columns`\"");

  // The sent id a is replaced by ward-1, so the save overwrites the default ward instead of adding
  // a second one.
  const ProgramRun saved = cmd("save_ward_config", R"({"config":{"id":"a","name":"b","columns":2,"rooms":["x"]}})");
  EXPECT_EQ(saved.out, R"({"id":"ward-1","name":"b","columns":2,"rooms":["x"]})");
  // A null id reads ward-1.
  EXPECT_EQ(cmd("get_ward_config", R"({"id":null})").out, R"({"id":"ward-1","name":"b","columns":2,"rooms":["x"]})");

  const ProgramRun deleted = cmd("delete_ward", R"({"id":"ward-1"})");
  EXPECT_EQ(deleted.exit_code, 0);
  EXPECT_EQ(deleted.out, R"({"deleted":"ward-1","patientsRelocated":0,"status":"ok"})");
  const ProgramRun again = cmd("delete_ward", R"({"id":"ward-1"})");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, R"("Ward not found")");
  // An emptied store stays empty; the default ward does not come back after its deletion.
  EXPECT_EQ(cmd("list_wards", "{}").out, "[]");
}

TEST_F(ProbeWardsRoster, AnUnreadableWardStoreIsRefusedAndKept) {
  storage::testing::put(data() / "_wards.json", "{");
  const ProgramRun listed = cmd("list_wards", "{}");
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "\"Ward store is unavailable: Failed to parse JSON from " + (data() / "_wards.json").string() +
                            ": EOF while parsing an object at line 1 column 1\"");
  // These arguments are valid, so the refusal comes from the damaged store and not from the
  // config.
  const ProgramRun refused = cmd("save_ward_config", R"({"config":{"id":"a","name":"b","columns":2,"rooms":[]}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "\"Ward store is unavailable: Failed to parse JSON from " + (data() / "_wards.json").string() +
                             ": EOF while parsing an object at line 1 column 1\"");
  EXPECT_EQ(slurp(data() / "_wards.json"), "{");
}

TEST_F(ProbeWardsRoster, SiteMapKeepsAnyJsonValue) {
  EXPECT_EQ(cmd("load_sitemap", "{}").out, R"({"pivots":{},"positions":{}})");
  // Null is a value like any other here: it is saved, and the next load gives null rather than the
  // default layout. Only leaving the key out is refused.
  EXPECT_EQ(cmd("save_sitemap", R"({"layout":null})").out, R"({"revision":0,"status":"ok"})");
  EXPECT_EQ(cmd("load_sitemap", "{}").out, "null");
  const ProgramRun missing = cmd("save_sitemap", "{}");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out,
            "\"invalid args `layout` for command `save_sitemap`: command save_sitemap missing required key layout\"");
}

TEST_F(ProbeWardsRoster, ARejoinUnderTheSameNameReconnects) {
  const ProgramRun joined = cmd("add_roster_member", R"({"member":{"name":"alice"}})");
  ASSERT_EQ(joined.exit_code, 0) << joined.out << joined.err;
  std::smatch stamp;
  // Captures the generated id and the joining time, which the later replies must repeat.
  ASSERT_TRUE(std::regex_match(
      joined.out, stamp,
      std::regex(R"re(\{"id":"(R-[0-9]{8}-[0-9]{6})","name":"alice",.*"joined_at":"([0-9T:.+-]+\+00:00)".*)re")))
      << joined.out;
  const std::string id = stamp[1];
  const std::string joined_at = stamp[2];
  // Status is the only part that varies. Using this for the second join too proves that the id,
  // the name and joined_at are kept.
  const auto member = [&](const std::string& status) {
    return R"({"id":")" + id + R"(","name":"alice","role":"responder","skills":[],"status":")" + status +
           R"(","assigned_task":"","joined_at":")" + joined_at + R"(","notes":"","avatar_url":""})";
  };
  EXPECT_EQ(joined.out, member("pending"));
  // The name matches alice once its spaces are trimmed and its case is ignored. The member becomes
  // connected, although the request says online.
  const ProgramRun again = cmd("add_roster_member", R"({"member":{"name":" Alice ","status":"online"}})");
  EXPECT_EQ(again.out, member("connected"));
  // One entry in the list shows that the rejoin added no second member.
  EXPECT_EQ(cmd("list_roster", "{}").out, "[" + member("connected") + "]");
}

TEST_F(ProbeWardsRoster, AvatarsTravelAsArraysOfNumbers) {
  ASSERT_EQ(cmd("add_roster_member", R"({"member":{"id":"m1","name":"Bo"}})").exit_code, 0);
  const ProgramRun uploaded = cmd("upload_avatar", R"({"memberId":"m1","data":[0,255,7]})");
  EXPECT_EQ(uploaded.out, R"({"avatar_url":"/api/roster/m1/avatar"})");
  EXPECT_EQ(cmd("get_avatar", R"({"memberId":"m1"})").out, "[0,255,7]");
  // An empty array is a valid upload and replaces the earlier bytes. Reading it back gives an
  // empty array, which differs from having no avatar.
  EXPECT_EQ(cmd("upload_avatar", R"({"memberId":"m1","data":[]})").out, R"({"avatar_url":"/api/roster/m1/avatar"})");
  EXPECT_EQ(cmd("get_avatar", R"({"memberId":"m1"})").out, "[]");
  // The values lie just outside a byte's range of 0 to 255, or are not numbers. The message holds
  // backslashes because its quotes are escaped inside the JSON reply.
  struct Case {
    const char* data;
    const char* message;
  } refused[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {R"(["a"])", "invalid type: string \\\"a\\\", expected u8"},
  };
  for (const auto& c : refused) {
    const ProgramRun run = cmd("upload_avatar", std::string(R"({"memberId":"m1","data":)") + c.data + "}");
    EXPECT_EQ(run.exit_code, 1) << c.data;
    EXPECT_EQ(run.out, std::string("\"invalid args `data` for command `upload_avatar`: ") + c.message + "\"") << c.data;
  }
  EXPECT_EQ(cmd("get_avatar", R"({"memberId":"m1"})").out, "[]") << "a refused upload writes nothing";
  // An id with path characters is refused as invalid before any question of whether an avatar
  // exists.
  EXPECT_EQ(cmd("get_avatar", R"({"memberId":"../m1"})").out, R"("Invalid roster member ID")");
  EXPECT_EQ(cmd("delete_roster_member", R"({"memberId":"m1"})").out, R"({"deleted":"m1"})");
  // Deleting the member removed the avatar too, so even the empty one is gone.
  EXPECT_EQ(cmd("get_avatar", R"({"memberId":"m1"})").out, R"("No avatar found")");
}

}  // namespace
}  // namespace kivo::commands
