/*
 * Decides who may use a protected route: it takes the bearer credential from the request's
 * headers, has the mesh verify it into claims, and matches the claims' role against method and
 * path. admitted_claims joins these three steps. field_session_refusal runs them for the refusal
 * alone, while require_field_session also stores the claims in the request and only then calls the
 * next handler, which can read them through request_join_identity or extract_join_claims. The path
 * lists are constants, so requests share no state here.
 */
#include "http/api/field_session.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/answers.hpp"
#include "mesh/join_token.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;
using records::JoinClaims;

constexpr std::string_view kFieldRealm = "KIVO field session";

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool is_clinical(std::string_view role) { return role == "medic" || role == "doctor" || role == "paramedic"; }

bool between(std::string_view path, std::string_view prefix, std::string_view suffix) {
  return path.starts_with(prefix) && path.ends_with(suffix);
}

// The array size is written out: an entry removed without lowering it still compiles and leaves an
// empty view at the end, while one too many does not compile.
constexpr std::array<std::string_view, 8> kPatientGets = {
    "/api/patient/me", "/api/patient/tasks", "/api/translate/status", "/tts/health",
    "/tts/voices",     "/tts/queue-status",  "/stt/health",           "/inference/health"};
constexpr std::array<std::string_view, 7> kPatientPosts = {
    "/api/patient/tasks", "/api/translate",  "/api/translate/batch", "/tts/synthesize",
    "/tts/synthesize-multi", "/stt/listen", "/inference/stop"};

// PUT needs the slash after tasks: "/api/patient/tasks/7" passes, "/api/patient/tasks" is refused.
bool patient_allows(std::string_view method, std::string_view path) {
  if (method == "GET") return one_of(path, kPatientGets);
  if (method == "POST") return one_of(path, kPatientPosts);
  if (method == "PUT") return path.starts_with("/api/patient/tasks/");
  return false;
}

constexpr std::array<std::string_view, 14> kResponderPosts = {
    "/api/patients",       "/api/roster",           "/api/tasks",      "/api/translate",
    "/api/translate/batch", "/tts/synthesize",      "/tts/synthesize-multi", "/stt/listen",
    "/api/mesh/chat",      "/api/mesh/chat/upload", "/api/mesh/alert", "/mesh/alert",
    "/api/mesh/emergency", "/mesh/emergency"};

bool responder_allows(const JoinClaims& claims, std::string_view method, std::string_view path) {
  if (method == "POST") {
    return one_of(path, kResponderPosts) || between(path, "/api/patients/", "/events") ||
           between(path, "/api/tasks/", "/claim") || between(path, "/api/inventory/", "/consume") ||
           between(path, "/api/mesh/chat/", "/react") || path.ends_with("/avatar");
  }
  if (method == "PUT") {
    return path.starts_with("/api/patients/") || path.starts_with("/api/roster/") || path.starts_with("/api/tasks/");
  }
  if (method == "DELETE") {
    constexpr std::string_view kRoster = "/api/roster/";
    // A responder may delete one roster entry, the one named by the client id in the claims: for
    // "c1" that is "/api/roster/c1" and nothing longer. The id's presence is tested first because
    // the comparison dereferences it.
    return claims.client_id && path.starts_with(kRoster) && path.substr(kRoster.size()) == *claims.client_id;
  }
  return false;
}

bool is_visible_ascii_or_tab(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

}  // namespace

bool field_role_allows(const JoinClaims& claims, std::string_view method, std::string_view raw_path) {
  const std::string_view path = raw_path.empty() ? std::string_view("/") : raw_path;
  const std::string_view role = claims.role;
  // The patient role is answered here in full, so the open GET rule further down never reaches it.
  if (role == "patient") return patient_allows(method, path);
  // Minting join credentials admits new people to the site: clinicians only.
  if (path == "/api/mesh/qr" || path == "/mesh/qr") return is_clinical(role);
  if (is_clinical(role)) return true;
  // Reached by roles that are neither patient nor clinical. The two QR paths were settled above,
  // so they stay closed to these roles even for GET.
  if (method == "GET") return true;
  if (role != "responder") return false;
  return responder_allows(claims, method, path);
}

// The role is tested before the binding, so claims of another role are refused even when they
// carry a patient id.
Result<std::string> require_patient_binding(const JoinClaims& claims) {
  if (claims.role != "patient") return fail("Patient session required");
  if (!claims.patient_id) return fail("Patient session is not bound to a patient");
  return *claims.patient_id;
}

std::optional<JoinClaims> request_join_identity(const RouteRequest& request) { return request.claims; }

Result<JoinClaims, Reply> extract_join_claims(const RouteRequest& request) {
  if (request.claims) return *request.claims;
  Reply reply;
  reply.response.result(bhttp::status::internal_server_error);
  return tl::unexpected(std::move(reply));
}

Result<std::string_view> bearer_credential(const RequestMessage& message) {
  const auto header = message.find(bhttp::field::authorization);
  if (header == message.end()) return fail("Missing field session credential");
  // This view, and so the returned credential, points into the message's own header storage: it is
  // valid only while the message lives unchanged.
  const std::string_view value(header->value().data(), header->value().size());
  constexpr std::string_view kScheme = "Bearer ";
  const bool well_formed = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return is_visible_ascii_or_tab(static_cast<unsigned char>(c));
  });
  // "Bearer " takes 7 bytes, so 8 is the shortest value that still holds one byte of credential.
  if (!well_formed || value.size() < 8 || !value.starts_with(kScheme)) {
    return fail("Malformed field session credential");
  }
  // "Bearer" and two spaces is a malformed header, not a credential that begins with a space.
  const std::string_view credential = value.substr(kScheme.size());
  if (credential.starts_with(' ') || credential.starts_with('\t')) return fail("Malformed field session credential");
  return credential;
}

// The realm goes between the quotes unescaped, so it must hold no quote or backslash.
Reply unauthorized(std::string text, std::string_view realm) {
  Reply reply = json_error_response(401, std::move(text));
  reply.response.set(bhttp::field::www_authenticate, fmt::format("Bearer realm=\"{}\"", realm));
  return reply;
}

namespace {

// A missing, malformed or unverified credential gives 401 before the role is looked at; only
// verified claims can lead to the 403.
Result<JoinClaims, Reply> admitted_claims(const RequestMessage& message, std::string_view raw_path) {
  auto credential = bearer_credential(message);
  if (!credential) return tl::unexpected(unauthorized(std::move(credential.error()), kFieldRealm));
  auto claims = mesh::verify_session_credential(*credential);
  if (!claims) return tl::unexpected(unauthorized(std::move(claims.error()), kFieldRealm));
  const auto method = message.method_string();
  if (!field_role_allows(*claims, std::string_view(method.data(), method.size()), raw_path)) {
    return tl::unexpected(json_error_with_message(403, "This action requires a clinical field credential"));
  }
  return std::move(*claims);
}

}  // namespace

boost::asio::awaitable<Reply> require_field_session(RouteRequest& request, const RouteHandler& next) {
  auto claims = admitted_claims(request.request.message, request.path);
  if (!claims) co_return std::move(claims.error());
  // This must happen before next runs, since extract_join_claims answers 500 for a request without
  // claims.
  request.claims = std::move(*claims);
  co_return co_await next(request);
}

bool is_desktop_window_session(const RequestMessage& head) {
  const auto credential = bearer_credential(head);
  if (!credential) return false;
  const auto claims = mesh::verify_session_credential(*credential);
  return claims && claims->client_id && mesh::is_desktop_session(*credential, *claims->client_id);
}

std::optional<Reply> field_session_refusal(const RequestMessage& head, std::string_view raw_path) {
  auto claims = admitted_claims(head, raw_path);
  if (!claims) return std::move(claims.error());
  return std::nullopt;
}

}  // namespace kivo::http::api
