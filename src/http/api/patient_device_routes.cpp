/*
 * Answers the requests of a bedside device for the one patient its session is bound to. The
 * handlers take the join claims first, turn them into a patient id through bound_patient, and only
 * then call a command with that id. Each failing step returns its own reply at once, so the order
 * of the checks decides which error a caller sees. Records and bodies are read through small
 * helpers that treat a missing member and one of the wrong kind alike.
 */
#include "http/api/patient_device_routes.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "commands/logistics/assistance.hpp"
#include "commands/patients.hpp"
#include "http/answers.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/credential_claims.hpp"
#include "records/task_record.hpp"
#include "text/unicode_text.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;

// The bound patient, or the 403 that ends the request.
Result<std::string, Reply> bound_patient(const records::JoinClaims& claims) {
  // The error text of the binding check becomes the body of the 403, so the wording is decided
  // there.
  auto patient = require_patient_binding(claims);
  if (!patient) return tl::unexpected(json_error_response(403, std::move(patient.error())));
  return std::move(*patient);
}

// Null for a value that is no object as well as for a missing key. The pointer leads into the
// value, so the value must outlive it.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

// A member that is a text; any other value (or none) is not one.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = member_of(value, key);
  return member ? member->as_string() : nullptr;
}

// The ward and the room, each only when it is a non-empty text, joined by " · ".
std::string location_of(const json::Value& record) {
  std::string location;
  for (std::string_view key : {"wardId", "roomNumber"}) {
    const std::string* part = text_member(record, key);
    if (!part || part->empty()) continue;
    // Added only once a part is there, so no separator leads or trails: ward W2 and room 14 give
    // "W2 · 14", room 14 alone gives "14".
    if (!location.empty()) location += " \u00b7 ";
    location += *part;
  }
  return location;
}

// Returns a copy, so the answer does not depend on the record. A missing member still gets its key
// in the answer, with an empty JSON value.
json::Value member_or_null(const json::Value& record, std::string_view key) {
  const json::Value* member = member_of(record, key);
  return member ? *member : json::Value();
}

awaitable<Reply> http_patient_me(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto patient_id = bound_patient(*claims);
  if (!patient_id) co_return std::move(patient_id.error());
  auto record = commands::get_patient(*patient_id);
  // The failed result goes to json_response as it is, which makes the error reply.
  if (!record) co_return json_response(record);
  json::Object answer;
  answer.set("language", member_or_null(*record, "language"));
  // A text in every case, empty when neither ward nor room is known, unlike the members around it.
  answer.set("location", location_of(*record));
  answer.set("name", member_or_null(*record, "name"));
  // The id from the session, not one read back from the record.
  answer.set("patient_id", *patient_id);
  answer.set("status", member_or_null(*record, "status"));
  co_return json_value_response(json::Value(std::move(answer)));
}

awaitable<Reply> http_list_patient_tasks(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto patient_id = bound_patient(*claims);
  if (!patient_id) co_return std::move(patient_id.error());
  // Stays an empty array when the patient has no requests, so the device gets a list either way.
  json::Array tasks;
  for (const records::Task& task : commands::list_assistance_requests(*patient_id)) {
    tasks.push_back(records::task_to_value(task));
  }
  co_return json_value_response(json::Value(std::move(tasks)));
}

// The body is read before the session is looked at: a body that is no JSON is refused as such
// for every caller.
awaitable<Reply> http_patient_tasks(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  auto patient_id = bound_patient(*claims);
  if (!patient_id) co_return std::move(patient_id.error());
  const std::string* sent_id = text_member(*body, "request_id");
  // A view into the body, which lives in this coroutine until the reply is made. An id that is
  // missing, no text or only white space ends up empty and is refused; " r1 " counts as r1.
  const std::string_view request_id = sent_id ? text::trim_white_space(*sent_id) : std::string_view();
  if (request_id.empty()) co_return json_error_with_message(400, "Request ID is required");
  // Read for the name and location that go into the request; without the record no request is
  // created.
  auto record = commands::get_patient(*patient_id);
  if (!record) co_return json_response(record);
  const std::string* name = text_member(*record, "name");
  const std::string* type = text_member(*body, "assistance_type");
  // The fallbacks stand in for a member that is missing or no text. An empty text is passed on as
  // it is: "assistance_type" set to "" does not become "general".
  co_return json_response(commands::create_assistance_request(
      *patient_id, claims->client_id.value_or(""), name ? std::string_view(*name) : std::string_view("Patient"),
      location_of(*record), request_id, type ? std::string_view(*type) : std::string_view("general")));
}

// Only cancels: a body, whatever it holds, is not read.
awaitable<Reply> http_update_patient_task(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  // Read ahead of the binding check, so a bad path parameter is answered before the 403.
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto patient_id = bound_patient(*claims);
  if (!patient_id) co_return std::move(patient_id.error());
  // The task id comes from the path, but the patient and the actor's name come from the session.
  co_return json_response(commands::cancel_assistance_request(*id, *patient_id, claims->name));
}

}  // namespace

// The {id} in the last path is the name that http_update_patient_task asks path_param for; the two
// must match.
void add_patient_device_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/patient/me", http_patient_me);
  protected_group.add(Verb::get, "/api/patient/tasks", http_list_patient_tasks);
  protected_group.add(Verb::post, "/api/patient/tasks", http_patient_tasks);
  protected_group.add(Verb::put, "/api/patient/tasks/{id}", http_update_patient_task);
}

}  // namespace kivo::http::api
