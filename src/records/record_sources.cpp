/*
 * Holds the number rules shared by both record sources, the wrong-kind error of the text source,
 * and the building of error paths. Numbers from a JSON value or a text token first become
 * NumberParts, which rendering and conversion then work on. Path steps are gathered innermost
 * first: trace_inside must add the steps inside a failed value before the enclosing readers add
 * their own while unwinding, and format_path reads the list backwards.
 */
#include "records/record_sources.hpp"

#include <cmath>
#include <limits>

namespace kivo::records::detail {

namespace {

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// The walk of trace_inside: the checks of a full parse, recording on the way out the
// steps from the walked value down to the failure (innermost first).
bool walk(json::TextReader& r, std::string& scratch, std::vector<PathStep>& inner) {
  int c = r.skip_whitespace_and_peek();
  if (c == '[') {
    if (!r.enter()) return false;
    for (std::size_t i = 0;; ++i) {
      auto more = r.next_element(i == 0);
      // A failure between elements belongs to the array itself, so no index is recorded for it.
      if (!more) return false;
      if (!*more) break;
      if (!walk(r, scratch, inner)) {
        inner.push_back(PathStep{{}, i, true});
        return false;
      }
    }
    r.leave();
    return true;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) return false;
      if (!*more) break;
      auto key = r.parse_string(scratch);
      if (!key) return false;
      // Copied before descending, because the nested walk reuses scratch, where the parsed key may
      // lie.
      std::string k(*key);
      if (!r.parse_colon()) return false;
      if (!walk(r, scratch, inner)) {
        inner.push_back(PathStep{std::move(k), 0, false});
        return false;
      }
    }
    r.leave();
    return true;
  }
  return r.skip_value(scratch).has_value();
}

}  // namespace

std::string format_path(const std::vector<PathStep>& innermost_first) {
  std::string out;
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    if (it->is_index) {
      out += '[';
      out += std::to_string(it->index);
      out += ']';
    } else {
      // The dot goes only before a key that follows something: segments, 0, text becomes
      // segments[0].text.
      if (!out.empty()) out += '.';
      out += it->key;
    }
  }
  return out;
}

// The value must be a number, since its kind is dereferenced unchecked. Only the field matching
// the kind is filled; the others stay zero, so users must look at kind first.
NumberParts number_parts(const json::Value& number) {
  NumberParts n;
  n.kind = *number.number_kind();
  switch (n.kind) {
    case json::NumberKind::unsigned_int: n.u = *number.as_u64(); break;
    case json::NumberKind::signed_int: n.i = *number.as_i64(); break;
    case json::NumberKind::floating: n.f = *number.as_f64(); break;
  }
  return n;
}

NumberParts number_parts(const json::NumberToken& token) { return NumberParts{token.kind, token.u, token.i, token.f}; }

std::string render_number(const NumberParts& n) {
  switch (n.kind) {
    case json::NumberKind::unsigned_int: return render_unsigned(n.u);
    case json::NumberKind::signed_int: return render_signed(n.i);
    case json::NumberKind::floating: return render_float(n.f);
  }
  return {};
}

double to_f64(const NumberParts& n) {
  switch (n.kind) {
    // Integers beyond 2^53 may be rounded here: 9007199254740993 has no exact double.
    case json::NumberKind::unsigned_int: return static_cast<double>(n.u);
    case json::NumberKind::signed_int: return static_cast<double>(n.i);
    case json::NumberKind::floating: return n.f;
  }
  return 0;
}

float to_f32(const NumberParts& n) {
  switch (n.kind) {
    // Even the largest 64-bit integer lies far inside the float range, so the integer cases need
    // no overflow check.
    case json::NumberKind::unsigned_int: return static_cast<float>(n.u);
    case json::NumberKind::signed_int: return static_cast<float>(n.i);
    case json::NumberKind::floating: break;
  }
  // Rounded to nearest as the hardware would, without the undefined cast of a double
  // beyond the float range: up to half a step above the largest float it rounds down to
  // it, from there on it is infinite.
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between the largest float and 2^128
  double a = std::fabs(n.f);
  // The magnitude decides and the sign is put back afterwards: 3.4028235e38 becomes the largest
  // float, -1e39 becomes negative infinity. NaN fails this comparison and takes the plain cast
  // below.
  if (a > kLargest) {
    float big = a >= kOverflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return std::signbit(n.f) ? -big : big;
  }
  return static_cast<float>(n.f);
}

// Always returns false, with the error stored. Brackets are refused unread, while scalars are
// consumed first. A misspelt literal such as nul therefore reports the syntax error from
// parse_ident, not a wrong type.
bool TextSource::mismatch(int peeked, std::string_view expectation) {
  using json::ErrorCode;
  switch (peeked) {
    case json::TextReader::kEnd: return fail_peek(ErrorCode::eof_while_parsing_value);
    case '[': return fail_peek(invalid_type("sequence", expectation));
    case '{': return fail_peek(invalid_type("map", expectation));
    case 'n':
      reader.eat();
      if (auto r = reader.parse_ident("ull"); !r) return fail(std::move(r.error()));
      return fail_here(invalid_type("null", expectation));
    case 't':
      reader.eat();
      if (auto r = reader.parse_ident("rue"); !r) return fail(std::move(r.error()));
      return fail_here(invalid_type(render_bool(true), expectation));
    case 'f':
      reader.eat();
      if (auto r = reader.parse_ident("alse"); !r) return fail(std::move(r.error()));
      return fail_here(invalid_type(render_bool(false), expectation));
    case '"': {
      reader.eat();
      auto s = reader.parse_string(scratch);
      if (!s) return fail(std::move(s.error()));
      return fail_here(invalid_type(render_string(*s), expectation));
    }
    default:
      if (is_number_start(peeked)) {
        auto t = reader.parse_number();
        if (!t) return fail(std::move(t.error()));
        return fail_here(invalid_type(render_number(number_parts(*t)), expectation));
      }
      return fail_peek(ErrorCode::expected_some_value);
  }
}

void TextSource::trace_inside(json::TextReader before) {
  if (!track_path_) return;
  std::string walk_scratch;
  // The reader copy and a separate scratch string leave the source's own cursor and buffer
  // untouched.
  walk(before, walk_scratch, steps_);
}

}  // namespace kivo::records::detail
