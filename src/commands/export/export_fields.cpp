#include "commands/export/export_fields.hpp"

#include <charconv>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/patients.hpp"
#include "text/local_time.hpp"

namespace kivo::commands::clinical {
namespace {

// Floored to the second, as the other stamps of the system are.
std::tm local_fields(platform::SystemTime at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch());
  return fmt::localtime(static_cast<std::time_t>(seconds.count()));
}

}  // namespace

Result<json::Value> load_export_patient(std::string_view patient_id) {
  // The id check, the existence test and the store's texts are the patient store's own.
  return get_patient(patient_id);
}

const json::Value* member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

const std::string* text_at(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found ? found->as_string() : nullptr;
}

std::string_view text_or(const json::Value& value, std::string_view key, std::string_view fallback) {
  const std::string* text = text_at(value, key);
  return text ? std::string_view(*text) : fallback;
}

double number_at(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found ? found->as_f64().value_or(0.0) : 0.0;
}

bool flag_at(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found && found->as_bool().value_or(false);
}

const json::Array* array_at(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  return found ? found->as_array() : nullptr;
}

std::optional<std::vector<std::string_view>> text_list_at(const json::Value& value, std::string_view key) {
  const json::Array* items = array_at(value, key);
  if (items == nullptr) return std::nullopt;
  std::vector<std::string_view> texts;
  texts.reserve(items->size());
  for (const json::Value& item : *items) {
    if (const std::string* text = item.as_string()) texts.emplace_back(*text);
  }
  return texts;
}

const json::Value& group_at(const json::Value& value, std::string_view key) {
  static const json::Value nothing;
  const json::Value* found = member(value, key);
  return found ? *found : nothing;
}

void append_escaped_xml(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(text, out);
  return out;
}

std::string join_escaped(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_escaped_xml(items[i], out);
  }
  return out;
}

std::string join_plain(const std::vector<std::string_view>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

void append_number(double value, std::string& out) {
  // The shortest digits come from the scientific form; they are then laid out in plain
  // notation, zeros filling up to the point. (Fixed notation would print every digit of the
  // binary value for large ones: 2^64 as 18446744073709551616 rather than 18446744073709552000.)
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after "e+" or "e-"
  if (text[e + 1] == '-') exponent = -exponent;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const long point = exponent + 1L;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string format_number(double value) {
  std::string out;
  append_number(value, out);
  return out;
}

std::string_view priority_colour(const json::Value& record) {
  const std::string* priority = text_at(group_at(record, "triage"), "priority");
  if (priority == nullptr) return "#58a6ff";
  if (*priority == "T1") return "#e74c3c";
  if (*priority == "T2") return "#f0a500";
  if (*priority == "T3") return "#3fb950";
  if (*priority == "T4") return "#8b949e";
  return "#58a6ff";
}

std::string display_stamp(platform::SystemTime at) { return fmt::format("{:%Y-%m-%d %H:%M}", local_fields(at)); }

std::string compact_stamp(platform::SystemTime at) { return text::local_digits_timestamp(at); }

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

}  // namespace kivo::commands::clinical
