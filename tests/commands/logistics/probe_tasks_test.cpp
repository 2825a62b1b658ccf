// The task commands through the built `kivo-probe cmd`, each run a process of its own with the
// data directory in a temporary folder: what a tester sees from the command line.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/storage_test_env.hpp"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::run_program;
using storage::testing::put;
using storage::testing::slurp;

// Runs the task commands as separate processes and compares their exit codes, replies and recorded
// events, mostly byte for byte. A test builds its state by running commands, or puts a damaged
// file in place, and later runs find that state on disk. Generated ids and times are first
// captured from a reply with a regular expression and then put into the expected texts, so that
// one task can be followed from its creation through the chat and the events to the listing.
class ProbeTasks : public storage::testing::DataDirTest {
 protected:
  // Takes the whole argument list, so a test can put --events and its file before the command
  // name; cmd itself is added in front.
  kivo::testing::ProgramRun cmd(const std::vector<std::string>& args) {
    std::vector<std::string> all{"cmd"};
    all.insert(all.end(), args.begin(), args.end());
    // The zone is set to UTC so that stamps end in +00:00, which the patterns below require
    // whatever zone the machine uses.
    return run_program(KIVO_PROBE_PATH, all, {}, {{"KIVO_DATA_DIR", data().string()}, {"TZ", "UTC"}});
  }
  fs::path events() const { return root() / "ev"; }
  fs::path tasks_file() const { return data() / "_tasks.json"; }
};

// The task of a reply made from {"title": ...} alone, with its id and stamp, in declared order.
std::string plain_task(const std::string& id, const std::string& title, const std::string& stamp) {
  // The one stamp fills both created_at and updated_at, as a new task has not changed since. The
  // arguments are inserted without escaping, so pass no quotes or backslashes.
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","description":"","priority":"normal","status":"open","assignee_id":"","assignee_name":"",)"
         R"("created_by":"","created_by_id":"","created_at":")" + stamp + R"(","updated_at":")" + stamp +
         R"(","due_hint":"","category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)"
         R"("requester_client_id":"","location_snapshot":"","assistance_type":""})";
}

TEST_F(ProbeTasks, CreateTaskStoresPostsBroadcastsAndEmitsTheDesktopEvent) {
  // The spaces around the title must be gone in the reply. No id is sent, so the program has to
  // make one.
  const auto run = cmd({"--events", events().string(), "create_task", R"({"task":{"title":"  Fetch O2  "}})"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::smatch match;
  // Captures the generated id, T- and twelve hex digits, and the creation time. The loose parts of
  // the pattern are covered by the exact comparison that follows.
  ASSERT_TRUE(std::regex_match(
      run.out, match,
      std::regex(R"re(^\{"id":"(T-[0-9a-f]{12})","title":"Fetch O2",.*"created_at":"([0-9T:.+-]+\+00:00)",.*\}$)re")))
      << run.out;
  const std::string id = match[1];
  const std::string stamp = match[2];
  EXPECT_EQ(run.out, plain_task(id, "Fetch O2", stamp));

  // The mesh notice carries the task with its keys in alphabetical order, while the reply and the
  // desktop event use the declared order. The same task therefore needs two expected texts.
  const std::string sorted_task =
      R"({"assignee_id":"","assignee_name":"","assistance_type":"","category":"","created_at":")" + stamp +
      R"(","created_by":"","created_by_id":"","description":"","due_hint":"","escalate_at":"","id":")" + id +
      R"(","location_snapshot":"","patient_id":"","priority":"normal","request_id":"","request_kind":"",)"
      R"("requester_client_id":"","status":"open","title":"Fetch O2","updated_at":")" + stamp + R"("})";
  const std::string lines = slurp(events());
  std::smatch chat_time;
  // The chat message has a time of its own that may differ from the task's stamp, so it is
  // captured separately.
  ASSERT_TRUE(std::regex_search(lines, chat_time, std::regex(R"re("timestamp":"([^"]+)","type":"chat")re"))) << lines;
  // Compares the complete file: the chat post, the task notice and the desktop event, in that
  // order and with nothing after them. As the task has no description, the chat text ends at the
  // title.
  EXPECT_EQ(lines, R"({"kind":"mesh","payload":{"message":"📋 TASK [)" + id +
                       R"(]: Fetch O2","sender_name":"Task Board","target_name":"","timestamp":")" +
                       std::string(chat_time[1]) + R"(","type":"chat"}})" + "\n" +
                       R"({"kind":"mesh","payload":{"task":)" + sorted_task + R"(,"type":"new_task_notify"}})" + "\n" +
                       R"({"kind":"event","name":"task-created","payload":)" + plain_task(id, "Fetch O2", stamp) +
                       "}\n");

  // A new process finds the post, so the chat message was stored as well as sent.
  const auto chat = cmd({"get_chat", "{}"});
  EXPECT_NE(chat.out.find(R"("message":"📋 TASK [)" + id + R"(]: Fetch O2")"), std::string::npos) << chat.out;
  EXPECT_NE(chat.out.find(R"("sender_name":"Task Board","sender_role":"system")"), std::string::npos) << chat.out;

  const auto listed = cmd({"list_tasks", "{}"});
  EXPECT_EQ(listed.out, "[" + plain_task(id, "Fetch O2", stamp) + "]");
}

TEST_F(ProbeTasks, AnUnreadableTaskFileIsUnavailableAndRefusesCreationLeavingIt) {
  put(tasks_file(), "{");
  const auto listed = cmd({"list_tasks", "{}"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "\"Task store is unavailable: Failed to parse JSON from " + tasks_file().string() +
                            ": EOF while parsing an object at line 1 column 1\"");
  // The failure is also written to standard error, beside the reply on standard output.
  EXPECT_NE(listed.err.find("Task store is unavailable: "), std::string::npos) << listed.err;
  const auto created = cmd({"create_task", R"({"task":{"title":"Fetch O2"}})"});
  EXPECT_EQ(created.exit_code, 1);
  EXPECT_EQ(created.out, "\"Task store is unavailable: Failed to parse JSON from " + tasks_file().string() +
                             ": EOF while parsing an object at line 1 column 1\"");
  // The refused creation must not replace the damaged file with a new list holding just its own
  // task.
  EXPECT_EQ(slurp(tasks_file()), "{");
}

// The board's copy still shows the task assigned; someone else finishes it; "Start" is then
// pressed on the old copy. The task stays done.
TEST_F(ProbeTasks, AStaleStartNeverReopensADoneTask) {
  // Both preparing steps are fatal on failure: unless the task really is done, the refusal below
  // would prove nothing. Here the caller's own id and status are accepted.
  ASSERT_EQ(cmd({"create_task", R"({"task":{"id":"T-1","title":"Fetch O2","status":"assigned"}})"}).exit_code, 0);
  ASSERT_EQ(cmd({"update_task", R"({"taskId":"T-1","task":{"title":"Fetch O2","status":"done"}})"}).exit_code, 0);
  // The update names the status it wants, and the store compares that with the saved one. Going
  // from done to in_progress is refused, and the listing confirms that done was kept.
  const auto stale = cmd({"update_task", R"({"taskId":"T-1","task":{"title":"Fetch O2","status":"in_progress"}})"});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.out, R"("Task T-1 is already done: reload the board before changing it to in_progress")");
  const auto listed = cmd({"list_tasks", "{}"});
  EXPECT_NE(listed.out.find(R"("status":"done")"), std::string::npos) << listed.out;
}

TEST_F(ProbeTasks, RefusalsAndRepliesOfTheOtherCommands) {
  // The claim and delete cases below need this task. It has no status, so it is open, and the
  // filter for done finds nothing.
  ASSERT_EQ(cmd({"create_task", R"({"task":{"id":"T-1","title":"a"}})"}).exit_code, 0);
  struct Case {
    const char* command;
    const char* args;
    int exit_code;
    const char* out;
  };
  // The order matters. T-1 is deleted next to last, so the final unfiltered listing must be empty,
  // which also shows that the refused creations stored nothing. Priorities are case-sensitive, as
  // Urgent is refused. A missing and a null member give the same refusal, and a null status means
  // no filter.
  const Case cases[] = {
      {"create_task", R"({"task":{}})", 1, R"("invalid args `task` for command `create_task`: missing field `title`")"},
      {"create_task", R"({"task":{"title":"b","priority":1}})", 1,
       R"("invalid args `task` for command `create_task`: invalid type: integer `1`, expected a string")"},
      {"create_task", R"({"task":{"title":"b","priority":"Urgent"}})", 1, R"("Invalid task priority")"},
      {"update_task", R"({"task":{"title":"b"}})", 1,
       R"("invalid args `taskId` for command `update_task`: command update_task missing required key taskId")"},
      {"update_task", R"({"taskId":"T-9","task":{"title":"b"}})", 1, R"("Task T-9 not found")"},
      {"claim_task", R"({"taskId":"T-1"})", 1, R"("Signed member identity is required to claim a task")"},
      {"claim_task", R"({"taskId":"T-1","memberId":null,"memberName":null})", 1,
       R"("Signed member identity is required to claim a task")"},
      {"list_tasks", R"({"status":7})", 1,
       R"("invalid args `status` for command `list_tasks`: invalid type: integer `7`, expected a string")"},
      {"list_tasks", R"({"status":"done"})", 0, "[]"},
      {"delete_task", R"({"taskId":"  "})", 1, R"("Task ID is required")"},
      {"delete_task", R"({"taskId":"T-1"})", 0, R"({"deleted":"T-1"})"},
      {"list_tasks", R"({"status":null})", 0, "[]"},
  };
  for (const Case& c : cases) {
    const auto run = cmd({c.command, c.args});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.command << " " << c.args;
    EXPECT_EQ(run.out, c.out) << c.command << " " << c.args;
  }
}

TEST_F(ProbeTasks, ClaimReturnsTheAssignedTaskInDeclaredOrder) {
  // Sends a fixed creation time, so the claim can be shown to keep it.
  ASSERT_EQ(cmd({"create_task", R"({"task":{"id":"T-1","title":"a","created_at":"2026-01-01T00:00:00+00:00"}})"}).exit_code,
            0);
  const auto claimed = cmd({"claim_task", R"({"taskId":"T-1","memberId":"m-1","memberName":"Bob"})"});
  ASSERT_EQ(claimed.exit_code, 0) << claimed.out;
  // The claim sets the status, the assignee's id and name, and a new updated_at. The pattern
  // covers the whole reply, so each other field must still hold its earlier value.
  EXPECT_TRUE(std::regex_match(
      claimed.out,
      std::regex(R"re(^\{"id":"T-1","title":"a","description":"","priority":"normal","status":"assigned",)re"
                 R"re("assignee_id":"m-1","assignee_name":"Bob","created_by":"","created_by_id":"",)re"
                 R"re("created_at":"2026-01-01T00:00:00\+00:00","updated_at":"[^"]+\+00:00","due_hint":"",)re"
                 R"re("category":"","escalate_at":"","request_kind":"","request_id":"","patient_id":"",)re"
                 R"re("requester_client_id":"","location_snapshot":"","assistance_type":""\}$)re")))
      << claimed.out;
  // A second member is turned away, so the first claim stands.
  EXPECT_EQ(cmd({"claim_task", R"({"taskId":"T-1","memberId":"m-2","memberName":"Cy"})"}).out,
            R"("Task is already assigned")");
}

}  // namespace
}  // namespace kivo::commands
