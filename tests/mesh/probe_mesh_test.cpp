// The mesh and chat commands through the built `kivo-probe cmd`, each run a process of its
// own with the data directory in a temporary folder: what a tester sees from the command line.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../storage/storage_test_env.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;
using kivo::testing::run_program;
using storage::testing::slurp;

// Compares whole answers, so a changed key, order or default in the JSON shows up at once. cmd()
// puts the command line together and returns exit code, standard output and standard error.
// Nothing survives in memory from one call to the next: what a later call sees, such as the chat
// copy of an emergency or an uploaded attachment, has gone through the data directory. Values that
// differ by run, such as ids and times, are matched by pattern or cut from the answer and put into
// the expected text.
class ProbeMesh : public storage::testing::DataDirTest {
 protected:
  // The word cmd goes first, so args may open with an option, as in --events and its file, ahead
  // of the command's name. Passing data() on each call is what lets one call read what another
  // stored.
  kivo::testing::ProgramRun cmd(const std::vector<std::string>& args) {
    std::vector<std::string> all{"cmd"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(KIVO_PROBE_PATH, all, {}, {{"KIVO_DATA_DIR", data().string()}, {"TZ", "UTC"}});
  }
  fs::path events() const { return root() / "ev"; }
};

// The client id is echoed as given, even when empty. A missing clientId is another failure, one of
// decoding, and its message has to name the key.
TEST_F(ProbeMesh, PromoteIsAlwaysRefused) {
  auto run = cmd({"mesh_promote", R"({"clientId":"abc"})"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, R"("Cannot promote abc: KIVO v1 keeps encrypted storage on the installed conductor")");
  run = cmd({"mesh_promote", R"({"clientId":""})"});
  EXPECT_EQ(run.out, R"("Cannot promote : KIVO v1 keeps encrypted storage on the installed conductor")");
  run = cmd({"mesh_promote", "{}"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("clientId"), std::string::npos) << run.out;
}

TEST_F(ProbeMesh, StatusCommandsOfAnEmptyRegistry) {
  struct Case {
    const char* command;
    const char* out;
  } cases[] = {
      {"mesh_clients", "[]"},
      {"mesh_leader_info", R"({"is_local_leader":true,"leader_id":null})"},
      {"active_video_calls", R"({"active_calls":0,"connected_clients":0})"},
      {"mesh_snapshot", R"({"chat":[],"clients":[],"conductor":"local"})"},
      {"get_chat", "[]"},
      {"clear_chat", R"({"status":"ok"})"},
  };
  for (const auto& c : cases) {
    const auto run = cmd({c.command, "{}"});
    EXPECT_EQ(run.exit_code, 0) << c.command;
    EXPECT_EQ(run.out, c.out) << c.command;
  }
  // Kept out of the table because local_ip depends on the machine; the other fields are still
  // matched exactly.
  const auto status = cmd({"mesh_status", "{}"});
  EXPECT_TRUE(std::regex_match(status.out, std::regex(
      R"(^\{"conductor":"local","connected":0,"local_ip":"[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+","port":7777\}$)")))
      << status.out;
}

TEST_F(ProbeMesh, StatusWithoutANetworkReportsLoopback) {
  const auto run = run_program("/usr/bin/unshare", {"-n", KIVO_PROBE_PATH, "cmd", "mesh_status", "{}"}, {},
                               {{"KIVO_DATA_DIR", data().string()}});
  // Creating the namespace needs rights that the machine may not grant, hence a skip and not a
  // failure.
  if (run.exit_code != 0) GTEST_SKIP() << "no network namespace here: " << run.err;
  EXPECT_EQ(run.out, R"({"conductor":"local","connected":0,"local_ip":"127.0.0.1","port":7777})");
}

TEST_F(ProbeMesh, SendChatSealsTheStoreAndReportsTheEvent) {
  const auto run = cmd({"--events", events().string(), "send_chat",
                        R"({"msg":{"sender_name":"Ann","sender_role":"medic","message":"hi"}})"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::smatch id;
  // The delimiter re is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  ASSERT_TRUE(std::regex_search(run.out, id, std::regex(R"re("id":"(MSG-[0-9]{14}-[0-9a-f]{8})")re"))) << run.out;
  std::smatch stamp;
  ASSERT_TRUE(std::regex_search(run.out, stamp, std::regex(R"re("timestamp":"([^"]+)")re")));
  // Id and timestamp come from the answer itself; all else is fixed, including the empty defaults
  // for fields the request left out.
  EXPECT_EQ(run.out, R"({"id":")" + id[1].str() + R"(","sender_name":"Ann","sender_role":"medic","message":"hi",)"
                         R"("target_name":"","timestamp":")" + stamp[1].str() +
                         R"(","reactions":{},"translations":{},"attachment_url":"","attachment_name":"","reply_to":""})");
  // A store written as plain JSON would begin with a bracket, not with this marker.
  EXPECT_EQ(slurp(data() / "_chat.json").substr(0, 8), "KIVOENC1");
  // The event is shorter than the answer, with no id and no sender_role, but must carry the same
  // timestamp. The closing newline shows that one event is one line.
  EXPECT_EQ(slurp(events()), R"({"kind":"mesh","payload":{"message":"hi","sender_name":"Ann","target_name":"",)"
                             R"("timestamp":")" + stamp[1].str() + R"(","type":"chat"}})" + "\n");
  // The argument is called msg; the same object under another key is refused.
  EXPECT_EQ(cmd({"send_chat", R"({"message":{"sender_name":"Ann","sender_role":"medic","message":"hi"}})"}).exit_code, 1);
}

TEST_F(ProbeMesh, EmergencyReportsItsEventLogLineAndChatCopy) {
  const auto run = cmd({"--events", events().string(), "mesh_emergency",
                        R"({"req":{"ward":"W1","bed":"3","categories":["pain"],"categories_text":"Pain","sender_name":"Bo"}})"});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find(R"("notes":"EMERGENCY in W1 bed 3: Pain")"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"("sound":"emergency")"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("🚨 EMERGENCY broadcast: W1 bed 3 — EMERGENCY in W1 bed 3: Pain"), std::string::npos) << run.err;
  // The event's payload must equal the printed answer byte for byte, so both have to come from the
  // same broadcast.
  EXPECT_EQ(slurp(events()), R"({"kind":"mesh","payload":)" + run.out + "}\n");
  // A second process reads the chat, so the copy must have been stored before the first one ended.
  // Its role is system although the sender is Bo.
  const auto chat = cmd({"get_chat", "{}"});
  EXPECT_TRUE(std::regex_match(chat.out, std::regex(
      R"(^\[\{"id":"EMRG-[0-9]{8}-[0-9]{6}-[0-9]{9}","message":"🚨 EMERGENCY: EMERGENCY in W1 bed 3: Pain — W1 bed 3",)"
      R"("sender_name":"Bo","sender_role":"system","target_name":"","timestamp":"[^"]+"\}\]$)"))) << chat.out;
}

TEST_F(ProbeMesh, ArgumentsAreDecodedByTheCommandRules) {
  // A null limit counts as no limit given, while a negative number fails to decode.
  EXPECT_EQ(cmd({"get_chat", R"({"limit":null})"}).exit_code, 0);
  EXPECT_EQ(cmd({"get_chat", R"({"limit":-5})"}).exit_code, 1);
  const auto uploaded = cmd({"upload_chat_attachment", R"({"filename":"a.txt","data":[]})"});
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.out;
  std::smatch name;
  // The stored name gets 14 digits in front, so the attachment can be fetched only by the name
  // returned here, not by a.txt.
  ASSERT_TRUE(std::regex_match(uploaded.out, name, std::regex(R"re(^\{"filename":"([0-9]{14}-a\.txt)"\}$)re"))) << uploaded.out;
  EXPECT_EQ(cmd({"get_chat_attachment", R"({"filename":")" + name[1].str() + R"("})"}).out, "[]");
  EXPECT_EQ(cmd({"react_to_message", R"({"messageId":"x","emoji":"👍","memberName":"Ann"})"}).out,
            R"("Message not found")");
  EXPECT_EQ(cmd({"get_thread", R"({"name":"Ann","myName":"Bob"})"}).out, "[]");
  // Neither an empty category list nor the absence of categories_text is an error.
  EXPECT_EQ(cmd({"mesh_alert", R"({"req":{"ward":"W1","bed":"3","categories":[],"sender_name":"Bo"}})"}).exit_code, 0);
  EXPECT_EQ(cmd({"mesh_announcement", R"({"req":{"message":"m","sender_name":"Bo"}})"}).exit_code, 0);
}

}  // namespace
}  // namespace kivo::mesh
