// Table-driven checks shared by the record tests: each case is a JSON input and what the
// reader gives for it, the record's direct text or "error: " + the error text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "records/record_write.hpp"

namespace kivo::records::testing {

inline json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << "bad test input: " << text;
  return v ? std::move(*v) : json::Value();
}

struct ReadCase {
  std::string input;
  std::string expected;  // the whole direct text, or "error: " + the error text
};

template <class R>
std::string outcome(const R& read) {
  return read ? record_to_json(*read) : "error: " + read.error();
}

inline void expect_outcome(const std::string& got, const ReadCase& c) { EXPECT_EQ(got, c.expected) << c.input; }

// `read` takes the parsed input (const json::Value&) and gives a Result of the record.
template <class Read>
void check_value_cases(Read read, std::span<const ReadCase> cases) {
  for (const auto& c : cases) expect_outcome(outcome(read(parse_json(c.input))), c);
}

// `read` takes the input's bytes.
template <class Read>
void check_text_cases(Read read, std::span<const ReadCase> cases) {
  for (const auto& c : cases) expect_outcome(outcome(read(std::string_view(c.input))), c);
}

}  // namespace kivo::records::testing
