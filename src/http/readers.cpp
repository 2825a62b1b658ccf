/*
 * Turns pieces of a request into values a handler can use, or into the plain-text Reply that
 * refuses them. JSON passes two stages: the head check settles media type and size, and only then
 * is the body parsed, under a value budget taken from the route's body limit. Path parameters are
 * decoded and then checked as UTF-8, and a form is opened once its boundary is known. Nothing is
 * kept between calls, and the JSON and multipart paths start from the same lookup of a single
 * Content-Type.
 */
#include "http/readers.hpp"

#include <algorithm>
#include <cassert>
#include <string>

#include <fmt/format.h>

#include "json/json_parse.hpp"
#include "json/json_text_reader.hpp"
#include "text/unicode_text.hpp"

namespace kivo::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view kNotJson = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";

std::string essence_of(std::string_view content_type) {
  // Without a ";" find gives npos and substr takes the whole text. " Application/JSON ;
  // charset=utf-8" comes out as "application/json".
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_json_type(std::string_view content_type) {
  const std::string essence = essence_of(content_type);
  if (essence == "application/json") return true;
  constexpr std::string_view prefix = "application/";
  constexpr std::string_view suffix = "+json";
  if (!essence.starts_with(prefix) || !essence.ends_with(suffix)) return false;
  // The subtype keeps its suffix: "application/problem+json" leaves "problem+json", which passes,
  // while "application/a b+json" fails on its blank.
  const std::string_view subtype = std::string_view(essence).substr(prefix.size());
  if (subtype.size() == suffix.size()) return false;  // "application/+json" names no type
  // The cast matters where char is signed: without it a byte above 0x7F would be negative and
  // count as a control character.
  return std::none_of(subtype.begin(), subtype.end(), [](char c) {
    return c == '/' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The one Content-Type of the request; none when absent or sent twice, which leaves which
// one counts to guesswork.
std::optional<std::string_view> content_type_of(const Request& request) {
  const auto& fields = request.message;
  if (fields.count(bhttp::field::content_type) != 1) return std::nullopt;
  return std::string_view(fields[bhttp::field::content_type]);
}

Reply parse_refusal(const json::SyntaxError& error) {
  return plain_text_response(400, "Failed to parse the request body as JSON: " + error.text());
}

}  // namespace

namespace detail {

// A parsed value costs some tens of bytes however short its text: one value per eight bytes
// the route takes keeps a full body of "[0,0,...]" within a few times its own size.
std::size_t element_budget(std::size_t body_limit) { return std::max<std::size_t>(body_limit / 8, 4096); }


std::optional<Reply> refuse_json_head(const Request& request) {
  const auto type = content_type_of(request);
  if (!type || !is_json_type(*type)) return plain_text_response(415, kNotJson);
  // An oversized body arrives empty, so this must come before parsing, which would otherwise blame
  // the JSON with a 400.
  if (request.body_too_large) return plain_text_response(413, "Failed to buffer the request body: length limit exceeded");
  return std::nullopt;
}

Reply refuse_record(std::string_view body, std::string_view reason) {
  // Only whether the text is JSON at all matters here: the skip builds nothing.
  json::TextReader reader(body);
  std::string scratch;
  // For a route that wants an object, "[1,2]" skips cleanly and ends as 422, while "{" fails here
  // and ends as 400. finish runs only after a good skip, so the first error is the one reported.
  auto skipped = reader.skip_value(scratch);
  if (skipped) skipped = reader.finish();
  if (!skipped) return parse_refusal(skipped.error());
  return plain_text_response(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

}  // namespace detail

Result<json::Value, Reply> read_json_body(const Request& request) {
  if (auto refused = detail::refuse_json_head(request)) return tl::unexpected(std::move(*refused));
  // A body limit of 1 MiB allows 1048576 / 8 = 131072 values; below 32 KiB the floor of 4096
  // applies.
  auto parsed = json::parse(request.message.body(), detail::element_budget(request.body_limit));
  if (!parsed) {
    // A spent budget is a matter of size, not of syntax, so this one message is picked out for a
    // 413.
    if (parsed.error().message == json::kElementBudgetSpent) {
      return tl::unexpected(plain_text_response(413, "Failed to parse the request body as JSON: too many values"));
    }
    return tl::unexpected(parse_refusal(parsed.error()));
  }
  return std::move(*parsed);
}

Result<std::string, Reply> decode_path_param(std::string_view name, std::string_view raw) {
  std::string decoded = records::percent_decode(raw);
  // The check follows decoding because "%FF" is plain ASCII until then. A "%2F" becomes a "/"
  // inside the value and splits nothing, since the route was matched on the raw path.
  if (!text::is_valid_utf8(decoded)) {
    return tl::unexpected(
        plain_text_response(400, fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8 once decoded", name)));
  }
  return decoded;
}

Result<std::string, Reply> path_param(const RouteRequest& request, std::string_view name) {
  for (const auto& [key, raw] : request.params) {
    if (key == name) return decode_path_param(name, raw);
  }
  // With assertions compiled out, the caller gets the 500 below.
  assert(false && "path_param of a name the route's pattern lacks");
  return tl::unexpected(plain_text_response(500, fmt::format("Route has no path parameter `{}`", name)));
}

Reply query_refusal(const records::RecordReadError& error) {
  return plain_text_response(400, "Failed to deserialize query string: " + error.text());
}

Result<MultipartForm, Reply> open_multipart(const Request& request) {
  const auto type = content_type_of(request);
  // Stays empty for an absent or repeated Content-Type, which therefore gets the same 400 as an
  // unusable boundary.
  std::optional<std::string> boundary;
  if (type) boundary = multipart_boundary(*type);
  if (!boundary) return tl::unexpected(plain_text_response(400, kBadBoundary));
  return MultipartForm(request.message.body(), std::move(*boundary), request.body_too_large);
}

}  // namespace kivo::http
