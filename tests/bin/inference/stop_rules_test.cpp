/*
 * Checks the text rules that decide when an answer stops: thought markers, end pieces, the
 * user-turn marker, word splitting and loop detection. Where there are many inputs, a table pairs
 * each with its expected result, and the failure message prints the input or case name. Loop
 * detection compares words, so the SplitWords tables also settle what can count as a repeat.
 */
#include <gtest/gtest.h>

#include "bin/inference/stop_rules.hpp"

namespace kivo::inference {
namespace {

// Builds numbered words, each followed by a blank: words(2, "a", 3) gives "a3 a4 ". The trailing
// blank keeps joined results from fusing two words, which would change the counts the repetition
// cases depend on.
std::string words(int count, const std::string& word = "w", int start = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) out += word + std::to_string(start + i) + " ";
  return out;
}

TEST(ThoughtMarkers, BothMarkersEverywhereInThatOrder) {
  struct Case {
    std::string piece;
    std::string expected;
  };
  const Case cases[] = {
      {"<unused94>", "<thought>"},
      {"<unused95>", "</thought>"},
      {"a<unused94>b<unused95>c<unused94>", "a<thought>b</thought>c<thought>"},
      {"<unused9", "<unused9"},
      {"<unused96>", "<unused96>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_thought_markers(c.piece), c.expected) << c.piece;
}

TEST(EndPieces, ExactAfterTrimmingOrContainingAnEndOfTurn) {
  struct Case {
    std::string piece;
    bool ends;
  };
  // Two rules meet here. </s> and <eos> must be the whole piece after trimming, so "x<eos>" does
  // not end the answer. <end_of_turn> and <|eot_id|> count anywhere in the piece, so
  // "<end_of_turn>x" does.
  const Case cases[] = {
      {"</s>", true},
      {"<eos>", true},
      {"<|eot_id|>", true},
      {"<end_of_turn>", true},
      {" <end_of_turn>\n", true},
      {"\t</s>\r\n", true},
      {"\xE2\x80\x83<eos>", true},  // an em space is white space too
      {"ok<end_of_turn>", true},
      {"ok<|eot_id|>", true},
      {"<end_of_turn>x", true},
      {" </s>x", false},
      {"x<eos>", false},
      {"</s", false},
      {"<start_of_turn>", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_end_piece(c.piece), c.ends) << c.piece;
}

TEST(TurnBoundary, OnlyTheUserTurnMarkerWhole) {
  EXPECT_TRUE(crosses_turn_boundary("fine.<start_of_turn>user"));
  EXPECT_TRUE(crosses_turn_boundary("<start_of_turn>user\nmore"));
  EXPECT_FALSE(crosses_turn_boundary("<start_of_turn>"));
  EXPECT_FALSE(crosses_turn_boundary("<start_of_turn>model"));
  EXPECT_FALSE(crosses_turn_boundary("<start_of_turn>User"));
  EXPECT_FALSE(crosses_turn_boundary("<start_of_turn> user"));
}

TEST(SplitWords, AlphabeticAndNumericCharactersMakeWords) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Whatever is neither letter nor number ends a word and is dropped, so 120/80 gives two words.
  // Case is kept, which is why The and the do not match in the repetition rule.
  const Case cases[] = {
      {"", {}},
      {"  ,;  ", {}},
      {"The the", {"The", "the"}},
      {"airway, breathing;circulation", {"airway", "breathing", "circulation"}},
      {"BP 120/80 mmHg", {"BP", "120", "80", "mmHg"}},
      {"don't", {"don", "t"}},
      {"snake_case-word", {"snake", "case", "word"}},
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE4\xBD\xA0\xE5\xA5\xBD", {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xE4\xBD\xA0\xE5\xA5\xBD"}},
      {"\xE2\x85\xA2 \xC2\xBD \xD9\xA3", {"\xE2\x85\xA2", "\xC2\xBD", "\xD9\xA3"}},  // Nl, No, Nd
      {"a\xE2\x80\x94" "b", {"a", "b"}},                                            // em dash separates
      {"x\xF0\x9F\x98\x80y", {"x", "y"}},                                          // an emoji separates
      {"<thought>plan</thought>", {"thought", "plan", "thought"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(SplitWords, OfEveryAsciiCharacterOnlyLettersAndDigitsMakeWords) {
  std::string ascii;
  // Starts at 1 to leave out NUL. Punctuation lies between the digits, capitals and small letters
  // in ASCII order, so three words result.
  for (int c = 1; c < 0x80; ++c) ascii += static_cast<char>(c);
  EXPECT_EQ(split_words(ascii), (std::vector<std::string>{"0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                          "abcdefghijklmnopqrstuvwxyz"}));
  // The first characters past ASCII still go by their Unicode properties.
  EXPECT_EQ(split_words("a\xC2\xAA\xC2\xAB" "b\xC2\xB5"), (std::vector<std::string>{"a\xC2\xAA", "b\xC2\xB5"}));
}

TEST(Repetition, LastTwentyWordsAgainstAnEarlierRun) {
  const std::string loop20 = words(20);
  struct Case {
    std::string name;
    std::string text;
    bool fires;
  };
  // Firing takes 40 words: a tail of 20 and a run of 20 before it. The lead row has 5 + 20 + 20
  // words, and its tail matches the run starting at the sixth word.
  const Case cases[] = {
      {"fewer than 40 words never fire", words(19) + "x " + words(19), false},
      {"the same 20 words twice", loop20 + loop20, true},
      {"twenty distinct words then a repeat at the very end", words(20, "a") + words(20, "b"), false},
      {"a run that overlaps the tail does not count", "z " + words(19) + words(20, "w", 1), false},
      {"the earlier run may start later than the text", "p q r " + loop20 + loop20, true},
      {"case differs: The and the", words(20, "The") + words(20, "the"), false},
      {"punctuation between words does not matter", "w0, w1; w2! " + words(17, "w", 3) + words(20), true},
      {"only the repeat counts, not the words before it", words(5, "lead") + loop20 + loop20, true},
      {"39 words with a repeat inside are too few", words(19) + words(20), false},
  };
  for (const Case& c : cases) EXPECT_EQ(repetition_detected(c.text), c.fires) << c.name;
}

TEST(Repetition, ThoughtsAreLeftOut) {
  const std::string loop = words(20) + words(20);
  struct Case {
    std::string name;
    std::string text;
    bool fires;
  };
  // Checking starts behind the last closing tag and is skipped while a thought is open after it.
  // In loop + "</thought>" + 39 words, the repeat lies before the tag and the rest is too short.
  // In "<thought " + loop the cut tag is just the word thought, so the loop is found.
  const Case cases[] = {
      {"an open thought is never checked", "<thought>" + loop, false},
      {"an open think tag is never checked", "<think>" + loop, false},
      {"the open tag in capitals still counts", "<THOUGHT>" + loop, false},
      {"after a closed thought the rest is checked", "<thought>plan</thought>" + loop, true},
      {"after a closed think the rest is checked", "<think>x</think>" + loop, true},
      {"a loop inside a closed thought is not checked", "<thought>" + loop + "</thought>answer", false},
      {"a new thought after the closed one", "<thought>a</thought>" + loop + "<thought>", false},
      {"a closing tag with no opening still starts the check", loop + "</thought>" + words(39), false},
      {"text after a lone closing tag", "</think>" + loop, true},
      {"the later of the two closing tags counts", "</thought>" + loop + "</think>" + words(10), false},
      {"a closing tag in mixed case counts", "<Think>x</tHiNk>" + loop, true},
      {"an opening tag in mixed case after the closed one", "</THINK>" + loop + "<tHoUgHt>", false},
      {"a closing tag at the very end leaves nothing to check", loop + "</thought>", false},
      {"a closing tag cut short does not close the thought", "<thought>plan</thought " + loop, false},
      {"an opening tag cut short opens no thought", "<thought " + loop, true},
  };
  for (const Case& c : cases) EXPECT_EQ(repetition_detected(c.text), c.fires) << c.name;
}

}  // namespace
}  // namespace kivo::inference
