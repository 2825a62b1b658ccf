// Fixtures of the task board tests: a data directory of its own with a fixed clock in UTC
// (from the mesh tests), a record of every broadcast, and short views of what a change left
// behind: the task file's bytes, the activity entries and the chat messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/logistics/tasks.hpp"
#include "mesh/chat.hpp"
#include "mesh/mesh_test_env.hpp"
#include "records/task_record.hpp"
#include "storage/activity_log.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands::testing {

namespace fs = std::filesystem;
using mesh::testing::at;
using mesh::testing::BroadcastRecorder;
using mesh::testing::parse;
using records::Task;
using storage::testing::put;
using storage::testing::slurp;

inline Task titled(std::string title, std::string id = "") {
  Task task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.priority = "normal";
  task.status = "open";
  return task;
}

template <class R>
std::string error_of(const R& result) {
  return result ? std::string("<no error>") : std::string(result.error());
}

inline std::string text_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  const json::Value* member = object ? object->find(key) : nullptr;
  return member && member->as_string() ? *member->as_string() : std::string("<absent>");
}

class TaskBoardTest : public mesh::testing::MeshTest {
 protected:
  fs::path tasks_file() const { return data() / "_tasks.json"; }
  std::string tasks_text() const { return slurp(tasks_file()); }
  void store_tasks_json(std::string_view json_array) {
    ASSERT_TRUE(storage::write_json_secure(tasks_file(), parse(json_array)));
  }
  std::vector<std::string> ids_on_board() const {
    std::vector<std::string> ids;
    for (const Task& task : load_tasks()) ids.push_back(task.id);
    return ids;
  }
  // "who|action|target" of every activity entry, oldest first.
  std::vector<std::string> activity() const {
    std::vector<std::string> lines;
    if (!fs::exists(storage::activity_log_path())) return lines;
    auto log = storage::read_json_secure(storage::activity_log_path());
    EXPECT_TRUE(log) << (log ? "" : log.error());
    if (!log || !log->as_array()) return lines;
    for (const json::Value& entry : *log->as_array()) {
      lines.push_back(text_member(entry, "who") + "|" + text_member(entry, "action") + "|" + text_member(entry, "target"));
    }
    return lines;
  }
  // "sender_name|sender_role|message" of every stored chat message, oldest first.
  std::vector<std::string> chat() const {
    std::vector<std::string> lines;
    auto messages = mesh::get_chat(std::nullopt);
    EXPECT_TRUE(messages) << (messages ? "" : messages.error());
    if (!messages || !messages->as_array()) return lines;
    for (const json::Value& message : *messages->as_array()) {
      lines.push_back(text_member(message, "sender_name") + "|" + text_member(message, "sender_role") + "|" +
                      text_member(message, "message"));
    }
    return lines;
  }
  // The `type` of every task event broadcast (chat broadcasts left out).
  std::vector<std::string> task_event_types() const {
    std::vector<std::string> types;
    for (const std::string& seen : broadcasts_.seen()) {
      const std::string type = text_member(parse(seen), "type");
      if (type != "chat") types.push_back(type);
    }
    return types;
  }

  BroadcastRecorder broadcasts_;
};

}  // namespace kivo::commands::testing
