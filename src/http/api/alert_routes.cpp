/*
 * Serves the mesh routes for alerts, emergencies, announcements, status, clients and QR links. A
 * posted notice passes through the same steps each time: the join claims are extracted, the JSON
 * body is read, a request record is built from both, and the mesh operation's value is returned as
 * JSON. Failed claims, bodies and queries already come as finished replies and are returned as
 * they are. Body fields are read leniently, while the sender's name is taken from the claims.
 */
#include "http/api/alert_routes.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "mesh/alerts.hpp"
#include "mesh/client_registry.hpp"
#include "mesh/mesh_status.hpp"
#include "mesh/qr_links.hpp"
#include "records/alert_requests.hpp"
#include "records/query_records.hpp"
#include "records/record_write.hpp"

namespace kivo::http::api {
namespace {

using boost::asio::awaitable;

// A notice body as the devices send it: any JSON value, each field taken by name.
class NoticeBody {
 public:
  // Keeps a pointer into `body` and no copy, so the JSON value must outlive this object; the
  // handlers use it as a temporary over their own local body.
  explicit NoticeBody(const json::Value& body) : object_(body.as_object()) {}

  // A missing field and one of another type look the same to the caller: {"ward": 5} reads as an
  // empty ward, not as an error.
  std::string text(std::string_view key) const {
    const json::Value* value = member(key);
    const std::string* text = value == nullptr ? nullptr : value->as_string();
    return text == nullptr ? std::string() : *text;
  }

  std::vector<std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    const json::Value* value = member(key);
    const json::Array* array = value == nullptr ? nullptr : value->as_array();
    if (array == nullptr) return out;
    for (const json::Value& element : *array) {
      // Elements that are not strings are dropped and the others keep their order, so ["a", 3,
      // "b"] gives "a" and "b".
      if (const std::string* text = element.as_string()) out.push_back(*text);
    }
    return out;
  }

  json::Object object(std::string_view key) const {
    const json::Value* value = member(key);
    const json::Object* object = value == nullptr ? nullptr : value->as_object();
    return object == nullptr ? json::Object() : *object;
  }

 private:
  const json::Value* member(std::string_view key) const { return object_ == nullptr ? nullptr : object_->find(key); }

  const json::Object* object_;  // null: the body is no object, so every field is empty
};

records::AlertRequest alert_from(const NoticeBody& body, const records::JoinClaims& claims) {
  records::AlertRequest request;
  request.ward = body.text("ward");
  request.bed = body.text("bed");
  request.categories = body.texts("categories");
  request.categories_text = body.text("categories_text");
  // The name comes from the claims; a "sender_name" in the body is ignored, so a device cannot
  // post under another name by sending one.
  request.sender_name = claims.name;
  request.notes = body.text("notes");
  return request;
}

// Takes the same fields as an alert, plus the sound, audio, message and translations. A field
// added to the notice body must be copied here by name, or it is silently lost.
records::EmergencyRequest emergency_from(const NoticeBody& body, const records::JoinClaims& claims) {
  records::EmergencyRequest request;
  request.ward = body.text("ward");
  request.bed = body.text("bed");
  request.categories = body.texts("categories");
  request.categories_text = body.text("categories_text");
  request.sender_name = claims.name;
  request.notes = body.text("notes");
  request.sound = body.text("sound");
  request.audio_base64 = body.text("audio_base64");
  request.message = body.text("message");
  request.translations = body.object("translations");
  return request;
}

// Has no ward, bed, categories or notes; if a device sends them, they are ignored.
records::AnnouncementRequest announcement_from(const NoticeBody& body, const records::JoinClaims& claims) {
  records::AnnouncementRequest request;
  request.message = body.text("message");
  request.sender_name = claims.name;
  request.sound = body.text("sound");
  request.audio_base64 = body.text("audio_base64");
  request.translations = body.object("translations");
  return request;
}

awaitable<Reply> http_mesh_alert(RouteRequest& request) {
  // The claims come before the body, so a request without valid claims is answered without its
  // JSON being read.
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  // Called directly within the coroutine, unlike the emergency, which is handed to run_blocking.
  co_return json_value_response(mesh::mesh_alert(alert_from(NoticeBody(*body), *claims)));
}

awaitable<Reply> http_mesh_emergency(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  // Lives in the coroutine's frame, so the reference captured below stays valid while the handler
  // is suspended. It must stay a named local that outlasts the co_await.
  records::EmergencyRequest emergency = emergency_from(NoticeBody(*body), *claims);
  // Stays empty exactly when the blocking work threw; `failure` then holds the reason. An
  // exception with the text "x" is answered as 500 with the error "Task: x", whatever words the
  // text contains.
  std::optional<json::Value> event;
  std::string failure;
  try {
    event = co_await run_blocking([&emergency] { return mesh::mesh_emergency(emergency); });
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!event) co_return json_error_response(500, "Task: " + failure);
  co_return json_value_response(*event);
}

awaitable<Reply> http_mesh_announcement(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  co_return json_value_response(mesh::mesh_announcement(announcement_from(NoticeBody(*body), *claims)));
}

awaitable<Reply> http_mesh_status(RouteRequest&) { co_return json_value_response(mesh::mesh_status()); }

awaitable<Reply> http_mesh_clients(RouteRequest&) {
  json::Array clients;
  // Each client is converted to a JSON value on its own; with no clients the answer is an empty
  // array.
  for (const mesh::MeshClient& client : mesh::mesh_clients()) clients.push_back(records::record_to_value(client));
  co_return json_value_response(json::Value(std::move(clients)));
}

awaitable<Reply> http_mesh_qr(RouteRequest& request) {
  auto query = read_query<records::MeshQrParams>(request);
  if (!query) co_return std::move(query.error());
  co_return json_value_response(mesh::mesh_qr(query->name, query->role));
}

}  // namespace

// The three notices and the QR link are registered under both roots, while status and clients
// exist only under /api/mesh, which makes ten routes: 2 × 4 + 2. A route added inside the loop
// therefore appears twice.
void add_alert_routes(RouteGroup& protected_group) {
  for (std::string_view root : {"/api/mesh", "/mesh"}) {
    const std::string prefix(root);
    protected_group.add(Verb::post, prefix + "/alert", http_mesh_alert);
    protected_group.add(Verb::post, prefix + "/emergency", http_mesh_emergency);
    protected_group.add(Verb::post, prefix + "/announcement", http_mesh_announcement);
    protected_group.add(Verb::get, prefix + "/qr", http_mesh_qr);
  }
  protected_group.add(Verb::get, "/api/mesh/status", http_mesh_status, Input::none);
  protected_group.add(Verb::get, "/api/mesh/clients", http_mesh_clients, Input::none);
}

}  // namespace kivo::http::api
