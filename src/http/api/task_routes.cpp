#include "http/api/task_routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/logistics/assistance.hpp"
#include "commands/logistics/tasks.hpp"
#include "http/answers.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/credential_claims.hpp"
#include "records/task_record.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;
using records::Task;

// Byte for byte: "Doctor" or " medic" is a field caller like any other.
bool is_clinical_role(std::string_view role) { return role == "medic" || role == "doctor" || role == "paramedic"; }

// The task of a body: its member "task" when the body is an object that has one, else the body.
Result<Task, Reply> read_task_body(const RouteRequest& request) {
  auto body = read_json_body(request.request);
  if (!body) return tl::unexpected(std::move(body.error()));
  json::Value value = std::move(*body);
  if (json::Object* object = value.as_object()) {
    // Taken out first: the object it lives in goes away on the assignment.
    if (json::Value* wrapped = object->find("task")) {
      json::Value inner = std::move(*wrapped);
      value = std::move(inner);
    }
  }
  auto task = records::deserialize_task_seq(std::move(value));
  if (!task) return tl::unexpected(json_error_response(400, "Invalid task data: " + task.error()));
  return std::move(*task);
}

awaitable<Reply> http_list_tasks(RouteRequest&) {
  auto stored = commands::list_tasks(std::nullopt);
  if (!stored) co_return json_error_response(503, std::move(stored.error()));
  json::Array tasks;
  for (const Task& task : *stored) tasks.push_back(records::task_to_value(task));
  co_return json_value_response(json::Value(std::move(tasks)));
}

awaitable<Reply> http_create_task(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto task = read_task_body(request);
  if (!task) co_return std::move(task.error());
  task->id.clear();
  task->created_by = claims->name;
  task->created_by_id = claims->client_id.value_or("");
  if (!is_clinical_role(claims->role)) {
    task->status = "open";
    task->assignee_id.clear();
    task->assignee_name.clear();
  }
  co_return json_response(commands::insert_task(std::move(*task)));
}

// The task changed is the one of the path; the body's id, creator and creation time are not
// looked at by the operation.
awaitable<Reply> http_update_task(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto task = read_task_body(request);
  if (!task) co_return std::move(task.error());
  const bool clinical = is_clinical_role(claims->role);
  co_return json_response(commands::update_task_from_field(*id, std::move(*task), claims->client_id.value_or(""),
                                                           claims->name, clinical));
}

awaitable<Reply> http_delete_task(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(commands::delete_task(*id));
}

// No body is read: whatever it names, the task goes to the caller.
awaitable<Reply> http_claim_task(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  co_return json_response(commands::claim_task(*id, claims->client_id, std::optional<std::string>(claims->name)));
}

}  // namespace

void add_task_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/tasks", http_list_tasks, Input::none);
  protected_group.add(Verb::post, "/api/tasks", http_create_task);
  protected_group.add(Verb::put, "/api/tasks/{id}", http_update_task);
  protected_group.add(Verb::del, "/api/tasks/{id}", http_delete_task, Input::none);
  protected_group.add(Verb::post, "/api/tasks/{id}/claim", http_claim_task);
}

}  // namespace kivo::http::api
