/*
 * Sorts a record reader's error into malformed JSON or wrong shape and builds the matching
 * plain-text refusal, plus the refusal a request can earn from its head alone. The header's
 * template calls refuse_body_head first, then the reader, then refuse_body on the reader's error,
 * so a body is parsed only once its head has passed.
 */
#include "bin/service/service_body.hpp"

#include <boost/beast/http/field.hpp>

#include "http/answers.hpp"
#include "http/readers.hpp"
#include "json/json_text_reader.hpp"

namespace kivo::service {
namespace {

namespace bhttp = boost::beast::http;

// Recognises a JSON text error by its wording: the message must equal that of one of the codes
// from 0 to kErrorCodeCount - 1, byte for byte.
bool is_syntax_message(std::string_view message) {
  for (int code = 0; code < json::kErrorCodeCount; ++code) {
    if (json::message(static_cast<json::ErrorCode>(code)) == message) return true;
  }
  return false;
}

bool is_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

}  // namespace

BodyReadError body_read_error(const records::RecordReadError& error) {
  // The bare message decides the kind; the whole text, with path and position added, would not
  // equal a code's message.
  return BodyReadError{is_syntax_message(error.message) ? BodyErrorKind::syntax : BodyErrorKind::data, error.text()};
}

http::Reply refuse_body(const BodyReadError& error) {
  if (error.kind == BodyErrorKind::syntax) {
    return http::plain_text_response(400, "Failed to parse the request body as JSON: " + error.text);
  }
  return http::plain_text_response(422, "Failed to deserialize the JSON body into the target type: " + error.text);
}

std::optional<http::Reply> refuse_body_head(const http::Request& request) {
  // The server layer's own check reads the type's essence only; a value that is no header
  // text is no media type at all.
  const auto it = request.message.find(bhttp::field::content_type);
  // A missing header is not refused here but left to refuse_json_head.
  if (it != request.message.end() && !is_header_text(std::string_view(it->value().data(), it->value().size()))) {
    return http::plain_text_response(415, "Expected request with `Content-Type: application/json`");
  }
  return http::detail::refuse_json_head(request);
}

}  // namespace kivo::service
