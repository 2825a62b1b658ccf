/*
 * Creates, lists and cancels patients' help requests and applies task updates sent by field
 * devices, all on the shared task board. New requests go through insert_task, while cancelling and
 * updating open the board, find the task, check it, change it in place and save. The activity
 * entry and the broadcast come only after a successful save, so a refused or unsaved change is not
 * announced.
 */
#include "commands/logistics/assistance.hpp"

#include <utility>

#include <fmt/format.h>

#include "commands/logistics/task_events.hpp"
#include "commands/logistics/tasks.hpp"
#include "commands/record_order.hpp"
#include "storage/activity_log.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {

using records::Task;

std::string normalize_assistance_type(std::string_view assistance_type) {
  std::string type(text::trim_white_space(assistance_type));
  for (char& c : type) {
    // Only ASCII capitals change, so the bytes of multi-byte UTF-8 characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type.empty() ? std::string("general") : type;
}

Result<Task> create_assistance_request(std::string_view patient_id, std::string_view requester_client_id,
                                       std::string_view requester_name, std::string_view location,
                                       std::string_view request_id, std::string_view assistance_type) {
  // Normalized before use, so " URGENT " is stored as "urgent" and also gets the urgent priority
  // below.
  const std::string type = normalize_assistance_type(assistance_type);
  Task task;
  task.title = fmt::format("Assistance requested: {}", requester_name);
  // Without a location the sentence ends after "assistance" instead of with an empty "from".
  task.description = location.empty()
                         ? fmt::format("{} requested {} assistance.", requester_name, type)
                         : fmt::format("{} requested {} assistance from {}.", requester_name, type, location);
  task.priority = type == "urgent" ? "urgent" : "normal";
  task.status = "open";
  task.created_by = std::string(requester_name);
  // update_task_from_field compares this id with the acting device's, which lets the requester
  // update its own request later.
  task.created_by_id = std::string(requester_client_id);
  task.due_hint = "Now";
  task.category = "bed_assist";
  task.request_kind = "assistance";
  task.request_id = std::string(request_id);
  task.patient_id = std::string(patient_id);
  task.requester_client_id = std::string(requester_client_id);
  task.location_snapshot = std::string(location);
  task.assistance_type = type;
  return insert_task(std::move(task));
}

std::vector<Task> list_assistance_requests(std::string_view patient_id) {
  std::vector<Task> tasks = load_tasks();
  std::erase_if(tasks, [&](const Task& task) { return task.request_kind != "assistance" || task.patient_id != patient_id; });
  sort_assistance_requests_newest_first(tasks);
  return tasks;
}

Result<Task> cancel_assistance_request(std::string_view task_id, std::string_view patient_id,
                                       std::string_view actor_name) {
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  // Points into the open board, so changes made through it are what save writes.
  Task* stored = board->find(task_id);
  if (stored == nullptr) return fail(fmt::format("Task {} not found", task_id));
  // Checked before the status, so a session of another patient gets this refusal whatever state
  // the request is in.
  if (stored->request_kind != "assistance" || stored->patient_id != patient_id) {
    return fail("This patient session does not own the request");
  }
  if (stored->status != "open" && stored->status != "assigned") {
    return fail("Only an open or assigned request can be cancelled");
  }
  stored->status = "cancelled";
  stored->updated_at = task_time_stamp();
  const Task cancelled = *stored;
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));

  storage::append_activity(actor_name, "cancelled assistance request", task_id);
  broadcast_task_change(cancelled);
  return cancelled;
}

Result<Task> update_task_from_field(std::string_view task_id, Task task, std::string_view actor_client_id,
                                    std::string_view actor_name, bool clinical_session) {
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  Task* stored = board->find(task_id);
  if (stored == nullptr) return fail(fmt::format("Task {} not found", task_id));
  // An empty actor id is refused first, because it would otherwise equal the empty assignee id of
  // an unassigned task.
  if (!clinical_session &&
      (actor_client_id.empty() || (actor_client_id != stored->created_by_id && actor_client_id != stored->assignee_id))) {
    return fail("This field session does not own or hold this task");
  }
  // The incoming task replaces the stored one whole, so the fields that must survive are copied
  // back first, and the checks below see the record as it would be stored.
  task.id = stored->id;
  task.created_by = stored->created_by;
  task.created_by_id = stored->created_by_id;
  task.created_at = stored->created_at;
  // Only a clinical session can reassign; for others a different assignee in the update is
  // silently replaced by the stored one.
  if (!clinical_session) {
    task.assignee_id = stored->assignee_id;
    task.assignee_name = stored->assignee_name;
  }
  if (auto valid = validate_task(task); !valid) return fail(std::move(valid.error()));
  // Compares old and new status, so it must run before the stored task is overwritten.
  if (auto move = check_status_move(*stored, task); !move) return fail(std::move(move.error()));
  task.updated_at = task_time_stamp();
  *stored = task;
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));

  storage::append_activity(actor_name, "updated task", task.id);
  broadcast_task_change(task);
  return task;
}

}  // namespace kivo::commands
