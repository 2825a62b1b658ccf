// Where a long text is cut for the translation engine: at sentence ends, then at line
// breaks, then at the limit, and how the parts' translations are joined.
#include "models/nllb_sidecar/translation_chunks.hpp"

#include <gtest/gtest.h>

namespace kivo::models {
namespace {

// Checks the cutting of long texts with a table of small limits, then the joining of the
// translated parts. Each part becomes one string, with "|line" added when it ends a line, so a
// single comparison covers both text and flag.
std::vector<std::string> parts(std::string_view text, std::size_t limit) {
  std::vector<std::string> out;
  for (const TranslationChunk& chunk : translation_chunks(text, limit)) {
    out.push_back(std::string(chunk.text) + (chunk.ends_line ? "|line" : ""));
  }
  return out;
}

TEST(TranslationChunks, SentencesThenLinesThenTheLimit) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::vector<std::string> parts;
  };
  // Limits count bytes, not characters. "One two. Three four. " is exactly 21 bytes and fills its
  // part; five two-byte letters under a limit of 5 are cut as 2, 2 and 1, because a third would
  // need 6. In the last case the first part takes two of the ten blanks and the other eight are
  // dropped.
  const Case cases[] = {
      {"within the limit: one part, as it is", " One. Two. ", 20, {" One. Two. "}},
      {"sentences packed while they fit", "One two. Three four. Five six. Seven.", 21,
       {"One two. Three four. ", "Five six. Seven."}},
      {"a decimal point and an abbreviation without a blank end no sentence", "Give 2.5 mg now. Then wait.", 17,
       {"Give 2.5 mg now. ", "Then wait."}},
      {"closing quotes stay with their sentence", "He said \"stop.\" Then left!", 16,
       {"He said \"stop.\" ", "Then left!"}},
      {"other scripts' sentence ends", "\u75db\u3044\u3002\u71b1\u304c\u3042\u308b\u3002 \u00bfD\u00f3nde? S\u00ed.", 16,
       {"\u75db\u3044\u3002", "\u71b1\u304c\u3042\u308b\u3002 ", "\u00bfD\u00f3nde? S\u00ed."}},
      {"a sentence over the limit is cut at its line breaks", "BP 120/80\nHR 90\nRR 18\n", 12,
       {"BP 120/80\n|line", "HR 90\nRR 18\n|line"}},
      {"a line over the limit is cut at its last blank", "alpha beta gamma delta", 12,
       {"alpha beta ", "gamma delta"}},
      {"no blank: cut at the limit on a character boundary", "\u00e9\u00e9\u00e9\u00e9\u00e9", 5,
       {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"}},
      {"parts of only blanks are left out", "One two.          Three.", 10, {"One two.  ", "Three."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parts(c.text, c.limit), c.parts);
  }
}

TEST(TranslationChunks, PartsTogetherAreTheTextAndJoinInOrder) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Patient " + std::to_string(i) + " is stable.\n";
  // Called without a limit, so the default has to keep parts within kTranslationChunkBytes.
  const auto chunks = translation_chunks(text);
  std::string rejoined;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.text.size(), kTranslationChunkBytes);
    rejoined += chunk.text;
  }
  // Holds because this text has no long run of blanks that could be left out.
  EXPECT_EQ(rejoined, text);
  // A part that ends a line is followed by a line break and others by a blank, with nothing after
  // the last.
  const std::vector<TranslationChunk> two = {{"a", true}, {"b", false}, {"c", false}};
  EXPECT_EQ(join_translations(two, {"A", "B", "C"}), "A\nB C");
}

}  // namespace
}  // namespace kivo::models
