// The task record: work handed out on site, an automatic restock task or a patient's help
// request. One shape everywhere: the `task` argument of create_task and update_task, the
// bodies of the task routes, each entry of `_tasks.json`, the payload of "task-created" and
// the `task` of the mesh's task events.
//
// Every field is text and takes any text; which priorities, statuses, ids and times are
// acceptable is for the task operations to decide. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"

namespace kivo::records {

struct Task {
  std::string id;  // "T-" + 12 hex digits when the task operations assign it
  std::string title;
  std::string description;
  std::string priority;  // "critical", "urgent", "normal" or "low" for the task operations
  std::string status;    // "open", "assigned", "in_progress", "done" or "cancelled"
  std::string assignee_id;
  std::string assignee_name;
  std::string created_by;
  std::string created_by_id;
  std::string created_at;  // RFC 3339
  std::string updated_at;
  std::string due_hint;
  std::string category;
  std::string escalate_at;
  std::string request_kind;  // "assistance" for a patient's help request
  std::string request_id;
  std::string patient_id;
  std::string requester_client_id;
  std::string location_snapshot;
  std::string assistance_type;
  friend bool operator==(const Task&, const Task&) = default;
};

template <>
struct Record<Task> {
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = std::tuple{
      defaulted("id", &Task::id),
      required("title", &Task::title),
      defaulted("description", &Task::description),
      defaulted("priority", &Task::priority, "normal"),
      defaulted("status", &Task::status, "open"),
      defaulted("assignee_id", &Task::assignee_id),
      defaulted("assignee_name", &Task::assignee_name),
      defaulted("created_by", &Task::created_by),
      defaulted("created_by_id", &Task::created_by_id),
      defaulted("created_at", &Task::created_at),
      defaulted("updated_at", &Task::updated_at),
      defaulted("due_hint", &Task::due_hint),
      defaulted("category", &Task::category),
      defaulted("escalate_at", &Task::escalate_at),
      defaulted("request_kind", &Task::request_kind),
      defaulted("request_id", &Task::request_id),
      defaulted("patient_id", &Task::patient_id),
      defaulted("requester_client_id", &Task::requester_client_id),
      defaulted("location_snapshot", &Task::location_snapshot),
      defaulted("assistance_type", &Task::assistance_type),
  };
};

// From a JSON value in object or array form; the error is the plain reader text. The value
// stays with the caller (read_task_value, task_from_value) or is handed over
// (deserialize_task_seq: the task store's entries and the task routes' bodies).
Result<Task> read_task_value(const json::Value& value);
inline Result<Task> task_from_value(const json::Value& value) { return read_task_value(value); }
Result<Task> deserialize_task_seq(json::Value&& value);
// The whole `_tasks.json` array; the first entry that fails to read fails the list.
Result<std::vector<Task>> tasks_from_value(json::Value&& value);

// Compact, the 20 keys in declaration order, none left out (command replies, "task-created").
void task_to_json(const Task& task, std::string& out);  // appends
std::string task_to_json(const Task& task);
// The object value, keys sorted (`_tasks.json`, HTTP replies, mesh events).
json::Value task_to_value(const Task& task);

}  // namespace kivo::records
