// What the devices are told about a task change: the mesh event {"task", "type"}, keys in
// sorted order, `task` in its stored object form. Pure apart from the hand-over to the mesh,
// which never blocks; any thread.
#pragma once

#include <string_view>

#include "json/json_value.hpp"
#include "records/task_record.hpp"

namespace kivo::commands {

inline constexpr std::string_view kNewTaskNotify = "new_task_notify";
inline constexpr std::string_view kTaskUpdate = "task_update";
inline constexpr std::string_view kTaskComplete = "task_complete";

// "task_complete" for a task that is "done" or "cancelled", else "task_update".
std::string_view task_change_type(const records::Task& task);

json::Value build_task_event(std::string_view type, const records::Task& task);

// Builds the event by task_change_type and hands it to broadcast_mesh_event.
void broadcast_task_change(const records::Task& task);

}  // namespace kivo::commands
