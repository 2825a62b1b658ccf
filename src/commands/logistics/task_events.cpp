/*
 * Turns a changed task into the event the devices receive and hands it to the mesh.
 */
#include "commands/logistics/task_events.hpp"

#include <string>

#include "mesh/broadcast.hpp"

namespace kivo::commands {

std::string_view task_change_type(const records::Task& task) {
  return task.status == "done" || task.status == "cancelled" ? kTaskComplete : kTaskUpdate;
}

json::Value build_task_event(std::string_view type, const records::Task& task) {
  return json::Object::from_members({{"task", records::task_to_value(task)}, {"type", std::string(type)}});
}

// The type follows the status in the task passed, so pass the task as saved, after the change.
void broadcast_task_change(const records::Task& task) {
  mesh::broadcast_mesh_event(build_task_event(task_change_type(task), task));
}

}  // namespace kivo::commands
