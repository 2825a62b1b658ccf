#include "http/api/roster_routes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "commands/logistics/avatars.hpp"
#include "commands/logistics/roster.hpp"
#include "http/answers.hpp"
#include "http/api/field_session.hpp"
#include "http/multipart.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "records/credential_claims.hpp"
#include "records/roster_member.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::awaitable;
using records::JoinClaims;
using records::RosterMember;

// A caller without a client id owns no entry, not even one stored under the empty id.
bool owns_entry(const JoinClaims& claims, std::string_view id) { return claims.client_id && *claims.client_id == id; }

awaitable<Reply> http_list_roster(RouteRequest&) {
  auto stored = commands::list_roster();
  if (!stored) co_return json_error_response(503, std::move(stored.error()));
  json::Array members;
  for (const RosterMember& member : *stored) members.push_back(records::roster_member_to_value(member));
  co_return json_value_response(json::Value(std::move(members)));
}

// The entry is made for the caller itself: what the body says of who it is counts for nothing.
awaitable<Reply> http_add_roster_member(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto member = read_json_record(request.request, &records::read_roster_member);
  if (!member) co_return std::move(member.error());
  member->id = claims->client_id.value_or("");
  member->name = std::move(claims->name);
  member->role = std::move(claims->role);
  member->status = "online";
  member->notes.clear();
  co_return json_response(commands::add_roster_member(std::move(*member)));
}

// The body is read before ownership is looked at, so a malformed body is a 422 for anyone.
awaitable<Reply> http_update_roster_member(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto member = read_json_record(request.request, &records::read_roster_member);
  if (!member) co_return std::move(member.error());
  if (!owns_entry(*claims, *id)) {
    co_return plain_text_response(403, "A field client may update only its own roster entry");
  }
  member->id = *id;
  member->name = std::move(claims->name);
  member->role = std::move(claims->role);
  co_return json_response(commands::update_roster_member(*id, std::move(*member)));
}

awaitable<Reply> http_delete_roster_member(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  if (!owns_entry(*claims, *id)) {
    co_return plain_text_response(403, "A field client may remove only its own roster entry");
  }
  co_return json_response(commands::delete_roster_member(*id));
}

// Any admitted caller may see any member's picture. Every failure of the operation, a
// malformed id included, is the same bare 404, so the answer tells nothing about why.
awaitable<Reply> http_get_avatar(RouteRequest& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto bytes = commands::get_avatar(*id);
  Reply reply;
  if (!bytes) {
    reply.response.result(bhttp::status::not_found);
    co_return reply;
  }
  reply.response.result(bhttp::status::ok);
  reply.response.set(bhttp::field::content_type, "image/webp");
  reply.response.set(bhttp::field::cache_control, "private, no-store");
  reply.response.body().assign(bytes->begin(), bytes->end());
  co_return reply;
}

// Ownership is decided before a byte of the form is read; the file's name is not used.
awaitable<Reply> http_upload_avatar(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto form = open_multipart(request.request);
  if (!form) co_return std::move(form.error());
  if (!owns_entry(*claims, *id)) co_return plain_text_response(403, "A field client may upload only its own avatar");
  auto file = read_multipart_file(*form);
  if (!file) co_return plain_text_response(400, file.error());
  const std::vector<std::uint8_t> bytes(file->bytes.begin(), file->bytes.end());
  co_return json_response(commands::upload_avatar(*id, bytes));
}

}  // namespace

void add_roster_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/roster", http_list_roster, Input::none);
  protected_group.add(Verb::post, "/api/roster", http_add_roster_member);
  protected_group.add(Verb::put, "/api/roster/{id}", http_update_roster_member);
  protected_group.add(Verb::del, "/api/roster/{id}", http_delete_roster_member);
  protected_group.add(Verb::get, "/api/roster/{id}/avatar", http_get_avatar, Input::none);
  protected_group.add(Verb::post, "/api/roster/{id}/avatar", http_upload_avatar);
}

}  // namespace kivo::http::api
