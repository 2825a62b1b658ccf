/*
 * Builds the wording of failed record reads in two layers. The render functions turn a found value
 * into a short phrase, and the error functions set such a phrase, a key or a count into a
 * sentence. render_value picks the phrase by kind and hands each scalar to the function for its
 * type, the same ones the JSON text source calls, so both sources quote values alike.
 * RecordReadError::text then joins the finished message with its path and position. No state is
 * kept between calls.
 */
#include "records/record_errors.hpp"

#include <charconv>

#include <fmt/format.h>

#include "json/float_format.hpp"
#include "text/unicode_text.hpp"

namespace kivo::records {

namespace {

void append_hex(std::uint32_t cp, std::string& out) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);  // lower-case digits
  out += "\\u{";
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  out += '}';
}

}  // namespace

std::string RecordReadError::text() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (position) {
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
  }
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t n, std::string_view expectation) {
  return fmt::format("invalid length {}, expected {}", n, expectation);
}

std::string invalid_type(std::string_view found, std::string_view expectation) {
  return fmt::format("invalid type: {}, expected {}", found, expectation);
}

std::string invalid_value(std::string_view found, std::string_view expectation) {
  return fmt::format("invalid value: {}, expected {}", found, expectation);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += text;
  out += "`, expected ";
  auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

std::string struct_expectation(std::string_view type_name) { return fmt::format("struct {}", type_name); }

std::string struct_arity_expectation(std::string_view type_name, std::size_t fields) {
  return fmt::format("struct {} with {} {}", type_name, fields, fields == 1 ? "element" : "elements");
}

std::string render_value(const json::Value& value) {
  // Each accessor is dereferenced only under the kind it belongs to. Arrays and objects are named
  // without their contents, which keeps the error short however large the value is.
  switch (value.kind()) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return render_bool(*value.as_bool());
    case json::Kind::number:
      switch (*value.number_kind()) {
        case json::NumberKind::unsigned_int: return render_unsigned(*value.as_u64());
        case json::NumberKind::signed_int: return render_signed(*value.as_i64());
        case json::NumberKind::floating: return render_float(*value.as_f64());
      }
      break;
    case json::Kind::string: return render_string(*value.as_string());
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "null";
}

std::string render_string(std::string_view text) {
  std::string out = "string \"";
  // Eight bytes for the opening word, space and quote, plus one for the closing quote. Escapes can
  // make the text longer, and the string then grows as usual.
  out.reserve(text.size() + 9);
  for (std::size_t i = 0; i < text.size();) {
    const kivo::text::CodePoint c = kivo::text::code_point_at(text, i);
    // The index moves on before the switch, because the escape cases use continue, which goes
    // straight to the next code point and skips the raw copy below.
    i = c.end;
    switch (c.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // Ill-formed input is ruled out before the cast, so its marker value is never classified as a
    // character. Its bytes are copied as they stand.
    if (c.value != kivo::text::kIllFormed && kivo::text::is_control_character(static_cast<char32_t>(c.value))) {
      append_hex(static_cast<std::uint32_t>(c.value), out);
    } else {
      out.append(text, c.begin, c.end - c.begin);
    }
  }
  out += '"';
  return out;
}

std::string render_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string render_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string render_float(double f) {
  std::string out = "floating point `";
  json::format_f64(f, out);
  out += '`';
  return out;
}

// The text names the key before the command, the reverse of the parameter order. All three
// parameters are string views, so swapped arguments would still compile.
std::string command_arg_error(std::string_view command, std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

}  // namespace kivo::records
