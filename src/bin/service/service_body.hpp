// The JSON body of a model service's route read as the route's record, with the plain-text
// refusals every such route gives, checked in this order:
//   415 "Expected request with `Content-Type: application/json`": no Content-Type, one with a
//       byte other than tab or 32-126, or one that is not application/json or
//       application/<x>+json (parameters allowed);
//   413 "Failed to buffer the request body: length limit exceeded": past the listener's body
//       limit (service_server_options);
//   400 "Failed to parse the request body as JSON: " + the reader's text, for malformed JSON
//       (early end, trailing characters, nesting too deep included);
//   422 "Failed to deserialize the JSON body into the target type: " + the reader's text, for
//       JSON of the wrong shape (a missing, repeated or mistyped field, a wrong length).
// Pure functions of the request; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"
#include "platform/result.hpp"
#include "records/record_errors.hpp"

namespace kivo::service {

enum class BodyErrorKind { syntax, data };

// A record reader's refusal of a body, with the text the answer carries.
struct BodyReadError {
  BodyErrorKind kind = BodyErrorKind::data;
  std::string text;
  friend bool operator==(const BodyReadError&, const BodyReadError&) = default;
};

// Syntax when the reader stopped at one of the JSON text reader's own errors, data for the
// record engine's; the text is the error's whole text (path, message, position).
BodyReadError body_read_error(const records::RecordReadError& error);

// The 400 or 422 answer of a refusal.
http::Reply refuse_body(const BodyReadError& error);

// The 415 or 413 answer a request gets before its body is read; none when it may be read.
std::optional<http::Reply> refuse_body_head(const http::Request& request);

template <class T>
Result<T, http::Reply> read_service_body(const http::Request& request,
                                         Result<T, BodyReadError> (*reader)(std::string_view)) {
  if (auto refused = refuse_body_head(request)) return tl::unexpected(std::move(*refused));
  Result<T, BodyReadError> record = reader(request.message.body());
  if (!record) return tl::unexpected(refuse_body(record.error()));
  return std::move(*record);
}

}  // namespace kivo::service
