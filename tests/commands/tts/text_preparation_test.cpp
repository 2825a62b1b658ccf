// Text preparation before phonemizing: the katakana table and its small tsu and long mark, the
// ASCII pass of the eight languages, and the log line it writes.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/tts/text_preparation.hpp"
#include "platform/log.hpp"

namespace kivo::commands::tts {
namespace {

TEST(KanaToRomaji, Keys) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\u30A2", "a"},          {"\u30F3", "n"},         {"\u30B7", "shi"},       {"\u30C1", "chi"},
      {"\u30C4", "tsu"},        {"\u30D5", "fu"},        {"\u30B8", "ji"},        {"\u30C2", "di"},   // ヂ
      {"\u30C5", "du"},         {"\u30F2", "wo"},        {"\u30DD", "po"},        {"\u30AD\u30E3", "kya"},
      {"\u30B7\u30E5", "shu"},  {"\u30B8\u30E7", "jo"},  {"\u30C1\u30E3", "cha"}, {"\u30EA\u30E7", "ryo"},
      {"\u30C3", ""},           {"\u30FC", ""},          // ッ and ー: the empty text
      {"\u3042", std::nullopt},                          // hiragana あ
      {"\u6771", std::nullopt},                          // a kanji
      {"\uFF76", std::nullopt},                          // half-width ｶ
      {"\u30A1", std::nullopt},                          // small ァ alone
      {"\u30E3", std::nullopt},                          // small ャ alone
      {"\u30EE", std::nullopt},                          // small ヮ
      {"\u30F0", std::nullopt},  {"\u30F1", std::nullopt}, {"\u30F4", std::nullopt},
      {"\u30F5", std::nullopt},  {"\u30F6", std::nullopt},  // ヰ ヱ ヴ ヵ ヶ
      {"\u30AB\u30E3", std::nullopt},                       // カャ is no pair of the table
      {"\u30AB\u30AD", std::nullopt},                       // two characters, not a pair
      {"ka", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [key, romaji] : cases) {
    const auto got = kana_to_romaji(key);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, romaji) << key;
  }
}

TEST(PreprocessTtsText, TextsOfEachKind) {
  struct Case {
    std::string text;
    std::string lang;
    std::string prepared;
    bool logged;
  };
  const Case cases[] = {
      {"\u30AB\u30C3\u30D1", "ja", "kappa", true},                     // カッパ
      {"\u30AD\u30E3\u30C3\u30C8", "ja", "kyatto", true},              // キャット
      {"\u30B3\u30FC\u30D2\u30FC", "ja", "kohi", true},                // コーヒー: the long mark is dropped
      {"\u30AB\u30C3", "ja", "ka", true},                              // a closing ッ disappears
      {"\u30C3\u3042", "ja", "a", true},                               // before a hiragana too
      {"\u30C3 \u30AB", "ja", " ka", true},                            // and before a space
      {"\u30C1\u30E3\u30C3\u30C1\u30E3", "ja", "chaccha", true},       // the pair after ッ is read as a pair
      {"\u3053\u3093\u306B\u3061\u306F", "ja", "kon'nichiha", true},   // hiragana by the ASCII pass
      {"\u30AB\u30C3\u30D1", "JA", "\u30AB\u30C3\u30D1", false},       // JA is not Japanese here
      {"\u30AB\u30C3\u30D1", "zh", "\u30AB\u30C3\u30D1", false},
      {"\u1EB8 k\u00FA \u00E0\u00E1r\u1ECD\u0300", "yo", "E ku aaro", true},
      {"Magandang umaga", "tl", "Magandang umaga", true},
      {"\uA9B2\uA98F\uA9C0\uA9B1\uA9AB", "jw", "\uA9B2\uA98F\uA9C0\uA9B1\uA9AB", false},  // nothing of it in ASCII
      {"\u3000", "ja", "\u3000", false},                               // only white space after the pass
      {"h\u00E9llo \u4F60\u597D", "en", "h\u00E9llo \u4F60\u597D", false},
      {"caf\u00E9", "fr", "caf\u00E9", false},
      {"", "ja", "", false},
      {"", "yo", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.text);
    log::Capture capture;
    const auto [prepared, lang] = preprocess_tts_text(c.text, c.lang);
    EXPECT_EQ(prepared, c.prepared);
    EXPECT_EQ(lang, c.lang);
    EXPECT_EQ(capture.lines().size(), c.logged ? 1u : 0u);
  }
}

TEST(PreprocessTtsText, TheLogLineQuotesAtMost40And60Characters) {
  log::Capture capture;
  (void)preprocess_tts_text("\u30AB\u30C3\u30D1", "ja");
  const std::string yoruba =
      "\u1ECC\u0300r\u1ECD\u0300 Yor\u00F9b\u00E1 t\u00ED \u00F3 g\u00F9n p\u00FAp\u1ECD\u0300 gan-an ni \u00E8y\u00ED, "
      "\u00F3 s\u00EC n\u00ED \u00E0m\u00EC oh\u00F9n l\u1ECD\u0301p\u1ECD\u0300l\u1ECDp\u1ECD\u0300 t\u00F3 p\u1ECD\u0300";
  const auto [prepared, lang] = preprocess_tts_text(yoruba, "yo");
  EXPECT_EQ(prepared, "Oro Yoruba ti o gun pupo gan-an ni eyi, o si ni ami ohun lopolopo to po");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "app_lib::commands::tts");
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].message, "[TTS preprocess] Transliterated unsupported script (lang=ja): 'kappa' \u2192 'kappa'");
  EXPECT_EQ(lines[1].message,
            "[TTS preprocess] Transliterated unsupported script (lang=yo): '\u1ECC\u0300r\u1ECD\u0300 Yor\u00F9b\u00E1 "
            "t\u00ED \u00F3 g\u00F9n p\u00FAp\u1ECD\u0300 gan-an ni \u00E8y' \u2192 "
            "'Oro Yoruba ti o gun pupo gan-an ni eyi, o si ni ami ohun lop'");
}

}  // namespace
}  // namespace kivo::commands::tts
