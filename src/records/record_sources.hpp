// Two of the things a record is read from (a JSON value, JSON text) as the value types of
// record_codecs.hpp see them; query strings have their own reader (query_string.hpp).
// Each keeps the first error met; the readers return false at once and unwind. The path of
// the path-tracking layer is gathered while an error unwinds (each level adds its own step),
// so a read that succeeds pays nothing for it.
//
// One source serves one read on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_text_reader.hpp"
#include "json/json_value.hpp"
#include "records/record_errors.hpp"

namespace kivo::records::detail {

// One step of a path: a member key as written in the input, or an array index.
struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// "triage.priority", "rooms[2]", "segments[0].text"; `innermost_first` as gathered.
std::string format_path(const std::vector<PathStep>& innermost_first);

// The parts of a number from either source, so one rule serves both.
struct NumberParts {
  json::NumberKind kind = json::NumberKind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
NumberParts number_parts(const json::Value& number);
NumberParts number_parts(const json::NumberToken& token);
std::string render_number(const NumberParts& n);
double to_f64(const NumberParts& n);
float to_f32(const NumberParts& n);

// Reading from an already parsed JSON value: errors carry neither position nor path.
struct ValueSource {
  RecordReadError error;

  bool fail(std::string message) {
    error.message = std::move(message);
    return false;
  }
  bool invalid_type(const json::Value& found, std::string_view expectation) {
    return fail(records::invalid_type(render_value(found), expectation));
  }
};

// Reading from JSON text through the cursor the value parser uses, so syntax errors and
// positions are the value parser's. Data errors take their position from the same cursor:
// the byte at which reading stopped when the error was decided (a refused scalar's last
// byte, a refused container's opening bracket, a repeated key's closing quote, the closing
// bracket of a short array or of an object that lacks a required field).
class TextSource {
 public:
  TextSource(std::string_view input, bool track_path) : reader(input), track_path_(track_path) {}

  json::TextReader reader;
  std::string scratch;

  bool fail(json::SyntaxError e) {
    error_.message = std::move(e.message);
    error_.position = json::Position{e.line, e.column};
    return false;
  }
  bool fail_here(std::string message) { return fail(reader.error(std::move(message))); }
  bool fail_peek(std::string message) { return fail(reader.peek_error(std::move(message))); }
  bool fail_peek(json::ErrorCode code) { return fail(reader.peek_error(code)); }

  // `peeked` does not start a value of the expected kind: consumes the found scalar far
  // enough to render it and fails with the invalid-type error (or the syntax error met).
  bool mismatch(int peeked, std::string_view expectation);

  bool tracking() const { return track_path_; }
  void step_key(std::string_view key) {
    if (track_path_) steps_.push_back(PathStep{std::string(key), 0, false});
  }
  void step_index(std::size_t index) {
    if (track_path_) steps_.push_back(PathStep{{}, index, true});
  }
  // After a value that was skipped or parsed whole failed: walks it again from `before` (a
  // copy of the reader taken just before it, depth budget included, so the walk fails at
  // the same byte) to learn the steps inside it. Only on failure, only when tracking.
  void trace_inside(json::TextReader before);

  RecordReadError take_error() {
    if (track_path_) error_.path = format_path(steps_);
    return std::move(error_);
  }

 private:
  bool track_path_;
  std::vector<PathStep> steps_;
  RecordReadError error_;
};

}  // namespace kivo::records::detail
