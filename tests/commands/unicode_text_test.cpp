// The Unicode rules of patient texts: code points counted, White_Space trimmed, control
// characters found, and the full lower case (with its two context rules) for the lookup.
#include "commands/unicode_text.hpp"

#include <gtest/gtest.h>

namespace kivo::commands {
namespace {

TEST(UnicodeText, LowerCaseIsTheFullMappingWithFinalSigma) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"ANA María", "ana maría"},
      {"ÅSA ÖBERG", "åsa öberg"},
      {"ЁЛКА", "ёлка"},                       // Cyrillic
      {"ԱՐԱՄ", "արամ"},                        // Armenian
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, four bytes each
      {"İ", "i\xCC\x87"},                      // dotted capital I: two code points
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},                // a word-final sigma takes the final form
      {"ΣΑ", "σα"},                            // not final: nothing cased before it
      {"ΑΣ Β", "ας β"},
      {"Α\xCC\x81Σ", "α\xCC\x81ς"},            // a combining accent between is ignorable
      {"Σ", "σ"},
      {"ǅ", "ǆ"},                               // title case letter
      {"ß", "ß"},
      {"\xFF" "ABC", "\xEF\xBF\xBD" "abc"},       // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(UnicodeText, CountsTrimsAndFindsControls) {
  EXPECT_EQ(code_point_count("añ€\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(code_point_count("\xC3"), 1u);  // truncated sequence: one replacement
  EXPECT_EQ(trim_white_space("\t\u00A0\u3000 Ana Ruiz \u2028\n\u0085"), "Ana Ruiz");
  EXPECT_EQ(trim_white_space(" \u200B "), "\u200B");  // ZERO WIDTH SPACE is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");

  struct Case {
    std::string_view text;
    bool plain;      // any control counts
    bool multi_line; // tab, LF and CR allowed
  };
  const Case cases[] = {
      {"plain text", false, false},
      {"a\tb", true, false},
      {"a\nb\r\n", true, false},
      {"a\vb", true, true},
      {"a\fb", true, true},
      {"a\u0085b", true, true},
      {"a\u009Fb", true, true},
      {"a\u00A0b", false, false},
      {std::string_view("a\0b", 3), true, true},
      {"a\x7F", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control_character(c.text, false), c.plain) << c.text;
    EXPECT_EQ(has_control_character(c.text, true), c.multi_line) << c.text;
  }
}

}  // namespace
}  // namespace kivo::commands
