/*
 * Looks up values in a loosely typed patient record and turns them into document text. The lookups
 * rest on member(), which yields nullptr for anything but an object, so they can be chained
 * through group_at() without checks in between. On top of them the care log is replayed:
 * events_oldest_first() orders the events of one type and read_event() writes a newer reading over
 * an older one, so the last value written is the newest. Pointers and views lead into the record,
 * while joined and formatted strings own their text.
 */
#include "commands/export/export_fields.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/patients.hpp"
#include "text/local_time.hpp"

namespace kivo::commands::clinical {
namespace {

// Floored to the second, as the other stamps of the system are.
std::tm local_fields(platform::SystemTime at) {
  // Floor rounds towards the past even before the epoch: half a second before it gives -1, where a
  // plain cast would give 0.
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

// A result of 0 can mean a stored 0, a missing key or a value of another type. recorded_number()
// is the reader that reports absence.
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
  // No array gives nullopt, while an array without strings gives an empty list, so callers can
  // tell the two apart. Items of other types are dropped: ["a", 5, "b"] gives two texts.
  if (items == nullptr) return std::nullopt;
  std::vector<std::string_view> texts;
  texts.reserve(items->size());
  for (const json::Value& item : *items) {
    if (const std::string* text = item.as_string()) texts.emplace_back(*text);
  }
  return texts;
}

const json::Value& group_at(const json::Value& value, std::string_view key) {
  // Static, so the reference returned for a missing member stays valid after the call. It is const
  // and can be shared by all callers.
  static const json::Value nothing;
  const json::Value* found = member(value, key);
  return found ? *found : nothing;
}

void append_escaped_xml(std::string_view text, std::string& out) {
  // The output is never read back, so the "&" of an entity just written is not escaped again.
  // Running the result through a second time would turn "&lt;" into "&amp;lt;", so a text must be
  // escaped exactly once on its way into a document. Bytes of multi-byte UTF-8 characters match
  // none of the cases and pass through.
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
  // The longest finite form has a sign, 17 digits, a point and a three-digit exponent with its "e"
  // and sign: 24 characters, which fits the buffer.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  // For integers from_chars accepts no leading plus, so reading starts behind the sign and a minus
  // is applied afterwards.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);  // after "e+" or "e-"
  if (text[e + 1] == '-') exponent = -exponent;
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // With digits d and point p there are three layouts. 0.05 is "5e-02": p is -1, giving "0.", one
  // zero and "5". 1200 is "1.2e+03": d is "12" and p is 4, so two zeros follow. 36.6 is
  // "3.66e+01": d is "366" and p is 2, so the point goes after "36".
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

std::optional<double> recorded_number(const json::Value& value, std::string_view key) {
  const json::Value* found = member(value, key);
  if (found == nullptr) return std::nullopt;
  const std::optional<double> number = found->as_f64();
  // Written as a negated comparison so that NaN, which compares false with everything, also counts
  // as not recorded.
  if (!number || !(*number > 0.0)) return std::nullopt;
  return number;
}

std::string number_or_dash(std::optional<double> value, std::string_view unit) {
  if (!value) return "\xE2\x80\x94";  // "—"
  std::string out = format_number(*value);
  out += unit;
  return out;
}

namespace {

// The care log form's field keys, the keys of a vitals event's `data`.
using VitalSlot = std::optional<double> RecordedVitals::*;
// Pairs a form key with the member it fills, so both branches of read_event() share one loop. Keys
// under `data` must match this spelling exactly; those in a summary may differ in case.
constexpr std::array<std::pair<std::string_view, VitalSlot>, 7> kVitalFields = {{
    {"HR", &RecordedVitals::hr},
    {"SBP", &RecordedVitals::sbp},
    {"RR", &RecordedVitals::rr},
    {"SpO2", &RecordedVitals::spo2},
    {"GCS", &RecordedVitals::gcs},
    {"Temp(C)", &RecordedVitals::temp},
    {"Pain", &RecordedVitals::pain},
}};

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A typed reading: the whole text a decimal number (a decimal comma read as a point).
std::optional<double> typed_number(std::string_view text) {
  // A copy is needed because the comma is replaced in place and the source is a view into the
  // record.
  std::string copy(trimmed(text));
  std::replace(copy.begin(), copy.end(), ',', '.');
  if (copy.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
  // Parsing must reach the end of the text. "97%" or "120/80" is therefore rejected as a whole
  // instead of being taken as 97 or 120.
  if (error != std::errc() || end != copy.data() + copy.size()) return std::nullopt;
  return value;
}

// A pain score of 0 is a reading; 0 for the other vitals is an empty field.
bool accepted(std::string_view key, double value) { return key == "Pain" ? value >= 0.0 : value > 0.0; }

// A reading may be stored as text or as a JSON number: "95" and 95 give the same value.
std::optional<double> reading(const json::Value& value) {
  if (const std::string* text = value.as_string()) return typed_number(*text);
  return value.as_f64();
}

bool same_key(std::string_view a, std::string_view b) {
  // Setting bit 0x20 maps an ASCII capital to its small letter, so "SPO2" matches "SpO2". The
  // four-iterator form also demands equal lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// Changes just the slots for which this event holds an accepted reading; the others keep what an
// earlier event or the admission gave. Callers must therefore pass events oldest first.
void read_event(const json::Value& event, RecordedVitals& into) {
  if (const json::Value* data = member(event, "data"); data != nullptr && data->is_object()) {
    for (const auto& [key, slot] : kVitalFields) {
      const json::Value* typed = member(*data, key);
      if (typed == nullptr) continue;
      if (auto value = reading(*typed); value && accepted(key, *value)) into.*slot = value;
    }
    // An object under `data` settles the event, even an empty one: its summary is then not read.
    return;
  }
  // "HR: 95 | SpO2: 97": the summary as the form composed it
  std::string_view rest = text_or(event, "summary", "");
  // Takes one part up to the next bar per round. In "HR: 95 | SpO2: 97" the first part is "HR: 95
  // ", which splits at the colon into key and number, both trimmed. A part without a colon or with
  // an unknown key is passed over.
  while (!rest.empty()) {
    const std::size_t bar = rest.find('|');
    const std::string_view part = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    const std::size_t colon = part.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trimmed(part.substr(0, colon));
    for (const auto& [field, slot] : kVitalFields) {
      if (!same_key(key, field)) continue;
      // The table's `field` goes to accepted(), not the key as typed, because that test compares
      // with "Pain" exactly. So "pain: 0" still counts as a reading.
      if (auto value = typed_number(part.substr(colon + 1)); value && accepted(field, *value)) into.*slot = value;
    }
  }
}

// The events of one type, oldest first: by timestamp (ISO texts of one form compare as
// times), and among equal ones the later stored first, since the store puts the newest first.
std::vector<const json::Value*> events_oldest_first(const json::Value& record, std::string_view type) {
  std::vector<std::pair<std::string_view, std::size_t>> keyed;
  const json::Array* events = array_at(record, "events");
  if (events == nullptr) return {};
  for (std::size_t i = 0; i < events->size(); ++i) {
    if (text_or((*events)[i], "type", "") == type) keyed.emplace_back(text_or((*events)[i], "timestamp", ""), i);
  }
  // Stamps B, A, A at indices 0, 1, 2 come out as indices 2, 1, 0. An event without a timestamp
  // has an empty key and sorts before the stamped ones, so their readings win over its own.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  std::vector<const json::Value*> ordered;
  ordered.reserve(keyed.size());
  for (const auto& entry : keyed) ordered.push_back(&(*events)[entry.second]);
  return ordered;
}

}  // namespace

RecordedVitals logged_vitals(const json::Value& record) {
  RecordedVitals vitals;
  for (const json::Value* event : events_oldest_first(record, "vitals")) read_event(*event, vitals);
  return vitals;
}

RecordedVitals latest_vitals(const json::Value& record) {
  const json::Value& initial = group_at(record, "initialVitals");
  // The values are positional and must follow the member order of RecordedVitals. An admission
  // pain of 0 counts as not recorded here, whereas a logged pain of 0 is kept.
  RecordedVitals vitals{recorded_number(initial, "hr"),  recorded_number(initial, "sbp"), recorded_number(initial, "rr"),
                        recorded_number(initial, "spo2"), recorded_number(initial, "gcs"), recorded_number(initial, "temp"),
                        recorded_number(initial, "pain")};
  for (const json::Value* event : events_oldest_first(record, "vitals")) read_event(*event, vitals);
  return vitals;
}

std::vector<std::string> logged_medications(const json::Value& record) {
  std::vector<std::string> given;
  for (const json::Value* event : events_oldest_first(record, "medication")) {
    std::string line;
    const json::Value& data = group_at(*event, "data");
    // Drug, dose and route are joined by single spaces, leaving out blank parts: "X", "1 g" and
    // "IV" give "X 1 g IV". Without a drug name the dose and route are ignored and the summary is
    // used.
    if (const std::string_view drug = trimmed(text_or(data, "Drug", "")); !drug.empty()) {
      line = drug;
      for (std::string_view key : {"Dose", "Route"}) {
        if (const std::string_view part = trimmed(text_or(data, key, "")); !part.empty()) {
          line += ' ';
          line += part;
        }
      }
    } else {
      line = trimmed(text_or(*event, "summary", ""));
    }
    // Duplicates are found by exact comparison of the finished line, so the same drug at another
    // dose stays a separate item. The first occurrence keeps its place.
    if (!line.empty() && std::find(given.begin(), given.end(), line) == given.end()) given.push_back(std::move(line));
  }
  return given;
}

}  // namespace kivo::commands::clinical
