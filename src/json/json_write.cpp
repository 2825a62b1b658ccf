/*
 * Walks a Value tree depth first and appends its text to a string the caller owns, after whatever
 * that string already holds. Arrays and objects come back to the same dispatch for their items, so
 * nesting in the data is nesting on the call stack. The layout is settled at compile time, so both
 * share one walk. Keys and string values go through the same table-driven escaper.
 */
#include "json/json_write.hpp"

#include <array>
#include <charconv>

namespace kivo::json {

namespace {

// 0: written as it is; otherwise the letter of a short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscapes = [] {
  // Starts at 0 throughout, so bytes from 0x80 up are copied as they are and UTF-8 sequences stay
  // whole.
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  // The short forms replace the 'u' set by the loop, so they must come after it.
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

template <typename Int>
void write_integer(Int n, std::string& out) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

template <bool Pretty>
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::null: out_ += "null"; return;
      case Kind::boolean: out_ += *v.as_bool() ? "true" : "false"; return;
      case Kind::number: number(v); return;
      case Kind::string: write_string(*v.as_string(), out_); return;
      case Kind::array: array(*v.as_array()); return;
      case Kind::object: object(*v.as_object()); return;
    }
  }

 private:
  void number(const Value& v) {
    switch (*v.number_kind()) {
      case NumberKind::unsigned_int: write_integer(*v.as_u64(), out_); return;
      case NumberKind::signed_int: write_integer(*v.as_i64(), out_); return;
      case NumberKind::floating: format_f64(*v.as_f64(), out_); return;
    }
  }

  void array(const Array& items) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    bool first = true;
    for (const Value& item : items) {
      separator(first);
      value(item);
    }
    // Lowered before the bracket is written, so that in pretty output it lines up with the line
    // that opened it.
    --depth_;
    close(']');
  }

  void object(const Object& members) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& [key, item] : members) {
      separator(first);
      write_string(key, out_);
      if constexpr (Pretty) {
        out_ += ": ";
      } else {
        out_ += ':';
      }
      value(item);
    }
    --depth_;
    close('}');
  }

  void separator(bool& first) {
    if (!first) out_ += ',';
    first = false;
    if constexpr (Pretty) new_line();
  }

  void close(char bracket) {
    if constexpr (Pretty) new_line();
    out_ += bracket;
  }

  void new_line() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  int depth_ = 0;
};

}  // namespace

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  // `run` marks the first byte not yet copied, so plain stretches go out in one append: for a"b
  // that is a, then the escape, then b after the loop.
  for (const char* p = run; p < end; ++p) {
    char esc = kEscapes[static_cast<unsigned char>(*p)];
    if (esc == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (esc == 'u') {
      char buf[6] = {'\\', 'u', '0', '0', kHex[(*p >> 4) & 0xF], kHex[*p & 0xF]};
      out.append(buf, sizeof buf);
    } else {
      char buf[2] = {'\\', esc};
      out.append(buf, sizeof buf);
    }
  }
  out.append(run, end);
  out += '"';
}

void write_compact(const Value& value, std::string& out) { Writer<false>(out).value(value); }

void write_pretty(const Value& value, std::string& out) { Writer<true>(out).value(value); }

std::string write_compact(const Value& value) {
  std::string out;
  out.reserve(256);
  write_compact(value, out);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  out.reserve(256);
  write_pretty(value, out);
  return out;
}

}  // namespace kivo::json
