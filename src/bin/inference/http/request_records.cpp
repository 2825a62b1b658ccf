/*
 * Turns request text into the service's request structs by way of the record engine. An HTTP body
 * is read straight into its record. A socket frame is walked by hand: its id is taken out on the
 * way, the other members are parsed into JSON values, and these are then matched against the same
 * field table, so that defaults and kinds agree for both routes.
 */
#include "bin/inference/http/request_records.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json_parse.hpp"
#include "records/record_engine.hpp"

namespace kivo::inference {

namespace {

constexpr std::string_view kRequestIdKey = "request_id";
constexpr std::string_view kSocketRecord = "struct InferenceSocketRequest";

// The fields of the body record read from the members a socket frame kept aside.
bool read_kept_members(records::detail::TextSource& s, std::vector<std::pair<std::string, json::Value>>& kept,
                       InferenceRequest& out) {
  using F = records::detail::Fields<InferenceRequest>;
  // One bit per field already read. A second "prompt" finds its bit set and fails, while a
  // repeated unknown key is skipped before the test and does no harm.
  std::uint64_t filled = 0;
  records::detail::ValueSource values;
  for (auto& [key, value] : kept) {
    const int index = F::find(key);
    if (index < 0) continue;
    if (filled & records::detail::bit(static_cast<std::size_t>(index))) {
      return s.fail_here(records::duplicate_field(F::keys[static_cast<std::size_t>(index)]));
    }
    filled |= records::detail::bit(static_cast<std::size_t>(index));
    const bool ok = F::with_index(index, [&](auto I) {
      using Member = typename F::template value_type<I>;
      return records::Codec<Member>::read(value, out.*std::get<I>(F::table).member, values);
    });
    // The value source has no place in the frame's text, so its message is handed to `s`, whose
    // reader stands at the end of the object by now.
    if (!ok) return s.fail_here(std::move(values.error.message));
  }
  // Settles the fields whose bit is still clear: defaults are filled in, and a missing prompt goes
  // to the callback as an error.
  return records::Codec<InferenceRequest>::finish(
      out, filled, [&](std::string_view key) { return s.fail_here(records::missing_field(key)); });
}

bool read_socket_object(records::detail::TextSource& s, InferenceSocketRequest& out) {
  const int c = s.reader.skip_whitespace_and_peek();
  if (c != '{') return s.mismatch(c, kSocketRecord);
  if (auto entered = s.reader.enter(); !entered) return s.fail(std::move(entered.error()));
  bool have_id = false;
  std::vector<std::pair<std::string, json::Value>> kept;
  for (bool first = true;; first = false) {
    auto more = s.reader.next_member(first);
    if (!more) return s.fail(std::move(more.error()));
    if (!*more) break;
    auto key = s.reader.parse_string(s.scratch);
    if (!key) return s.fail(std::move(key.error()));
    // Copied because the key's text may lie in the scratch buffer, which the next parse_string is
    // given again, while `kept` lasts beyond the loop.
    std::string name(*key);
    const bool is_id = name == kRequestIdKey;
    if (is_id && have_id) return s.fail_here(records::duplicate_field(kRequestIdKey));
    if (auto colon = s.reader.parse_colon(); !colon) return s.fail(std::move(colon.error()));
    if (is_id) {
      if (!records::Codec<std::string>::read(s, out.request_id)) return false;
      have_id = true;
      continue;
    }
    json::Value value;
    // Unknown keys are parsed here too, so a malformed value fails the frame even under a key that
    // is skipped later.
    if (auto parsed = json::parse_value(s.reader, value); !parsed) return s.fail(std::move(parsed.error()));
    kept.emplace_back(std::move(name), std::move(value));
  }
  s.reader.leave();
  // A frame without request_id is not an error; the id then stays as constructed, and the session
  // picks one.
  return read_kept_members(s, kept, out.request);
}

}  // namespace

Result<InferenceRequest, service::BodyReadError> parse_request_body(std::string_view body) {
  auto read = records::read_record_tracking_path<InferenceRequest>(body);
  if (!read) return tl::unexpected(service::body_read_error(read.error()));
  return std::move(*read);
}

Result<InferenceSocketRequest> parse_socket_request(std::string_view frame) {
  records::detail::TextSource s(frame, false);
  InferenceSocketRequest out;
  if (!read_socket_object(s, out)) return fail(s.take_error().text());
  // Checked after the object has closed, so that text following it, as in {"prompt":"a"} x, fails
  // the frame.
  if (auto finished = s.reader.finish(); !finished) {
    s.fail(std::move(finished.error()));
    return fail(s.take_error().text());
  }
  return out;
}

}  // namespace kivo::inference
