// The task board routes, all protected: the list, creating a task, changing, removing and
// claiming one.
//
// The server, not the device, decides who made a task and what it is called: a new task always
// gets a fresh "T-" id and the session's name and client id as its creator, and a claim always
// assigns the caller itself (no body is read). A caller whose role is not clinical ("medic",
// "doctor", "paramedic", exactly) creates its tasks open and unassigned, may change only a task
// it created or holds, and cannot move a task to someone else (update_task_from_field).
// Removal is limited by the role permissions alone.
//
// Bodies are read as JSON values: {"task": <task>} or the task itself; a value that is not a
// task answers 400 "Invalid task data: " with the reader's reason. Creation goes through
// insert_task, so it reaches the board, the chat and the devices but raises no desktop event.
// The handlers broadcast nothing of their own.
//
// The task operations run directly on the request's task; they serialise on the task lock.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_task_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
