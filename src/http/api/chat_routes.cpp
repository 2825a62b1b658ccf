/*
 * Answers the chat requests of devices by turning each into one mesh call and the call's result
 * into a reply. A handler first takes what it needs from the request (claims, path parameter, body
 * or file) and returns the refusal as soon as one of them fails, so the mesh is not called for a
 * refused request. The two attachment handlers do their mesh call on the blocking pool. An
 * upload's answer carries the url under which the download route serves the file.
 */
#include "http/api/chat_routes.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "http/answers.hpp"
#include "http/api/blocking_work.hpp"
#include "http/api/field_session.hpp"
#include "http/readers.hpp"
#include "json/json_value.hpp"
#include "mesh/chat.hpp"
#include "mesh/qr_links.hpp"
#include "records/chat_message.hpp"

namespace kivo::http::api {
namespace {

namespace bhttp = boost::beast::http;
using boost::asio::awaitable;

constexpr std::uint64_t kChatPageSize = 100;
// Must stay the same as the download route's path in add_chat_routes, because upload answers build
// their urls from it.
constexpr std::string_view kAttachmentPath = "/api/mesh/chat/attachments/";

// The text under `key` of an object body; "" when the body is no object, the key is absent
// or its value is not text.
const std::string* text_member(const json::Value& body, std::string_view key) {
  // The pointer returned points into `body`, so it is good only while `body` lives and is not
  // changed.
  const json::Object* object = body.as_object();
  if (object == nullptr) return nullptr;
  const json::Value* value = object->find(key);
  return value == nullptr ? nullptr : value->as_string();
}

// Makes a missing key and an empty text look alike; a caller that must tell them apart uses
// text_member.
std::string text_or_empty(const json::Value& body, std::string_view key) {
  const std::string* text = text_member(body, key);
  return text == nullptr ? std::string() : *text;
}

// Only what a device may say about its message; who says it is the session's.
records::ChatMessage message_from_body(const json::Value& body, const records::JoinClaims& claims) {
  records::ChatMessage message;
  message.sender_name = claims.name;
  message.sender_role = claims.role;
  message.message = text_or_empty(body, "message");
  message.target_name = text_or_empty(body, "target_name");
  const std::string* url = text_member(body, "attachment_url");
  // Only a missing or non-text `attachment_url` falls back: {"attachment_url":"","attachment":"a"}
  // leaves the url empty.
  message.attachment_url = url != nullptr ? *url : text_or_empty(body, "attachment");
  message.attachment_name = text_or_empty(body, "attachment_name");
  message.reply_to = text_or_empty(body, "reply_to");
  return message;
}

awaitable<Reply> http_get_chat(RouteRequest&) { co_return json_response(mesh::get_chat(kChatPageSize)); }

awaitable<Reply> http_send_chat(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  co_return json_response(mesh::send_chat(message_from_body(*body, *claims)));
}

awaitable<Reply> http_clear_chat(RouteRequest&) { co_return json_response(mesh::clear_chat()); }

awaitable<Reply> http_upload_chat_attachment(RouteRequest& request) {
  auto form = open_multipart(request.request);
  if (!form) co_return std::move(form.error());
  auto file = read_multipart_file(*form);
  if (!file) co_return plain_text_response(400, file.error());
  // `file` is captured by reference, which holds because it lives in this coroutine's frame until
  // the await is done. The copy into the byte type the mesh takes is made on the pool too, off the
  // request's task.
  Result<json::Value> stored = co_await run_blocking([&file] {
    const std::vector<std::uint8_t> bytes(file->bytes.begin(), file->bytes.end());
    return mesh::upload_chat_attachment(file->file_name, bytes);
  });
  if (!stored) co_return json_response(stored);
  json::Object* answer = stored->as_object();
  const std::string* name = text_member(*stored, "filename");
  // Without the stored name no url can be made, so the answer is an error rather than an
  // attachment nobody could fetch.
  if (answer == nullptr || name == nullptr) co_return json_error_with_message(500, "Attachment was stored without a name");
  // Built before the object is changed, because `name` points into that same object. A stored name
  // "a b.jpg" gives "/api/mesh/chat/attachments/a%20b.jpg".
  std::string url = std::string(kAttachmentPath) + mesh::percent_encode_query_value(*name);
  answer->set("url", std::move(url));
  co_return json_value_response(*stored);
}

Reply bare_not_found() {
  Reply reply;
  reply.response.result(bhttp::status::not_found);
  return reply;
}

awaitable<Reply> http_get_chat_attachment(RouteRequest& request) {
  auto filename = path_param(request, "filename");
  if (!filename) co_return std::move(filename.error());
  auto bytes = co_await run_blocking([&filename] { return mesh::get_chat_attachment(*filename); });
  if (!bytes) co_return bare_not_found();
  Reply reply;
  reply.response.result(bhttp::status::ok);
  reply.response.set(bhttp::field::content_type, "application/octet-stream");
  // Keeps browsers and proxies from storing the opened attachment.
  reply.response.set(bhttp::field::cache_control, "private, no-store");
  reply.response.body().assign(bytes->begin(), bytes->end());
  co_return reply;
}

awaitable<Reply> http_react_to_message(RouteRequest& request) {
  auto claims = extract_join_claims(request);
  if (!claims) co_return std::move(claims.error());
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id.error());
  auto body = read_json_body(request.request);
  if (!body) co_return std::move(body.error());
  // The message id comes from the path and the member's name from the claims; the body gives only
  // the emoji, which is "" when missing or not text.
  co_return json_response(mesh::react_to_message(*id, text_or_empty(*body, "emoji"), claims->name));
}

}  // namespace

// Input::none stands on the three routes whose handlers read no body.
void add_chat_routes(RouteGroup& protected_group) {
  protected_group.add(Verb::get, "/api/mesh/chat", http_get_chat, Input::none);
  protected_group.add(Verb::post, "/api/mesh/chat", http_send_chat);
  protected_group.add(Verb::del, "/api/mesh/chat", http_clear_chat, Input::none);
  protected_group.add(Verb::post, "/api/mesh/chat/upload", http_upload_chat_attachment);
  protected_group.add(Verb::get, "/api/mesh/chat/attachments/{filename}", http_get_chat_attachment, Input::none);
  protected_group.add(Verb::post, "/api/mesh/chat/{id}/react", http_react_to_message);
}

}  // namespace kivo::http::api
