// From espeak-ng's IPA to the model's ids, without running espeak-ng: the grouping into tokens,
// their normalisation and per-language rewrites, the symbol filter, the language-switch marks,
// NFD and the 510-id cap.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tts/phoneme_compiler.hpp"
#include "models/tts/phoneme_vocab.hpp"
#include "models/tts/phonemizer.hpp"
#include "platform/log.hpp"

namespace kivo::models::tts {
namespace {

using Ids = std::vector<PhonemeId>;

TEST(PhonemeIds, IpaToIds) {
  struct Case {
    std::string ipa;
    std::string lang;
    Ids ids;
  };
  // In the first rows "t͡ʃ" and "tʃ" both end as the single id 133. A length mark has its own id:
  // "ɑː" gives 69 and 158. The rows with the same IPA and another language show that the rewrites
  // depend on it: "dal" starts with 80 for hi and with 46 for en.
  const Case cases[] = {
      {"t\u0361\u0283a", "en", {0, 133, 43, 0}},  // tie-bar affricate, three characters
      {"t\u0283a", "en", {0, 133, 43, 0}},
      {"\u0261\u0251\u02D0d", "en", {0, 92, 69, 158, 46, 0}},
      {"g\u0251\u02D0d", "en", {0, 92, 69, 158, 46, 0}},  // the ASCII g is the model's ɡ
      {"dal", "hi", {0, 80, 43, 54, 0}},                  // d rewritten to ɖ
      {"dal", "en", {0, 46, 43, 54, 0}},
      {"\u0279", "ru", {0, 60, 0}},
      {"\u0279\u03B8", "ja", {0, 125, 61, 0}},
      {"(en)a(fr)", "en", {0, 43, 0}},
      {"a)", "en", {0, 43, 13, 0}},           // a lone ")" survives the marks and is read
      {"(a(b)c)", "en", {0, 45, 13, 0}},      // only "c)" is left
      {"a b", "en", {0, 43, 16, 44, 0}},      // a space is an id
      {"a\nb\tc", "en", {0, 43, 44, 45, 0}},  // a line break or tab is not
      {"a-b", "en", {0, 43, 44, 0}},          // the hyphen passes the filter but has no id
      {"\u00E7a", "en", {0, 45, 43, 0}},      // ç decomposes to c and a dropped cedilla
      {"k\u02B0a", "en", {0, 53, 162, 43, 0}},  // aspirates are not rewritten
      {"\u0250\u0303", "en", {0, 70, 17, 0}},   // a nasal vowel keeps its tilde
      {"\u0295a\u02E4", "ar", {0, 148, 43, 0}}, // ʕ becomes ʔ, ˤ is dropped
      {"a\u030C\u0302", "en", {0, 43, 0}},     // stray marks are dropped
      {"\u0298x\u01C3", "xh", {0, 66, 0}},     // clicks vanish
      {"ts\u02D0", "en", {0, 20, 158, 0}},     // a length mark after a two-character token stands alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.ipa);
    // The first argument is the original text, which does not affect the ids: it is the same
    // "text" for every row.
    auto ids = phonemize_ipa("text", c.ipa, c.lang);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, c.ids);
  }
}

TEST(PhonemeIds, NothingTheModelKnowsIsAnError) {
  struct Case {
    std::string ipa;
    std::string error;
  };
  // The message quotes the compiled string, not the IPA that came in. Clicks and marks are gone by
  // then, so the quotes are empty, while hyphens and the line break pass the filter and only fail
  // to get an id.
  const Case cases[] = {
      {"\u01C0\u01C3", "No phoneme tokens produced. IPA was: ''"},
      {"", "No phoneme tokens produced. IPA was: ''"},
      {"(only a mark)", "No phoneme tokens produced. IPA was: ''"},
      {"--\n", "No phoneme tokens produced. IPA was: '--\n'"},  // what survived the compilation
  };
  for (const Case& c : cases) {
    auto ids = phonemize_ipa("text", c.ipa, "en");
    ASSERT_FALSE(ids) << c.ipa;
    EXPECT_EQ(ids.error(), c.error);
  }
  // At most 80 characters of the compiled string are quoted.
  auto long_failure = phonemize_ipa("text", std::string(100, '-'), "en");
  ASSERT_FALSE(long_failure);
  EXPECT_EQ(long_failure.error(), "No phoneme tokens produced. IPA was: '" + std::string(80, '-') + "'");
}

TEST(PhonemeIds, AtMost510IdsEndingInZero) {
  struct Case {
    std::size_t symbols;
    std::size_t ids;
  };
  // The two zeros count towards the cap: 507 symbols give 509 ids and 508 give exactly 510. With
  // 509 the total would be 511, so one symbol is dropped.
  for (const Case c : {Case{507, 509}, Case{508, 510}, Case{509, 510}, Case{2000, 510}}) {
    SCOPED_TRACE(c.symbols);
    const Ids ids = phoneme_ids(std::string(c.symbols, 'a'));
    ASSERT_EQ(ids.size(), c.ids);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 0);
    // 43 is the id of "a", so a symbol stands right before the closing 0 even when the list was
    // cut.
    EXPECT_EQ(ids[ids.size() - 2], 43);
  }
}

TEST(PhonemeIds, LogsTheLengths) {
  log::Capture capture;
  ASSERT_TRUE(phonemize_ipa("h\u00E9", "(fr)\u0259a", "fr"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "app_lib::models::phonemizer");
  EXPECT_EQ(lines[0].level, log::Level::info);
  // Both lengths are in bytes, unlike those in the log line of the espeak-ng run: "hé" is 3 bytes,
  // and so is "əa", which is left once "(fr)" has been taken out. The 4 tokens are the ids of ə
  // and a with the two zeros.
  EXPECT_EQ(lines[0].message, "Phonemized: 3 chars \u2192 3 IPA \u2192 4 tokens");
}

TEST(LanguageMarkers, SkippingIsAFlagNotADepth) {
  // In "(a(b)c)" the first "(" starts the skipping and the second changes nothing. The first ")"
  // ends it, so "c)" is left; counting the depth would leave nothing. A mark that is not closed
  // swallows the rest of the string.
  const std::pair<std::string, std::string> cases[] = {
      {"(a(b)c)", "c)"},
      {"(en)h\u0259l\u02C8o\u028A(fr)", "h\u0259l\u02C8o\u028A"},
      {"abc(unclosed mark", "abc"},
      {"a)b", "a)b"},
      {"", ""},
  };
  for (const auto& [ipa, stripped] : cases) EXPECT_EQ(strip_language_markers(ipa), stripped) << ipa;
}

TEST(PhonemeTokens, MulticharPhonemes) {
  // The affricates count with and without the tie bar, but only t, k and p form a token with the
  // aspiration mark.
  for (const char* token : {"ts", "dz", "t\u0283", "d\u0292", "t\u0255", "d\u0291", "t\u02B0", "k\u02B0", "p\u02B0",
                            "t\u0361s", "d\u0361z", "t\u0361\u0283", "d\u0361\u0292", "t\u0361\u0255", "d\u0361\u0291"}) {
    EXPECT_TRUE(is_multichar_phoneme(token)) << token;
  }
  // Near misses: a single letter, an aspirated d, an affricate cut off after its tie bar, one with
  // aspiration added, capitals, the reversed pair and the empty string. The whole token must
  // match, not its start.
  for (const char* token : {"t", "d\u02B0", "t\u0361", "t\u0283\u02B0", "TS", "st", ""}) {
    EXPECT_FALSE(is_multichar_phoneme(token)) << token;
  }
}

TEST(PhonemeTokens, Normalisation) {
  // Spellings with and without the tie bar meet in one ligature, which is why the id test gets 133
  // for both. The five clicks become empty strings. Tone marks and "ˤ" are stripped from a token,
  // but aspiration and length stay.
  const std::pair<std::string, std::string> cases[] = {
      {"g", "\u0261"},           {"\u0295", "\u0294"},       {"\u0127", "h"},           {"\u0290", "\u0292"},
      {"\u0291", "\u0292"},      {"\u026D", "l"},            {"\u0253", "b"},           {"\u0257", "d"},
      {"\u0284", "j"},           {"\u0260", "\u0261"},       {"ts", "\u02A6"},          {"t\u0361s", "\u02A6"},
      {"dz", "\u02A3"},          {"d\u0361z", "\u02A3"},     {"t\u0283", "\u02A7"},     {"t\u0361\u0283", "\u02A7"},
      {"d\u0292", "\u02A4"},     {"d\u0361\u0292", "\u02A4"}, {"t\u0255", "\u02A8"},    {"t\u0361\u0255", "\u02A8"},
      {"d\u0291", "\u02A5"},     {"d\u0361\u0291", "\u02A5"}, {"\u0298", ""},           {"\u01C0", ""},
      {"\u01C1", ""},            {"\u01C3", ""},             {"\u01C2", ""},
      {"t\u02B0", "t\u02B0"},    {"a\u02E4", "a"},           {"e\u0302\u0304\u030C", "e"}, {"a\u02D0", "a\u02D0"},
      {"G", "G"},
  };
  for (const auto& [token, normal] : cases) EXPECT_EQ(normalize_phoneme_token(token), normal) << token;
}

TEST(PhonemeTokens, PerLanguageRewrites) {
  struct Case {
    std::string token;
    std::string lang;
    std::string rewritten;
  };
  // The same sound can go different ways: θ becomes t for tl, vi, pl and mg but s for ja and ko,
  // and ð becomes z for ja but d for ko. Related languages need not share a rule either: p becomes
  // b for so and am but stays for ha.
  const Case cases[] = {
      {"d", "hi", "\u0256"},      {"t", "ur", "\u0288"},      {"r", "ta", "\u027E"},      {"\u0279", "bn", "\u027E"},
      {"\u00E6", "te", "a"},      {"\u028C", "mr", "a"},      {"d", "ps", "\u0256"},      {"v", "ar", "f"},
      {"r", "he", "\u027E"},      {"z", "so", "s"},           {"p", "so", "b"},           {"p", "am", "b"},
      {"p", "ha", "p"},           {"v", "ha", "f"},           {"r", "sw", "\u027E"},      {"v", "sw", "v"},
      {"r", "km", "r"},           {"\u00E6", "my", "a"},      {"\u028C", "my", "\u028C"}, {"\u03B8", "tl", "t"},
      {"r", "id", "\u027E"},      {"\u00F0", "jw", "d"},      {"\u00F0", "yo", "d"},      {"\u028C", "zu", "a"},
      {"r", "ig", "r"},           {"\u028C", "mg", "\u028C"}, {"\u03B8", "mg", "t"},      {"l", "ja", "\u027E"},
      {"\u03B8", "ja", "s"},      {"\u00F0", "ja", "z"},      {"\u026A", "ja", "i"},      {"\u028A", "ja", "u"},
      {"l", "ko", "\u027E"},      {"\u03B8", "ko", "s"},      {"\u00F0", "ko", "d"},      {"z", "th", "s"},
      {"v", "th", "w"},           {"\u028C", "th", "\u028C"}, {"\u03B8", "vi", "t"},      {"\u0279", "ru", "r"},
      {"\u0279", "uk", "r"},      {"\u03B8", "pl", "t"},      {"\u028C", "tr", "\u028C"}, {"\u00E6", "tr", "a"},
      {"w", "la", "v"},           {"\u0279", "la", "\u027E"}, {"\u00E6", "la", "\u00E6"},
      // untouched: the unlisted languages, codes that are not exactly the two bytes, longer tokens
      {"d", "en", "d"},           {"\u0279", "fr", "\u0279"}, {"\u0279", "zh", "\u0279"}, {"d", "HI", "d"},
      {"d", "hin", "d"},          {"d", "", "d"},             {"dd", "hi", "dd"},         {"d\u02D0", "hi", "d\u02D0"},
  };
  for (const Case& c : cases) EXPECT_EQ(retroflex_phoneme_map(c.token, c.lang), c.rewritten) << c.lang << " " << c.token;
}

TEST(PhonemeTokens, CompiledStringHoldsOnlySymbolsAndWhiteSpace) {
  // The second row loses the lowering mark, and its "tɕ" becomes one ligature. The "ä" goes as a
  // whole and leaves no "a", so the filter sees the composed letter. In the last row the digits go
  // and the hyphen stays.
  const std::pair<std::string, std::string> cases[] = {
      {"h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld", "h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld"},
      {"k\u02CCo\u031Ennit\u0255\u02C8ih\u00E4", "k\u02CConni\u02A8\u02C8ih"},  // ä is no symbol of the model
      {"a\u3000b\u00A0c\u2028", "a\u3000b\u00A0c\u2028"},                          // White_Space is kept
      {"1-2", "-"},
  };
  for (const auto& [ipa, compiled] : cases) EXPECT_EQ(compile_phoneme_tokens(ipa, "en"), compiled) << ipa;
}

TEST(PhonemeVocab, SizesAndTheAbsentG) {
  // The set of symbols is one larger than the vocabulary: the hyphen passes the filter but has no
  // id.
  EXPECT_EQ(build_phoneme_vocab().size(), 114u);
  EXPECT_EQ(phoneme_symbol_set().size(), 115u);
  EXPECT_TRUE(phoneme_symbol_set().contains(U'-'));
  EXPECT_EQ(phoneme_id(U'-'), std::nullopt);
  // The ASCII g has no id, only ɡ (U+0261) has. A g that was not normalised first would be lost
  // without an error.
  EXPECT_EQ(phoneme_id(U'g'), std::nullopt);
  EXPECT_EQ(phoneme_id(U'\u0261'), 92);
  EXPECT_EQ(phoneme_id(U';'), 1);
  // The ids have gaps: there are 114 symbols, yet this one has the id 177. An id cannot be used as
  // a position in the vocabulary.
  EXPECT_EQ(phoneme_id(U'\u1D7B'), 177);
  EXPECT_EQ(phoneme_id(U'"'), 11);
}

}  // namespace
}  // namespace kivo::models::tts
