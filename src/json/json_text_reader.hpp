// The byte cursor under every reader of JSON text: the value parser (json_parse.hpp) and
// the record readers that read text straight into typed records. Sharing it is what makes
// both report the same syntax errors at the same positions.
//
// Contract:
// - The reader borrows the input; it must stay alive and unchanged while the reader is used.
//   The input is bytes; strings are checked to be UTF-8 when they are read.
// - Nothing is tracked per byte. A position (line from 1, column = bytes of that line up to
//   and including the byte where reading stopped, 0 when the line is empty so far) is
//   computed from the index only when an error is made.
// - error() places an error after the bytes consumed so far; peek_error() also counts the
//   next, not yet consumed, byte. Which one a rule uses decides the column it reports.
// - Every method that returns a Result leaves the reader positioned after what it consumed;
//   after an error the reader is not meant to be used further.
// - Not thread-safe; one reader per read. It never allocates except into the caller's
//   scratch buffer and for error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::json {

// The syntax errors of JSON text. message() gives each one's text.
enum class ErrorCode {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  expected_double_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};
inline constexpr int kErrorCodeCount = 21;

std::string_view message(ErrorCode code);

// A failed read of JSON text. Also carries the record readers' data errors ("missing field
// `id`"), which take their position from the same reader.
struct SyntaxError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // message + " at line L column C"
  std::string text() const;
  friend bool operator==(const SyntaxError&, const SyntaxError&) = default;
};

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Line and column of the stop after the first `index` bytes of `input`.
Position position_at(std::string_view input, std::size_t index);

// A number token and its classification. `text` is the raw token, sign included, so a
// reader can tell "-0" (a float) from "0" and render the value as written.
struct NumberToken {
  std::string_view text;
  bool integer_token = false;  // written without fraction and without exponent
  Value::NumberKind kind = Value::NumberKind::unsigned_int;
  std::uint64_t u = 0;  // when kind is unsigned_int
  std::int64_t i = 0;   // when kind is signed_int
  double f = 0;         // when kind is floating

  Value to_value() const;
};

class TextReader {
 public:
  static constexpr int kEnd = -1;            // peek()/next() at the end of the input
  static constexpr int kDepthBudget = 128;   // so at most 127 containers can be open

  explicit TextReader(std::string_view input) noexcept : input_(input) {}

  std::string_view input() const noexcept { return input_; }
  std::size_t index() const noexcept { return index_; }
  bool at_end() const noexcept { return index_ >= input_.size(); }

  // The next byte (0-255) without consuming it, or kEnd.
  int peek() const noexcept { return at_end() ? kEnd : static_cast<unsigned char>(input_[index_]); }
  // Skips space, tab, line feed and carriage return, then peeks.
  int skip_whitespace_and_peek() noexcept {
    while (index_ < input_.size()) {
      char c = input_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index_;
    }
    return kEnd;
  }
  // Consumes the byte peek() returned; must not be called at the end.
  void eat() noexcept { ++index_; }
  // Consumes and returns the next byte; at the end returns kEnd and consumes nothing.
  int next() noexcept { return at_end() ? kEnd : static_cast<unsigned char>(input_[index_++]); }

  Position position() const { return position_at(input_, index_); }
  Position peek_position() const { return position_at(input_, index_ < input_.size() ? index_ + 1 : index_); }

  SyntaxError error(ErrorCode code) const { return error(std::string(message(code))); }
  SyntaxError error(std::string message) const;
  SyntaxError peek_error(ErrorCode code) const { return peek_error(std::string(message(code))); }
  SyntaxError peek_error(std::string message) const;

  // Called with '[' or '{' peeked: spends one unit of the depth budget and consumes the
  // bracket, or fails with "recursion limit exceeded" when the budget runs out. leave()
  // gives the unit back once the container is closed.
  Result<void, SyntaxError> enter();
  void leave() noexcept { ++depth_budget_; }

  // Inside an array, before each element (`first` for the one after '['): true when an
  // element follows (whitespace skipped, the reader before it); false when ']' was
  // consumed. Fails on a missing comma, a trailing comma and the end of the input.
  Result<bool, SyntaxError> next_element(bool first);
  // Inside an object, before each member: true when a member follows, with its key's
  // opening quote consumed (next: parse_string, parse_colon, the value); false when '}'
  // was consumed.
  Result<bool, SyntaxError> next_member(bool first);
  // Skips whitespace and consumes the ':' after a key.
  Result<void, SyntaxError> parse_colon();

  // Called after the opening quote was eaten; consumes through the closing quote. The
  // result views the input when the string has no escapes, else `scratch` (overwritten);
  // either way it is valid only until the next call that uses the same scratch.
  Result<std::string_view, SyntaxError> parse_string(std::string& scratch);

  // Called with '-' or a digit peeked; consumes the whole token and classifies it. An
  // exponent past 2147483647 ends the token's reading at the digit that passes it: a
  // non-zero value with a positive exponent fails there with "number out of range"; any
  // other value is zero (signed as written) and the remaining digits are consumed.
  Result<NumberToken, SyntaxError> parse_number();

  // Called after the first letter of null, true or false was eaten, with the remaining
  // letters ("ull", "rue", "alse") in `rest`.
  Result<void, SyntaxError> parse_ident(std::string_view rest);

  // Consumes one whole value (after whitespace) without building it, with all the checks of
  // a full parse, depth budget included. For members a record reader does not know.
  Result<void, SyntaxError> skip_value(std::string& scratch);

  // Skips whitespace; anything left gives "trailing characters".
  Result<void, SyntaxError> finish();

 private:
  Result<void, SyntaxError> parse_escape(std::string& out);
  Result<std::uint32_t, SyntaxError> parse_hex4();

  std::string_view input_;
  std::size_t index_ = 0;
  int depth_budget_ = kDepthBudget;
};

}  // namespace kivo::json
