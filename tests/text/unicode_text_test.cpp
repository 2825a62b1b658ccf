// The Unicode rules of texts: UTF-8 checked and made well-formed, code points counted and cut,
// White_Space trimmed, control characters found, and the full lower case (with its two context
// rules) for the patient lookup.
#include "text/unicode_text.hpp"

#include <gtest/gtest.h>

namespace kivo::text {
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

TEST(Utf8, WellFormedness) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string_view("a\0b", 3), true},
      {"\xc3\xa9", true},
      {"\xf0\x9f\x9a\x91", true},
      {"\xef\xbf\xbf", true},          // a noncharacter is still a code point
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF, the last one
      {"\xc3", false},                 // cut short
      {"\xc0\xaf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong, three bytes
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // lone continuation
      {"\xf8\x88\x80\x80\x80", false}, // five-byte form
      {"ok\xc3\xa9\xff", false},       // a bad byte after good ones
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// Each maximal ill-formed subpart becomes one U+FFFD, as a browser decodes form data.
TEST(Utf8, ReplacementOfIllFormedSequences) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte order mark is a character like any other
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\uFFFD"},
      {"\xC3", "\uFFFD"},
      {"a\x80" "b", "a\uFFFD" "b"},
      {"\xE2\x82x", "\uFFFDx"},                          // a cut-short start is one part
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\U0001F600"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},          // a surrogate is no start at all
      {"\xC0\xAF", "\uFFFD\uFFFD"},                    // neither is an overlong lead
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\uFFFD\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_with_replacement(std::string(c.in)), c.out) << c.in;
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const std::string_view text = "a\xC3\xB1\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1, 2, 3 and 4 bytes
  struct Case {
    std::size_t limit;
    std::string_view by_code_points;
    std::string_view by_bytes;
  };
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a\xC3\xB1", "a"},
      {3, "a\xC3\xB1\xE2\x82\xAC", "a\xC3\xB1"},
      {4, text, "a\xC3\xB1"},
      {5, text, "a\xC3\xB1"},
      {6, text, "a\xC3\xB1\xE2\x82\xAC"},
      {9, text, "a\xC3\xB1\xE2\x82\xAC"},
      {10, text, text},
      {50, text, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_code_points(text, c.limit), c.by_code_points) << c.limit;
    EXPECT_EQ(cut_to_bytes(text, c.limit), c.by_bytes) << c.limit;
  }
  // An ill-formed part counts as one code point, as code_point_count counts it.
  EXPECT_EQ(cut_to_code_points("\xE2\x82" "ab", 2), "\xE2\x82" "a");
  EXPECT_EQ(cut_to_code_points("\x80\x80" "ab", 2), "\x80\x80");
}

}  // namespace
}  // namespace kivo::text
