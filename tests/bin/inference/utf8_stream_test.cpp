/*
 * Feeds byte pieces to a decoder that returns, for each push, the text that has become complete,
 * and compares every returned text. Unfinished characters wait inside the decoder for the next
 * piece, and invalid bytes come back as U+FFFD.
 */
#include <gtest/gtest.h>

#include "bin/inference/utf8_stream.hpp"

namespace kivo::inference {
namespace {

TEST(Utf8Stream, PiecesGiveTheTextTheyComplete) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> texts;
  };
  // The number of replacements matters: C0 AF gives two and ED A0 80 three. Literals such as
  // "\x80" "b" are split because a hex escape would take the b as another digit.
  const Case cases[] = {
      {"ascii", {"ok", " fine"}, {"ok", " fine"}},
      {"two bytes over two pieces", {"\xC3", "\xA9"}, {"", "\xC3\xA9"}},
      {"three bytes over three pieces", {"\xE2", "\x82", "\xAC!"}, {"", "", "\xE2\x82\xAC!"}},
      {"four bytes, the tail with text after it", {"a\xF0\x9F", "\x98\x80" "b"}, {"a", "\xF0\x9F\x98\x80" "b"}},
      {"an invalid byte is replaced at once", {"\xFF" "a"}, {"\xEF\xBF\xBD" "a"}},
      {"a lead byte followed by no continuation", {"\xC3", "a"}, {"", "\xEF\xBF\xBD" "a"}},
      {"a stray continuation byte", {"\x80"}, {"\xEF\xBF\xBD"}},
      {"an overlong form", {"\xC0\xAF"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"a surrogate", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"an empty piece", {"", "x"}, {"", "x"}},
  };
  for (const Case& c : cases) {
    // A fresh decoder per case keeps a held tail from leaking into the next one.
    Utf8StreamDecoder decoder;
    std::vector<std::string> texts;
    for (const std::string& piece : c.pieces) {
      Result<std::string> text = decoder.push(piece);
      ASSERT_TRUE(text) << c.name;
      texts.push_back(*text);
    }
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

}  // namespace
}  // namespace kivo::inference
