/*
 * Binds the shared record reader and writer to Task, so keys, defaults and text order come from
 * Record<Task>.
 */
#include "records/task_record.hpp"

#include "records/record_engine.hpp"
#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

Result<Task> read_task_value(const json::Value& value) { return with_message(read_record_from_value<Task>(value)); }

Result<Task> deserialize_task_seq(json::Value&& value) {
  // The named parameter is an lvalue here; without std::move it would be passed on as in
  // read_task_value.
  return with_message(read_record_from_value<Task>(std::move(value)));
}

Result<std::vector<Task>> tasks_from_value(json::Value&& value) {
  return with_message(read_record_from_value<std::vector<Task>>(std::move(value)));
}

void task_to_json(const Task& task, std::string& out) { write_record_json(task, out); }
std::string task_to_json(const Task& task) { return record_to_json(task); }
json::Value task_to_value(const Task& task) { return record_to_value(task); }

}  // namespace kivo::records
