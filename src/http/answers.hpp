// The answers every route writes: an operation's error text turned into its status, results
// and errors as compact JSON, and plain-text refusals. Operations report failure as text,
// never as a status; status_for_error is the one place that reads a status out of a text.
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/record_decl.hpp"
#include "records/record_write.hpp"

namespace kivo::records {
struct PatientRecord;
}

namespace kivo::http {

// The status an operation's error text stands for: the first of the known fragments ("not
// found" 404, "already" 409, ... "empty" 400) found in the text with A-Z lower-cased, 500
// when none is. Never fails.
int status_for_error(std::string_view text);

// 200 (or `status`) with the value written compactly, Content-Type "application/json".
Reply json_value_response(const json::Value& value, int status = 200);

// 200 with JSON text already written compactly, Content-Type "application/json".
Reply json_text_response(std::string json_text);

// Whether an If-None-Match value names `tag` (an entity tag with its quotes): "*", or one of
// its comma-separated tags, weak ("W/") or not. An empty value names nothing.
bool if_none_match_names(std::string_view if_none_match, std::string_view tag);

// 304 with `ETag` and no body: the caller's copy is still the answer.
Reply not_modified_response(std::string_view tag);

// {"error": text} with `status`; the text goes out exactly as given.
Reply json_error_response(int status, std::string text);
// The same answer for a fixed message of the route's own.
Reply json_error_with_message(int status, std::string_view text);

// `text` as the body, Content-Type "text/plain; charset=utf-8": the request readers' refusals
// and the few routes whose refusals are plain text.
Reply plain_text_response(int status, std::string_view text);

namespace detail {

// How a result becomes the JSON value of its answer. A conversion that fails answers 500
// with "Could not serialize response: " and its reason; of the records only a patient can
// fail (its writer refuses nesting deeper than the store could read back), the others
// always convert.
inline Result<json::Value> answer_value(const json::Value& value) { return value; }
Result<json::Value> answer_value(const std::vector<json::Value>& values);
Result<json::Value> answer_value(const records::PatientRecord& record);
template <records::DeclaredRecord R>
Result<json::Value> answer_value(const R& record) {
  return records::record_to_value(record);
}

Reply serialize_failure(std::string_view reason);

}  // namespace detail

// The answer of an operation's result: 200 and the value as compact JSON (a record converted
// first, so its keys come out sorted), or the error body with status_for_error's status.
// T: json::Value, std::vector<json::Value> or a declared record.
template <class T>
Reply json_response(const Result<T>& result) {
  if (!result) return json_error_response(status_for_error(result.error()), result.error());
  if constexpr (std::is_same_v<T, json::Value>) {
    return json_value_response(*result);
  } else {
    Result<json::Value> value = detail::answer_value(*result);
    if (!value) return detail::serialize_failure(value.error());
    return json_value_response(*value);
  }
}

}  // namespace kivo::http
