/*
 * Builds HTTP replies from results, JSON and error texts. Replies with a body go through answer,
 * which sets status, content type and body in one place; the 304 reply is built separately because
 * it has no body. The status of a failed operation is found by searching its error text for known
 * fragments, so the wording of those texts is part of the HTTP behaviour.
 */
#include "http/answers.hpp"

#include <array>

#include "json/json_write.hpp"
#include "records/patient_record.hpp"

namespace kivo::http {

namespace bhttp = boost::beast::http;

namespace {

// The fragment must be written in lower case, because it is compared with text that ascii_lower
// has already been through.
struct ErrorFragment {
  std::string_view fragment;
  int status;
};

// Searched in this order; the first one found decides, so "invalid ... not found" is a 404.
constexpr std::array<ErrorFragment, 18> kErrorFragments{{
    {"not found", 404},
    {"already", 409},
    {"conflict", 409},
    {"does not own", 403},
    {"forbidden", 403},
    {"not authorized", 403},
    {"write rejected", 403},
    {"not loaded", 503},
    {"not ready", 503},
    {"unavailable", 503},
    {"invalid", 400},
    {"unsupported", 400},
    {"must be", 400},
    {"unknown", 400},
    {"required", 400},
    {"missing", 400},
    {"cannot", 400},
    {"empty", 400},
}};

// Only A-Z: a locale's or Unicode's lower-casing would turn other letters ("İ", "K" the Kelvin
// sign) into ASCII ones and make fragments appear that the operation never wrote.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Reply answer(int status, std::string_view content_type, std::string body) {
  Reply reply;
  reply.response.result(static_cast<unsigned>(status));
  reply.response.set(bhttp::field::content_type, content_type);
  reply.response.body() = std::move(body);
  return reply;
}

}  // namespace

int status_for_error(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  // "Unsupported TTS language code: xx" contains "unsupported" and gives 400. Matching is by
  // substring, so rewording an operation's error can change its status, and a new fragment must be
  // placed with regard to those before it.
  for (const ErrorFragment& f : kErrorFragments) {
    if (lowered.find(f.fragment) != std::string::npos) return f.status;
  }
  return 500;
}

Reply json_value_response(const json::Value& value, int status) {
  return answer(status, "application/json", json::write_compact(value));
}

Reply json_text_response(std::string json_text) { return answer(200, "application/json", std::move(json_text)); }

bool if_none_match_names(std::string_view if_none_match, std::string_view tag) {
  constexpr std::string_view kBlank = " \t";
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    std::string_view item = if_none_match.substr(0, comma);
    // The rest is cut off before the item is looked at, so that skipping a blank item still moves
    // the loop forward.
    if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    const auto first = item.find_first_not_of(kBlank);
    if (first == std::string_view::npos) continue;
    item = item.substr(first, item.find_last_not_of(kBlank) - first + 1);
    if (item == "*") return true;
    // Only the header's side loses its weak mark, so `tag` must be passed without "W/". With the
    // tag "b" in quotes, the value W/"a", "b" fails on its first item and matches on its second.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

Reply not_modified_response(std::string_view tag) {
  Reply reply;
  reply.response.result(bhttp::status::not_modified);
  reply.response.set(bhttp::field::etag, tag);
  return reply;
}

Reply json_error_response(int status, std::string text) {
  std::string body;
  // Twelve is the nine characters of the opening, two quotes and the closing brace; escaped
  // characters can still make the body grow beyond it.
  body.reserve(text.size() + 12);
  body += "{\"error\":";
  json::write_string(text, body);
  body += '}';
  return answer(status, "application/json", std::move(body));
}

Reply json_error_with_message(int status, std::string_view text) { return json_error_response(status, std::string(text)); }

Reply plain_text_response(int status, std::string_view text) {
  return answer(status, "text/plain; charset=utf-8", std::string(text));
}

namespace detail {

Result<json::Value> answer_value(const std::vector<json::Value>& values) { return json::Value(json::Array(values)); }

// Being no template, this overload wins over the one for declared records, so a patient goes
// through the writer that can fail.
Result<json::Value> answer_value(const records::PatientRecord& record) { return records::patient_record_to_value(record); }

Reply serialize_failure(std::string_view reason) {
  // The status is fixed at 500 rather than read from the text, as a reason containing a word such
  // as "invalid" would otherwise blame the request.
  return json_error_response(500, "Could not serialize response: " + std::string(reason));
}

}  // namespace detail

}  // namespace kivo::http
