// The task board: `_tasks.json` in the data directory, a plain pretty-printed JSON array of
// tasks in board order (stored object form, sorted keys), and the operations on it. The
// desktop commands, the HTTP task routes, the inventory's restock step and the patients'
// help requests (assistance.hpp) all come here.
//
// Every change runs under the task lock, one process-wide lock held from reading the file
// until the activity entry, the chat copy and the mesh broadcast are done, so two changes
// never lose each other and devices hear of them in the order they were made. A change that
// ends by an exception while holding it marks the lock broken: every later change answers
// "Task store is unavailable" until the process ends, because the board may be half changed.
// A task file that exists but does not read (damaged, not an array of tasks) is never
// written over: changes refuse with "Task store is unavailable: <reason>" and leave it byte
// for byte, and work again once the file reads (or is gone); this refusal does not mark the
// lock. Readers take no lock: writes replace the file atomically.
//
// Lock order: the task lock is outermost. Under it only the task file's store lock (read to
// save), then the activity log's and the chat's (leaves) are taken; callers must hold no
// other store lock when they call a changing operation. Callees of the locked section never
// call back into one.
//
// Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/task_record.hpp"
#include "runtime/app_handle.hpp"

namespace kivo::commands {

std::filesystem::path tasks_file_path();

// The stored tasks in file order; a missing file is an empty board. A file that does not read
// (or one entry that is not a task) is also an empty board here, with an error in the log.
std::vector<records::Task> load_tasks();

// Writes the whole list; a failed write leaves the previous file.
Status save_tasks(const std::vector<records::Task>& tasks);

// Trims (Unicode white space) and cuts (in code points) title 200, description 4000,
// category 80, due_hint 120, request_kind 80, request_id 160, patient_id 160,
// requester_client_id 160, location_snapshot 240, assistance_type 80; then "Task title is
// required", "Invalid task priority", "Invalid task status" (exact, case-sensitive values).
Status validate_task(records::Task& task);

// Whether a whole-task update may move the stored task to the incoming status: the same
// status always; never out of "done" or "cancelled"; never back to "open" once assigned or
// started; any other accepted move (forward, to cancelled, a started task reassigned).
// Otherwise "Task <id> is already <stored status>: reload the board before changing it to
// <status>" (409 over HTTP), so a copy loaded before the task was finished never reopens it.
Status check_status_move(const records::Task& stored, const records::Task& incoming);

// A fresh "T-" + 12 lower-case hex digits, from a random version-4 UUID.
Result<std::string> new_task_id();

// Validates, returns the stored task of the same (request_id, created_by_id) when request_id
// is not empty (nothing else happens then), fills an empty id, refuses a stored id with
// "Task <id> already exists", stamps created_at (when empty) and updated_at, appends and saves,
// then logs "created task", copies the task to chat from "Task Board" and broadcasts
// new_task_notify. Only a failed save fails after validation.
Result<records::Task> insert_task(records::Task task);

// insert_task, then the desktop event "task-created" with the task in declared key order
// (also for a duplicate: the task stored first).
Result<records::Task> create_task(runtime::AppHandle& app, records::Task task);

// Replaces the stored task of that id in place; id, created_by, created_by_id and created_at
// stay as stored, and the status moves only as check_status_move allows. Logs "updated task" and broadcasts task_update or task_complete.
Result<records::Task> update_task(std::string_view task_id, records::Task task);

// An "open" task becomes "assigned" to the member ("Task is already <status>" otherwise;
// "Signed member identity is required to claim a task" without an id or with a blank name).
Result<records::Task> claim_task(std::string_view task_id, const std::optional<std::string>& member_id,
                                 const std::optional<std::string>& member_name);

// Removes every entry of that id; a help request only once "done" or "cancelled". Replies
// {"deleted": id}. No activity entry, no broadcast.
Result<json::Value> delete_task(std::string_view task_id);

// The tasks of that exact status (all without one), most urgent first, ties in board order.
// A board file that exists but does not read is "Task store is unavailable: <reason>" (logged
// as an error), never an empty board: an empty list would tell a ward that nothing is open.
Result<std::vector<records::Task>> list_tasks(const std::optional<std::string>& status);

// The locked section, for the task operations of other files: holds the task lock and the
// board read under it until it goes away (on the thread that took it).
class LockedTaskBoard {
 public:
  // Fails with "Task store is unavailable" when the lock is broken (nothing read), or
  // "Task store is unavailable: <reason>" when the file exists but does not read.
  static Result<LockedTaskBoard> open();

  LockedTaskBoard(LockedTaskBoard&&) noexcept;
  LockedTaskBoard& operator=(LockedTaskBoard&&) = delete;
  ~LockedTaskBoard();

  std::vector<records::Task>& tasks() { return tasks_; }
  // The stored task with exactly that id, or null.
  records::Task* find(std::string_view task_id);
  // save_tasks of tasks(); the lock stays held.
  Status save();

 private:
  struct Hold;
  explicit LockedTaskBoard(std::unique_ptr<Hold> hold);
  std::unique_ptr<Hold> hold_;
  std::vector<records::Task> tasks_;
};

// The current local time as a task stamps it (RFC 3339 with the offset).
std::string task_time_stamp();

}  // namespace kivo::commands
