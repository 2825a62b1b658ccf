// The field-session check in front of every protected route, and what a handler uses to learn
// who is calling.
//
// require_field_session reads the first Authorization header ("Bearer " and the session
// credential), verifies the credential with the mesh, asks field_role_allows whether the role
// may use this method on this path, and attaches the claims to the request before the route
// runs. Refusals: 401 {"error": ...} with WWW-Authenticate `Bearer realm="KIVO field session"`
// ("Missing field session credential", "Malformed field session credential", or the
// verifier's text), 403 {"error":"This action requires a clinical field credential"}. Nothing
// is logged, nothing is kept between requests; any number of requests may pass at once.
//
// The path every decision reads is the raw path of the target (no percent-decoding, no
// dot-segment removal, a trailing slash kept), the same text the router matched, so a path
// can never be judged as one route and served as another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "platform/result.hpp"
#include "records/credential_claims.hpp"

namespace kivo::http::api {

// The RouteLayer of the protected group.
boost::asio::awaitable<Reply> require_field_session(RouteRequest& request, const RouteHandler& next);

// The same check as the protected group's RouteGate, on the header block: the refusal
// require_field_session would give, before a byte of the body is read.
std::optional<Reply> field_session_refusal(const RequestMessage& head, std::string_view raw_path);

// Whether the request's bearer credential is the desktop window's own field session, valid and
// holding the client id it is bound to (mesh::is_desktop_session), on the header block. Only
// the window mints such a session, on its command bridge; no device can present one.
bool is_desktop_window_session(const RequestMessage& head);

// Whether the verified claims' role may use `method` (the request's method text: "GET",
// "POST", "PUT", "DELETE"; every other method, HEAD and PATCH included, is treated alike) on
// `raw_path` (without the query; "" reads "/"). Roles compare exactly. Pure.
bool field_role_allows(const records::JoinClaims& claims, std::string_view method, std::string_view raw_path);

// The patient a patient session is bound to; "Patient session is not bound to a patient" for
// a patient session without one, "Patient session required" for every other role.
Result<std::string> require_patient_binding(const records::JoinClaims& claims);

// A copy of the claims the field-session check attached; none on public routes.
std::optional<records::JoinClaims> request_join_identity(const RouteRequest& request);
// The claims as a handler of a protected route takes them; a request without claims (a route
// wired outside the protected group by mistake) is answered 500 with an empty body.
Result<records::JoinClaims, Reply> extract_join_claims(const RouteRequest& request);

// The bearer credential of the first Authorization header, untrimmed, by the rules the field
// session and the session exchange share: "Missing field session credential" without a
// header; "Malformed field session credential" for an empty value, a byte other than tab or
// visible ASCII, fewer than 8 bytes, no leading "Bearer ", or white space right after it.
Result<std::string_view> bearer_credential(const RequestMessage& message);

// 401 with the error body and `WWW-Authenticate: Bearer realm="<realm>"`.
Reply unauthorized(std::string text, std::string_view realm);

}  // namespace kivo::http::api
