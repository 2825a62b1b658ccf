// The error of a failed record read and the texts it is made of. These texts reach the front
// end and the devices unchanged (inside the command-argument error or an HTTP error reply),
// so every reader builds them here and nowhere else. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_text_reader.hpp"
#include "json/json_value.hpp"

namespace kivo::records {

// A failed read. `message` is the plain text ("missing field `id`"); a read from JSON text
// adds where reading stopped; a read through the path-tracking layer adds the path of the
// element being read (empty at the top level). The partly read record is never handed out.
struct RecordReadError {
  std::string message;
  std::optional<json::Position> position;
  std::string path;

  // path + ": " (when there is a path) + message + " at line L column C" (from text).
  std::string text() const;
  friend bool operator==(const RecordReadError&, const RecordReadError&) = default;
};

// "missing field `key`"
std::string missing_field(std::string_view key);
// "duplicate field `key`"; also the repeated-field error of an alternative key.
std::string duplicate_field(std::string_view key);
// "invalid length n, expected <expectation>"
std::string invalid_length(std::size_t n, std::string_view expectation);
// "invalid type: <found>, expected <expectation>"; `found` as render_value gives it.
std::string invalid_type(std::string_view found, std::string_view expectation);
// "invalid value: <found>, expected <expectation>"
std::string invalid_value(std::string_view found, std::string_view expectation);
// "unknown variant `text`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);

// "struct Name" and the array-form expectation "struct Name with N elements" ("1 element").
std::string struct_expectation(std::string_view type_name);
std::string struct_arity_expectation(std::string_view type_name, std::size_t fields);
inline constexpr std::string_view kFewerElements = "fewer elements in array";
// The invalid-value text of an enumeration given as an object of the wrong size.
inline constexpr std::string_view kSingleKeyMap = "map with a single key";

// How a found value is quoted inside the invalid-type and invalid-value errors: null,
// boolean `true`, integer `-3`, floating point `3.0`, string "abc", sequence, map.
std::string render_value(const json::Value& value);
std::string render_string(std::string_view text);
std::string render_unsigned(std::uint64_t n);
std::string render_signed(std::int64_t n);
std::string render_float(double f);
inline std::string render_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// The command-argument error: "invalid args `key` for command `command`: cause".
std::string command_arg_error(std::string_view command, std::string_view key, std::string_view cause);
// Causes of the argument lookup itself.
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);

}  // namespace kivo::records
