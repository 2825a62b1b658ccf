/*
 * Keeps the task board in one JSON file and runs each change as a locked read, check, edit and
 * save. A change opens a LockedTaskBoard, which takes the task lock, then the file's lock, and
 * reads the list; it edits that list in memory and saves it whole. Activity entries, chat copies
 * and mesh events follow only after a successful save, with the locks still held. A return before
 * the save drops the edited list and leaves the file as it was. Plain reads go straight to the
 * file.
 */
#include "commands/logistics/tasks.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "commands/logistics/task_events.hpp"
#include "commands/record_order.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/chat.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "records/chat_message.hpp"
#include "storage/activity_log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"
#include "text/hex.hpp"
#include "text/local_time.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

using records::Task;

constexpr std::string_view kLog = "app_lib::tasks";
constexpr std::string_view kUnavailable = "Task store is unavailable";

// The task lock and its broken mark, made on first use and kept until the process ends.
struct TaskLock {
  std::mutex mutex;
  bool broken = false;  // guarded by mutex
};

// A function-local static is constructed once even when threads race for the first call, so they
// all get the same mutex.
TaskLock& task_lock() {
  static TaskLock lock;
  return lock;
}

// The board as stored, or why the file that is there does not read. Only a missing file is
// an empty board: anything else that stops the read is a reason to leave the file alone.
Result<std::vector<Task>> read_task_board() {
  auto tasks = read_store_list(tasks_file_path(), "tasks", &records::tasks_from_value);
  if (!tasks) return tl::unexpected(std::move(tasks.error()));
  return std::move(*tasks).value_or(std::vector<Task>());
}

// Ties a text field of Task to its longest length, so validate_task can treat the fields in one
// loop and a new limit needs only a row in kLimits.
struct Limit {
  std::string Task::*field;
  std::size_t max_code_points;
};

// Lengths are in code points, not bytes: a title of 200 may take up to 800 bytes in UTF-8.
constexpr Limit kLimits[] = {
    {&Task::title, 200},          {&Task::description, 4000},         {&Task::category, 80},
    {&Task::due_hint, 120},       {&Task::request_kind, 80},          {&Task::request_id, 160},
    {&Task::patient_id, 160},     {&Task::requester_client_id, 160},  {&Task::location_snapshot, 240},
    {&Task::assistance_type, 80},
};

constexpr std::string_view kPriorities[] = {"critical", "urgent", "normal", "low"};
constexpr std::string_view kStatuses[] = {"open", "assigned", "in_progress", "done", "cancelled"};

template <std::size_t N>
bool one_of(const std::string& value, const std::string_view (&accepted)[N]) {
  for (std::string_view candidate : accepted) {
    if (value == candidate) return true;
  }
  return false;
}

std::string or_unknown(const std::string& name) { return name.empty() ? std::string("unknown") : name; }

// Returns nothing on purpose: the task is already saved when this runs, so a failed post is logged
// and must not make the operation look failed.
void post_to_chat(const Task& task) {
  records::ChatMessage message;
  message.sender_name = "Task Board";
  message.sender_role = "system";
  message.message = fmt::format("📋 TASK [{}]: {}{}", task.id, task.title,
                                task.description.empty() ? std::string() : " — " + task.description);
  auto sent = mesh::send_chat(std::move(message));
  if (!sent) log::warn(kLog, "Task {} Comms cross-post failed: {}", task.id, sent.error());
}

// The moves a whole-task update may make from the stored status. The board and the devices
// send back the task as they last loaded it, up to a poll old, and nothing on them ever moves
// a task backwards on purpose: so the work order only runs forward (open, assigned, in
// progress, done; cancelled while unfinished), a started task may still be handed to someone
// else (assigned), and a finished one stays finished. A "Start" or "Reassign" made on a copy
// from before someone finished the task can then never reopen it.
bool status_move_allowed(std::string_view from, std::string_view to) {
  // Comes before the finished check, so a done task can still have its other fields updated as
  // long as it stays done.
  if (from == to) return true;
  if (from == "done" || from == "cancelled") return false;
  // An open task going to open has already returned above. Of the accepted statuses only assigned
  // and in_progress reach this line, and both are refused.
  if (to == "open") return from != "assigned" && from != "in_progress";
  return true;
}

// Either mark is enough; delete_task uses this to keep an unfinished request on the board.
bool is_help_request(const Task& task) {
  return task.request_kind == "assistance" || task.category == "bed_assist";
}

}  // namespace

// ---- the locked section

struct LockedTaskBoard::Hold {
  // Members are destroyed in reverse order, so with this one first the file's lock goes before the
  // task lock, the reverse of how open takes them.
  std::unique_lock<std::mutex> lock;
  std::optional<storage::StoreFileLock> file_lock;  // the task file's own, inside the task lock
  int exceptions_at_entry = 0;
};

LockedTaskBoard::LockedTaskBoard(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
// The moved-from board is left with a null hold_, which the destructor tests, so only the final
// owner releases the locks or sets the mark. Defined here because Hold is incomplete in the
// header.
LockedTaskBoard::LockedTaskBoard(LockedTaskBoard&&) noexcept = default;

// This body runs before hold_ is destroyed, so the mark is written with the mutex still held.
// Counts are compared rather than tested against zero: a board opened while 1 exception is in
// flight is marked only if it ends with 2. An ordinary error return marks nothing.
LockedTaskBoard::~LockedTaskBoard() {
  // Left by an exception: the change may have stopped anywhere between the write and the
  // broadcast, so no later change may build on this board.
  if (hold_ && std::uncaught_exceptions() > hold_->exceptions_at_entry) task_lock().broken = true;
}

// The mutex comes first because it guards the broken mark, and the file's lock comes before the
// read so that the list still matches the file at save. The mutex is not recursive: a thread that
// already holds a board must not open another. Each failed return destroys hold and so releases
// whatever was taken.
Result<LockedTaskBoard> LockedTaskBoard::open() {
  auto hold = std::make_unique<Hold>();
  hold->lock = std::unique_lock(task_lock().mutex);
  if (task_lock().broken) return fail(std::string(kUnavailable));
  hold->exceptions_at_entry = std::uncaught_exceptions();
  hold->file_lock.emplace(storage::lock_store_file(tasks_file_path()));
  auto tasks = read_task_board();
  if (!tasks) return fail(fmt::format("{}: {}", kUnavailable, tasks.error()));
  // No board exists before this line, so an exception while locking or reading releases the locks
  // without marking them broken; nothing has been changed by then.
  LockedTaskBoard board(std::move(hold));
  board.tasks_ = std::move(*tasks);
  return board;
}

// The pointer leads into tasks_, so adding or erasing entries can invalidate it. With duplicate
// ids the first entry wins.
Task* LockedTaskBoard::find(std::string_view task_id) {
  for (Task& task : tasks_) {
    if (task.id == task_id) return &task;
  }
  return nullptr;
}

Status LockedTaskBoard::save() { return save_tasks(tasks_); }

// ---- the store

std::filesystem::path tasks_file_path() { return storage::data_dir() / "_tasks.json"; }

std::string task_time_stamp() { return text::local_rfc3339(platform::now()); }

// An unreadable file looks the same as an empty board here, so never save this result back: that
// would replace the file's tasks.
std::vector<Task> load_tasks() {
  auto tasks = read_task_board();
  if (tasks) return std::move(*tasks);
  log::error(kLog, "{}: {}", kUnavailable, tasks.error());
  return {};
}

// Leaves locking to the caller; the changes here reach it through LockedTaskBoard::save.
Status save_tasks(const std::vector<Task>& tasks) {
  json::Array entries;
  entries.reserve(tasks.size());
  for (const Task& task : tasks) entries.push_back(records::task_to_value(task));
  return storage::write_json_secure(tasks_file_path(), json::Value(std::move(entries)));
}

Status check_status_move(const Task& stored, const Task& incoming) {
  if (status_move_allowed(stored.status, incoming.status)) return {};
  return fail(fmt::format("Task {} is already {}: reload the board before changing it to {}", stored.id, stored.status,
                          incoming.status));
}

// Rewrites the fields before checking them, so a title of nothing but white space becomes empty
// and is refused. The fields stay trimmed and cut even when the task is refused.
Status validate_task(Task& task) {
  for (const Limit& limit : kLimits) {
    std::string& field = task.*limit.field;
    // Trimming first keeps outer spaces from using up the limit: a category of 3 spaces and 80
    // letters keeps all 80 letters.
    field = std::string(text::cut_to_code_points(text::trim_white_space(field), limit.max_code_points));
  }
  if (task.title.empty()) return fail("Task title is required");
  if (!one_of(task.priority, kPriorities)) return fail("Invalid task priority");
  if (!one_of(task.status, kStatuses)) return fail("Invalid task status");
  return {};
}

Result<std::string> new_task_id() {
  std::uint8_t uuid[16];
  auto drawn = platform::random_bytes(uuid);
  if (!drawn) return fail(fmt::format("Failed to generate a task id: {}", drawn.error().text()));
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // Six bytes give the 12 digits, 48 bits, so insert_task still checks a fresh id against the
  // board.
  return "T-" + text::to_hex_lower(std::span<const std::uint8_t>(uuid, 6));
}

// ---- the operations

Result<Task> insert_task(Task task) {
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  if (auto valid = validate_task(task); !valid) return fail(std::move(valid.error()));
  // validate_task has already trimmed and cut request_id, so a resend with stray spaces still
  // matches what was stored. Search and append share one lock, so two copies sent together cannot
  // both be added. Tasks without a request_id are not compared at all.
  if (!task.request_id.empty()) {
    for (const Task& stored : board->tasks()) {
      if (stored.request_id == task.request_id && stored.created_by_id == task.created_by_id) return stored;
    }
  }
  if (task.id.empty()) {
    auto id = new_task_id();
    if (!id) return fail(std::move(id.error()));
    task.id = std::move(*id);
  }
  if (board->find(task.id) != nullptr) return fail(fmt::format("Task {} already exists", task.id));
  const std::string now = task_time_stamp();
  if (task.created_at.empty()) task.created_at = now;
  task.updated_at = now;
  // Copied rather than moved, since the entry, the chat post, the event and the return value below
  // still need the task.
  board->tasks().push_back(task);
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));

  // The task is on disk from here on, and no later step returns an error.
  storage::append_activity(or_unknown(task.created_by), "created task", task.title);
  post_to_chat(task);
  mesh::broadcast_mesh_event(build_task_event(kNewTaskNotify, task));
  return task;
}

Result<Task> create_task(runtime::AppHandle& app, Task task) {
  auto stored = insert_task(std::move(task));
  // insert_task has released its locks by now, so a handler that starts another change does not
  // wait on this one.
  if (stored) app.emit_json_text("task-created", records::task_to_json(*stored));
  return stored;
}

Result<Task> update_task(std::string_view task_id, Task task) {
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  Task* stored = board->find(task_id);
  if (stored == nullptr) return fail(fmt::format("Task {} not found", task_id));
  // Whatever the caller sent in these four fields is overwritten, so an update can neither rename
  // a task nor change its origin.
  task.id = std::string(task_id);
  task.created_by = stored->created_by;
  task.created_by_id = stored->created_by_id;
  task.created_at = stored->created_at;
  if (auto valid = validate_task(task); !valid) return fail(std::move(valid.error()));
  // Must run before the stored task is overwritten, as it compares the two; validate_task has
  // already limited the incoming status to the accepted values.
  if (auto move = check_status_move(*stored, task); !move) return fail(std::move(move.error()));
  task.updated_at = task_time_stamp();
  *stored = task;
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));

  // The entry goes under the assignee's name, else the creator's; or_unknown covers the case where
  // both are empty.
  const std::string& who = !task.assignee_name.empty() ? task.assignee_name : task.created_by;
  storage::append_activity(or_unknown(who), "updated task", task.id);
  broadcast_task_change(task);
  return task;
}

Result<Task> claim_task(std::string_view task_id, const std::optional<std::string>& member_id,
                        const std::optional<std::string>& member_name) {
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  Task* stored = board->find(task_id);
  if (stored == nullptr) return fail(fmt::format("Task {} not found", task_id));
  // Tested under the lock: when two members claim at once, the second reads "assigned" and is
  // refused.
  if (stored->status != "open") return fail(fmt::format("Task is already {}", stored->status));
  const std::string id = member_id.value_or("");
  const std::string name = member_name.value_or("");
  // The name is trimmed only for this test and is stored as given.
  if (id.empty() || text::trim_white_space(name).empty()) {
    return fail("Signed member identity is required to claim a task");
  }
  stored->assignee_id = id;
  stored->assignee_name = name;
  stored->status = "assigned";
  stored->updated_at = task_time_stamp();
  const Task claimed = *stored;
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));

  storage::append_activity(name, "claimed task", task_id);
  broadcast_task_change(claimed);
  return claimed;
}

Result<json::Value> delete_task(std::string_view task_id) {
  if (text::trim_white_space(task_id).empty()) return fail("Task ID is required");
  auto board = LockedTaskBoard::open();
  if (!board) return fail(std::move(board.error()));
  const Task* stored = board->find(task_id);
  if (stored == nullptr) return fail(fmt::format("Task {} not found", task_id));
  if (is_help_request(*stored) && stored->status != "done" && stored->status != "cancelled") {
    return fail("Active assistance requests must be claimed and resolved before removal");
  }
  // This invalidates stored, so its status and kind are checked above.
  std::erase_if(board->tasks(), [&](const Task& task) { return task.id == task_id; });
  if (auto saved = board->save(); !saved) return fail(std::move(saved.error()));
  return json::Value(json::Object::from_members({{"deleted", std::string(task_id)}}));
}

Result<std::vector<Task>> list_tasks(const std::optional<std::string>& status) {
  auto tasks = read_task_board();
  if (!tasks) {
    std::string text = fmt::format("{}: {}", kUnavailable, tasks.error());
    log::error(kLog, "{}", text);
    return fail(std::move(text));
  }
  // A status that no task has gives an empty list, not an error.
  if (status) std::erase_if(*tasks, [&](const Task& task) { return task.status != *status; });
  sort_tasks_by_priority(*tasks);
  return tasks;
}

}  // namespace kivo::commands
