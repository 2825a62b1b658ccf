// The task operations that only devices reach over HTTP: a patient's help requests (tasks of
// request_kind "assistance", category "bed_assist") and a field device's task update with its
// ownership rules. Same board, task lock, checks, activity entries and events as tasks.hpp;
// the same refusals for a broken lock or an unreadable board. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/task_record.hpp"

namespace kivo::commands {

// The assistance type as stored: trimmed, ASCII letters lowered, "general" when nothing is left.
std::string normalize_assistance_type(std::string_view assistance_type);

// Builds the help-request task and hands it to insert_task, whose de-duplication makes a
// request sent again by the same device (same request id) return the stored one.
Result<records::Task> create_assistance_request(std::string_view patient_id, std::string_view requester_client_id,
                                                std::string_view requester_name, std::string_view location,
                                                std::string_view request_id, std::string_view assistance_type);

// The patient's help requests, newest created_at first (ties in board order). Never fails.
std::vector<records::Task> list_assistance_requests(std::string_view patient_id);

// Cancels an "open" or "assigned" help request of this patient ("Task <id> not found", "This
// patient session does not own the request", "Only an open or assigned request can be
// cancelled", in that order). Logs "cancelled assistance request"; broadcasts task_complete.
Result<records::Task> cancel_assistance_request(std::string_view task_id, std::string_view patient_id,
                                                std::string_view actor_name);

// A field device's change of a task. Unless the session is clinical, the actor must be the
// task's creator or assignee by client id ("This field session does not own or hold this
// task") and cannot change the assignee; id, created_by, created_by_id and created_at always
// stay as stored. Logs "updated task" under the actor's name; broadcasts by the status rule.
Result<records::Task> update_task_from_field(std::string_view task_id, records::Task task,
                                             std::string_view actor_client_id, std::string_view actor_name,
                                             bool clinical_session);

}  // namespace kivo::commands
