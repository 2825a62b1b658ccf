#include "http/api/session_routes.hpp"

#include <utility>

#include "http/answers.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_parse.hpp"
#include "json/json_value.hpp"
#include "mesh/join_token.hpp"
#include "mesh/session_grant.hpp"
#include "records/credential_claims.hpp"

namespace kivo::http::api {
namespace {

constexpr std::string_view kJoinRealm = "KIVO mesh join";

boost::asio::awaitable<Reply> http_exchange_session(RouteRequest& request) {
  auto body = read_json_record(request.request, &records::read_session_exchange_request);
  if (!body) co_return std::move(body.error());
  auto credential = bearer_credential(request.request.message);
  if (!credential) co_return unauthorized(std::move(credential.error()), kJoinRealm);
  // A device renewing under the id it holds shows its current session as `session`; the key
  // is read beside the record, whose texts for a malformed body stay as they are.
  std::optional<std::string> held;
  if (auto parsed = json::parse(request.request.message.body()); parsed && parsed->as_object()) {
    const json::Value* session = parsed->as_object()->find("session");
    if (session && session->as_string()) held = *session->as_string();
  }
  auto grant = mesh::exchange_join_credential(*credential, body->client_id,
                                              held ? std::optional<std::string_view>(*held) : std::nullopt);
  if (!grant) co_return unauthorized(std::move(grant.error()), kJoinRealm);
  co_return json_value_response(mesh::session_grant_json(std::move(*grant)));
}

}  // namespace

void add_session_routes(RouteGroup& public_group) {
  public_group.add(Verb::post, "/api/session", http_exchange_session);
}

}  // namespace kivo::http::api
