/*
 * Turns JSON bytes into tokens for callers that build values or records, and reports where reading
 * stopped when the text is wrong. The methods share one index into the borrowed input: each peeks
 * or consumes bytes from there and leaves it where the next one must start. Containers run as
 * enter, then next_element or next_member until it gives false, then leave; a member is its key by
 * parse_string, then parse_colon, then the value. skip_value drives that whole sequence itself.
 * Failures travel up as a SyntaxError whose line and column are computed from the index at the
 * moment of failure, so the index must be set before error() is called.
 */
#include "json/json_text_reader.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

namespace kivo::json {

namespace {

// Indexed by the numeric value of ErrorCode, so the entries must stay in the order of the
// enumerators.
constexpr std::string_view kMessages[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
// Catches an added or removed message, but not two that were swapped: the check compares the count
// alone.
static_assert(std::size(kMessages) == kErrorCodeCount);

// Lets any method returning a Result fail with one expression, whatever its success type.
tl::unexpected<SyntaxError> fail(SyntaxError e) { return tl::unexpected<SyntaxError>(std::move(e)); }

// Takes an int so the result of peek() can be passed directly; kEnd is -1 and therefore not a
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One 0x01 in each byte; multiplying it by a byte value copies that value into all eight bytes.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
// The top bit of each byte, which doubles as the test for non-ASCII bytes.
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Copies through memcpy because p may have any alignment. The caller must have eight readable
// bytes at p.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Bytes whose high bit is set in the result are '"', '\\' or below 0x20 (exact for the
// lowest such byte, which is all the callers need).
std::uint64_t special_bytes(std::uint64_t w) {
  // XOR turns a matching byte into zero, and (x - 1) & ~x then sets the top bit of a zero byte.
  // The borrow from a hit can mark the byte above it too: in a quote followed by '#', the '#'
  // becomes 0x01, loses the borrow and is flagged as well. That is why only the lowest hit counts.
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  std::uint64_t zero_backslash = (backslash - kOnes) & ~backslash;
  // Subtracting 0x20 sets the top bit for bytes below it. The & ~w drops bytes from 0x80 up: 0xC3
  // - 0x20 is 0xA3, which would otherwise pass for a control character.
  std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (zero_quote | zero_backslash | control) & kHighs;
}

// The first byte in [p, end) that ends a run of plain string bytes, or end. `high` collects
// (at least) the bytes passed over, so an all-ASCII string can skip the UTF-8 check; a
// byte beyond the run may be included too, which costs a needless check, never a wrong one.
const char* find_special(const char* p, const char* end, std::uint64_t& high) {
  // Whole words only while eight bytes remain, so load8 never reads past the end; the byte loop
  // takes the tail.
  while (end - p >= 8) {
    std::uint64_t w = load8(p);
    std::uint64_t hit = special_bytes(w);
    high |= w;
    if (hit != 0) {
      // On a little-endian machine the lowest flagged byte is also the first in memory. A hit in
      // the third byte sets bit 23, and 23 / 8 gives offset 2. On other machines the lowest byte
      // is the last in memory, so the word is searched again byte by byte.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(hit) / 8;
      break;  // the byte loop below finds which one
    }
    p += 8;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    high |= c;
  }
  return end;
}

// Accepts well-formed UTF-8 only, stepping over eight ASCII bytes at a time where it can. The
// first byte fixes the length of a sequence, and the narrowed range of the second byte shuts out
// overlong forms, surrogates and values that are too large.
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighs) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Tests byte i of the current sequence. The length test comes first, so a sequence cut off by
    // the end fails instead of being read past it.
    auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return end - p > i && p[i] >= lo && p[i] <= hi;
    };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end
    // in the final else, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which already
      // fits in two bytes.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
      if (!cont(1, lo, hi) || !cont(2)) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Appends cp in the shortest UTF-8 form. It does not check cp: the caller must pass no surrogate
// and nothing above U+10FFFF. For example 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::uint32_t cp, std::string& out) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Gives -1 for a byte that is not a hex digit; both letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// from_chars reports both overflow and underflow as out of range; which one it was follows
// from the decimal magnitude: positive for overflow. Exponents are saturated so a long run
// of exponent digits cannot overflow the arithmetic.
bool overflows(std::string_view token) {
  // An exponent below the cap may still grow by one more digit, to a little over ten times 2^50,
  // which fits easily in 64 bits.
  constexpr std::int64_t kCap = std::int64_t{1} << 50;
  std::size_t i = token.empty() || token[0] != '-' ? 0 : 1;
  std::int64_t int_digits = 0;
  std::int64_t leading_zeros = 0;  // zeros before the first non-zero digit, over both parts
  bool seen_nonzero = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (int_digits < kCap) ++int_digits;
    if (!seen_nonzero && token[i] == '0') {
      if (leading_zeros < kCap) ++leading_zeros;
    } else {
      seen_nonzero = true;
    }
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (!seen_nonzero && token[i] == '0') {
        if (leading_zeros < kCap) ++leading_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  std::int64_t exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      if (exp < kCap) exp = exp * 10 + (token[i] - '0');
    }
    if (negative) exp = -exp;
  }
  // The sum is the power of ten just above the value. 1e400 gives 1 - 0 + 400 = 401, an overflow;
  // 0.001e-400 gives 1 - 3 - 400 = -402, an underflow.
  return int_digits - leading_zeros + exp > 0;
}

}  // namespace

std::string_view message(ErrorCode code) { return kMessages[static_cast<int>(code)]; }

std::string SyntaxError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

Position position_at(std::string_view input, std::size_t index) {
  if (index > input.size()) index = input.size();
  Position pos;
  std::size_t line_start = 0;
  const char* base = input.data();
  const char* p = base;
  const char* stop = base + index;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++pos.line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  pos.column = index - line_start;
  return pos;
}

// Reads only the field that kind selects; the other two keep their defaults and mean nothing.
Value NumberToken::to_value() const {
  switch (kind) {
    case Value::NumberKind::unsigned_int: return Value(u);
    case Value::NumberKind::signed_int: return Value(i);
    case Value::NumberKind::floating: return Value(f);
  }
  return Value();
}

SyntaxError TextReader::error(std::string message) const {
  Position p = position();
  return SyntaxError{std::move(message), p.line, p.column};
}

SyntaxError TextReader::peek_error(std::string message) const {
  Position p = peek_position();
  return SyntaxError{std::move(message), p.line, p.column};
}

Result<void, SyntaxError> TextReader::enter() {
  // The budget is lowered before the test, so from 128 the first 127 nested brackets succeed and
  // the 128th brings it to 0 and fails. The bracket is not eaten on failure, and peek_error still
  // counts it in the column.
  if (--depth_budget_ == 0) return fail(peek_error(ErrorCode::recursion_limit_exceeded));
  eat();
  return {};
}

Result<bool, SyntaxError> TextReader::next_element(bool first) {
  int c = skip_whitespace_and_peek();
  if (c == ']') {
    eat();
    return false;
  }
  // Only the closing bracket and the end are handled for a first element. Anything else, such as
  // the comma in "[,", is left for the value reader to reject.
  if (first) {
    if (c == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_list));
    return true;
  }
  if (c == ',') {
    eat();
    c = skip_whitespace_and_peek();
  } else if (c == kEnd) {
    return fail(peek_error(ErrorCode::eof_while_parsing_list));
  } else {
    return fail(peek_error(ErrorCode::expected_list_comma_or_end));
  }
  // A bracket here can only follow a comma, since one directly after an element was taken at the
  // top.
  if (c == ']') return fail(peek_error(ErrorCode::trailing_comma));
  if (c == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_value));
  return true;
}

// Follows the pattern of next_element but also eats the key's opening quote, because parse_string
// expects to start behind it. With first set, a comma is not consumed and ends up as a key that is
// not a string.
Result<bool, SyntaxError> TextReader::next_member(bool first) {
  int c = skip_whitespace_and_peek();
  if (c == '}') {
    eat();
    return false;
  }
  if (first) {
    if (c == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_object));
  } else if (c == ',') {
    eat();
    c = skip_whitespace_and_peek();
  } else if (c == kEnd) {
    return fail(peek_error(ErrorCode::eof_while_parsing_object));
  } else {
    return fail(peek_error(ErrorCode::expected_object_comma_or_end));
  }
  if (c == '"') {
    eat();
    return true;
  }
  if (c == '}') return fail(peek_error(ErrorCode::trailing_comma));
  if (c == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_value));
  return fail(peek_error(ErrorCode::key_must_be_a_string));
}

Result<void, SyntaxError> TextReader::parse_colon() {
  int c = skip_whitespace_and_peek();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_object));
  return fail(peek_error(ErrorCode::expected_colon));
}

// Scans for the next quote, backslash or control byte in a loop. Without escapes nothing is copied
// and the result is a slice of the input; the first backslash switches to building the text in
// scratch.
Result<std::string_view, SyntaxError> TextReader::parse_string(std::string& scratch) {
  const char* base = input_.data();
  const char* end = base + input_.size();
  const std::size_t start = index_;
  std::uint64_t high = 0;
  const char* p = find_special(base + index_, end, high);
  bool escaped = false;
  for (;;) {
    if (p == end) {
      index_ = input_.size();
      return fail(error(ErrorCode::eof_while_parsing_string));
    }
    if (*p == '"') break;
    if (*p != '\\') {  // a control character
      // Steps over the offending byte so the error column includes it.
      index_ = static_cast<std::size_t>(p - base) + 1;
      return fail(error(ErrorCode::control_character_while_parsing_string));
    }
    if (!escaped) {
      // Copies what came before the first backslash. This happens once; later runs are appended
      // behind the decoded escapes.
      scratch.assign(base + start, p);
      escaped = true;
    }
    // Places the index behind the backslash, where parse_escape reads its letter. parse_escape
    // moves the index past the escape, so the next run starts there.
    index_ = static_cast<std::size_t>(p - base) + 1;
    if (auto r = parse_escape(scratch); !r) return fail(std::move(r.error()));
    const char* run = base + index_;
    p = find_special(run, end, high);
    scratch.append(run, p);
  }
  const std::size_t close = static_cast<std::size_t>(p - base);
  // Set before the UTF-8 check, so an invalid code point is reported after the closing quote and
  // not at the bad byte.
  index_ = close + 1;
  // Escapes only ever produce valid UTF-8, so checking the raw bytes is enough.
  if ((high & kHighs) != 0 &&
      !valid_utf8(reinterpret_cast<const unsigned char*>(base + start), reinterpret_cast<const unsigned char*>(p))) {
    return fail(error(ErrorCode::invalid_unicode_code_point));
  }
  if (escaped) return std::string_view(scratch);
  return input_.substr(start, close - start);
}

Result<std::uint32_t, SyntaxError> TextReader::parse_hex4() {
  // The index is never past the input here, so the unsigned subtraction cannot wrap. With fewer
  // than four bytes left the error is placed at the end of the input.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return fail(error(ErrorCode::eof_while_parsing_string));
  }
  std::uint32_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(input_[index_ + static_cast<std::size_t>(i)]);
    // A bad digit does not stop the loop: all four bytes are consumed first, so the error column
    // is the same whichever of them was wrong. The masked value of a bad digit is discarded with
    // n.
    if (h < 0) ok = false;
    n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
  }
  index_ += 4;
  if (!ok) return fail(error(ErrorCode::invalid_escape));
  return n;
}

Result<void, SyntaxError> TextReader::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case kEnd: return fail(error(ErrorCode::eof_while_parsing_string));
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return fail(error(ErrorCode::invalid_escape));
  }
  auto first = parse_hex4();
  if (!first) return fail(std::move(first.error()));
  std::uint32_t unit = *first;
  // A low surrogate cannot come first; it shares its message with a high one that lacks its
  // partner.
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error(ErrorCode::lone_leading_surrogate_in_hex_escape));
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(unit, out);
    return {};
  }
  // Each byte is eaten before it is compared, so the column of a mismatch includes the wrong byte.
  for (char want : {'\\', 'u'}) {
    int b = peek();
    if (b == kEnd) return fail(error(ErrorCode::eof_while_parsing_string));
    eat();
    if (b != want) return fail(error(ErrorCode::unexpected_end_of_hex_escape));
  }
  auto second = parse_hex4();
  if (!second) return fail(std::move(second.error()));
  if (*second < 0xDC00 || *second > 0xDFFF) return fail(error(ErrorCode::lone_leading_surrogate_in_hex_escape));
  append_utf8(0x10000 + ((unit - 0xD800) << 10) + (*second - 0xDC00), out);
  return {};
}

// Checks the JSON grammar by hand while building the integer part, then picks the representation:
// unsigned, signed or double. Only doubles go through from_chars, over the token's raw text.
Result<NumberToken, SyntaxError> TextReader::parse_number() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) eat();

  std::uint64_t mantissa = 0;
  bool too_big = false;
  int c = next();
  if (c == kEnd) return fail(error(ErrorCode::eof_while_parsing_value));
  bool zero_significand = c == '0';  // the integer part starts with its only zero, or is non-zero
  if (c == '0') {
    // Leading zeros such as "01" are refused, with the column at the second digit.
    if (is_digit(peek())) return fail(peek_error(ErrorCode::invalid_number));
  } else if (c >= '1' && c <= '9') {
    mantissa = static_cast<std::uint64_t>(c - '0');
    const char* p = input_.data() + index_;
    const char* end = input_.data() + input_.size();
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10;
    for (; p < end && is_digit(*p); ++p) {
      auto d = static_cast<std::uint64_t>(*p - '0');
      // Tests before multiplying, so the mantissa never wraps. The limit is 1844674407370955161
      // with a last digit of 5: 18446744073709551615 still fits, while a final 6 sets too_big. The
      // scan goes on to consume the remaining digits.
      if (mantissa > kLimit || (mantissa == kLimit && d > std::numeric_limits<std::uint64_t>::max() % 10)) {
        too_big = true;
      } else {
        mantissa = mantissa * 10 + d;
      }
    }
    index_ = static_cast<std::size_t>(p - input_.data());
  } else {
    return fail(error(ErrorCode::invalid_number));
  }

  bool integer = true;
  if (peek() == '.') {
    eat();
    integer = false;
    int d = peek();
    if (d == kEnd) return fail(peek_error(ErrorCode::eof_while_parsing_value));
    if (!is_digit(d)) return fail(peek_error(ErrorCode::invalid_number));
    for (; is_digit(peek()); eat()) {
      // Keeps 0.000 marked as zero while 0.05 clears the mark; the exponent code needs this to
      // tell a zero from an overflow.
      if (peek() != '0') zero_significand = false;
    }
  }
  bool exponent_overflow = false;
  if (int e = peek(); e == 'e' || e == 'E') {
    eat();
    integer = false;
    bool negative_exponent = false;
    if (int s = peek(); s == '+' || s == '-') {
      negative_exponent = s == '-';
      eat();
    }
    int d = next();
    if (d == kEnd) return fail(error(ErrorCode::eof_while_parsing_value));
    if (!is_digit(d)) return fail(error(ErrorCode::invalid_number));
    // The exponent is read as a 32-bit number. At the digit that would take it past
    // 2147483647 the reading stops being a matter of precision: a non-zero value scaled up
    // that far is out of range there and then, without walking the rest of the digits;
    // zero, or anything scaled down that far, is zero whatever digits follow.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    std::int32_t exponent = d - '0';
    while (is_digit(peek())) {
      const std::int32_t digit = peek() - '0';
      eat();
      // With 214748364 read so far, a 7 gives exactly the maximum, whereas an 8 stops here before
      // the multiplication could overflow.
      if (exponent > kMax / 10 || (exponent == kMax / 10 && digit > kMax % 10)) {
        if (!zero_significand && !negative_exponent) return fail(error(ErrorCode::number_out_of_range));
        while (is_digit(peek())) eat();
        exponent_overflow = true;
        break;
      }
      exponent = exponent * 10 + digit;
    }
  }

  NumberToken token;
  token.text = input_.substr(start, index_ - start);
  token.integer_token = integer;
  // The value is already known to be zero, so from_chars is not needed; the written sign is kept.
  if (exponent_overflow) {
    token.kind = Value::NumberKind::floating;
    token.f = negative ? -0.0 : 0.0;
    return token;
  }
  if (integer && !too_big) {
    // An integer without a sign is unsigned even when small, matching how Value stores it.
    if (!negative) {
      token.kind = Value::NumberKind::unsigned_int;
      token.u = mantissa;
      return token;
    }
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      token.kind = Value::NumberKind::signed_int;
      token.i = static_cast<std::int64_t>(0 - mantissa);  // modular: 2^63 gives the minimum
      return token;
    }
    // "-0" is the float minus zero; a magnitude beyond 2^63 falls through to a float too.
  }
  token.kind = Value::NumberKind::floating;
  // from_chars leaves token.f unchanged when the result is out of range, so the branch below must
  // set it or fail. Underflow is not an error: 1e-400 reads as 0.0.
  auto res = std::from_chars(token.text.data(), token.text.data() + token.text.size(), token.f);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(token.text)) return fail(error(ErrorCode::number_out_of_range));
    token.f = negative ? -0.0 : 0.0;
  }
  return token;
}

// Stops right after the last expected letter and does not look further: in "nullx" the x is left
// for whatever reads next.
Result<void, SyntaxError> TextReader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    int c = next();
    if (c == kEnd) return fail(error(ErrorCode::eof_while_parsing_value));
    if (c != static_cast<unsigned char>(want)) return fail(error(ErrorCode::expected_some_ident));
  }
  return {};
}

// Mirrors a real parse but keeps nothing. It recurses once per nesting level, and enter() bounds
// that depth. One scratch serves all levels because no string is needed after it was checked.
Result<void, SyntaxError> TextReader::skip_value(std::string& scratch) {
  int c = skip_whitespace_and_peek();
  switch (c) {
    case kEnd: return fail(peek_error(ErrorCode::eof_while_parsing_value));
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_string(scratch);
      if (!s) return fail(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (auto r = skip_value(scratch); !r) return r;
      }
      leave();
      return {};
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      for (bool first = true;; first = false) {
        auto more = next_member(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        // The key is read for its syntax only; the view is dropped, so a repeated key goes
        // unnoticed here.
        if (auto k = parse_string(scratch); !k) return fail(std::move(k.error()));
        if (auto r = parse_colon(); !r) return r;
        if (auto r = skip_value(scratch); !r) return r;
      }
      leave();
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return fail(std::move(n.error()));
        return {};
      }
      return fail(peek_error(ErrorCode::expected_some_value));
  }
}

// Call it after the outermost value, since the other methods stop there without looking at what
// follows.
Result<void, SyntaxError> TextReader::finish() {
  if (skip_whitespace_and_peek() != kEnd) return fail(peek_error(ErrorCode::trailing_characters));
  return {};
}

}  // namespace kivo::json
