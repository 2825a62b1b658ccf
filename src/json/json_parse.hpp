// Parsing JSON text into a Value: strict (no comments, no trailing commas, no NaN), the
// depth budget of 128, syntax errors with their line and column. A text that repeats a key
// keeps the later member. Pure function of its input; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_text_reader.hpp"
#include "json/json_value.hpp"

namespace kivo::json {

// The whole input must be one value of any kind; only whitespace may surround it.
Result<Value, SyntaxError> parse(std::string_view bytes);

// The message of the error parse gives a text of more values than its budget allows.
inline constexpr std::string_view kElementBudgetSpent = "too many values";

// As above, for input from outside: a text of more than `element_budget` values (every
// scalar, array, object and member value counts one) fails with kElementBudgetSpent where
// the value past the budget begins, so what a text can make the parser hold is bounded by
// the caller and not by the text's length alone.
Result<Value, SyntaxError> parse(std::string_view bytes, std::size_t element_budget);

// Parses one value of any kind at the reader's position (whitespace first) into `out`,
// spending the reader's depth budget; the reader is left after the value. For the record
// readers, whose fields of any JSON value are taken straight from the text they read.
Result<void, SyntaxError> parse_value(TextReader& reader, Value& out);

}  // namespace kivo::json
