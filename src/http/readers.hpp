// The four request readers the handlers use before any operation runs: the JSON body (as a
// value or as the route's record), the path parameters, the query and the multipart form.
// A refusal comes back as the answer to send, plain text: 415, 413 or 400 for a body that is
// no JSON (413 also for a JSON value of more values than its route's limit allows:
// element_budget), 422 for a record of the wrong shape, 400 for a path parameter that is no text, a
// query the route's record refuses, or a form without a boundary. The body limit itself is the
// server layer's (Request::body_too_large).
// Pure functions of the request; any thread. A form borrows the request's body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/answers.hpp"
#include "http/message.hpp"
#include "http/multipart.hpp"
#include "http/router.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/query_string.hpp"
#include "records/record_decl.hpp"

namespace kivo::http {

namespace detail {
// 415 without a JSON Content-Type ("application/json" or "application/<x>+json", parameters
// allowed), then 413 for a body over the limit; none when the body may be parsed.
std::optional<Reply> refuse_json_head(const Request& request);
// How many values a JSON body read under `body_limit` may hold (json::parse's budget).
std::size_t element_budget(std::size_t body_limit);
// A record reader refused `body`: 400 when the text is no JSON at all, else 422 with `reason`.
Reply refuse_record(std::string_view body, std::string_view reason);
}  // namespace detail

// The whole body as a JSON value; 400 for text that does not parse (an empty body included).
Result<json::Value, Reply> read_json_body(const Request& request);

// The body through a record's own path-tracking reader (records::read_session_exchange_request
// and the like): its error becomes the 422 answer, with the reader's text unchanged.
template <class T>
Result<T, Reply> read_json_record(const Request& request, Result<T> (*reader)(std::string_view)) {
  if (auto refused = detail::refuse_json_head(request)) return tl::unexpected(std::move(*refused));
  Result<T> record = reader(request.message.body());
  if (!record) return tl::unexpected(detail::refuse_record(request.message.body(), record.error()));
  return std::move(*record);
}

// A raw path parameter percent-decoded ("+" stays "+"); 400 "Invalid URL: ..." when the bytes
// are not UTF-8.
Result<std::string, Reply> decode_path_param(std::string_view name, std::string_view raw);

// The matched parameter `name`, decoded as above. A name the route's pattern lacks is a
// programming error: 500 in plain text.
Result<std::string, Reply> path_param(const RouteRequest& request, std::string_view name);

// The raw query (the text after "?") read into the route's query record; 400 "Failed to
// deserialize query string: ..." with the record reader's reason.
Reply query_refusal(const records::RecordReadError& error);
template <records::DeclaredRecord R>
Result<R, Reply> read_query(std::string_view query) {
  auto read = records::read_query_record<R>(query);
  if (!read) return tl::unexpected(query_refusal(read.error()));
  return std::move(*read);
}
template <records::DeclaredRecord R>
Result<R, Reply> read_query(const RouteRequest& request) {
  return read_query<R>(std::string_view(request.query));
}

// A multipart/form-data body opened for read_multipart_file; 400 "Invalid `boundary` for
// `multipart/form-data` request" for any other Content-Type. A body over the limit still
// opens: read_multipart_file refuses it. The form borrows the request's body: the request
// stays where it is, unchanged, while the form is read.
Result<MultipartForm, Reply> open_multipart(const Request& request);

}  // namespace kivo::http
