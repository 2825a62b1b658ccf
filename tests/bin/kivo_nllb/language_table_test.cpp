// The language table, code mapping and the clean-up of decoded translations.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bin/kivo_nllb/nllb_engine.hpp"

namespace kivo::nllb {
namespace {

// Checks three functions that need no model: the list of language rows with the map made from it,
// the lookup of a single code, and the cleaning of translated text. Each test runs a table of
// inputs and exact expected strings, and no state passes between them. The rows are compared as a
// list as well as a map, because a map would hide both their order and a repeated code.
TEST(NllbLanguageTable, HoldsTheFortyTwoRowsInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"en", "eng_Latn"}, {"es", "spa_Latn"}, {"fr", "fra_Latn"}, {"ar", "arb_Arab"}, {"bn", "ben_Beng"}, {"de", "deu_Latn"},
      {"he", "heb_Hebr"}, {"hi", "hin_Deva"}, {"id", "ind_Latn"}, {"it", "ita_Latn"}, {"ja", "jpn_Jpan"}, {"ko", "kor_Hang"},
      {"la", "lat_Latn"}, {"nl", "nld_Latn"}, {"pl", "pol_Latn"}, {"pt", "por_Latn"}, {"ru", "rus_Cyrl"}, {"sw", "swh_Latn"},
      {"th", "tha_Thai"}, {"tl", "tgl_Latn"}, {"tr", "tur_Latn"}, {"ur", "urd_Arab"}, {"vi", "vie_Latn"}, {"zh", "zho_Hans"},
      {"am", "amh_Ethi"}, {"ha", "hau_Latn"}, {"ig", "ibo_Latn"}, {"jw", "jav_Latn"}, {"ku", "ckb_Arab"}, {"mg", "plt_Latn"},
      {"mr", "mar_Deva"}, {"my", "mya_Mymr"}, {"ps", "pbt_Arab"}, {"so", "som_Latn"}, {"ta", "tam_Taml"}, {"te", "tel_Telu"},
      {"uk", "ukr_Cyrl"}, {"yo", "yor_Latn"}, {"zu", "zul_Latn"}, {"xh", "xho_Latn"}, {"fa", "pes_Arab"}, {"km", "khm_Khmr"},
  };
  std::vector<std::pair<std::string, std::string>> rows;
  // Copying into string pairs makes the comparison one of text, in the order the rows are
  // returned.
  for (const LanguageRow& row : nllb_language_rows()) rows.emplace_back(row.code, row.nllb_code);
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(nllb_language_table(), (std::map<std::string, std::string>(expected.begin(), expected.end())));
}

TEST(NllbLanguageTable, MapsExactCodesOnly) {
  // Case, region suffixes and spaces are not normalised, and a model code is not accepted as
  // input. The rejected text is repeated unchanged in the message, so an empty code leaves nothing
  // after the colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"la", "lat_Latn"},
      {"jw", "jav_Latn"},
      {"zh", "zho_Hans"},
      {"EN", "Unsupported language code: EN"},
      {"en-US", "Unsupported language code: en-US"},
      {"en ", "Unsupported language code: en "},
      {"jv", "Unsupported language code: jv"},
      {"eng_Latn", "Unsupported language code: eng_Latn"},
      {"", "Unsupported language code: "},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    auto mapped = nllb_map_language(code);
    // Value and error are folded into one string, so accepted and rejected codes fit the same
    // table.
    EXPECT_EQ(mapped.has_value() ? *mapped : mapped.error(), expected);
  }
}

TEST(NllbCleanup, DropsLanguageTokensAndEvensOutWhiteSpace) {
  // A token is dropped when it stands alone between white space as three letters, an underscore
  // and four letters, the last four being all capitals, all small or capitalised. That is why
  // abc_Defg goes though it is no listed language, while abc_DeFg, a digit, a trailing comma or an
  // extra letter keep the token. Runs of white space, including the no-break, ideographic and line
  // separator characters, become one space and vanish at the ends. The zero-width space doesn't
  // count as white space, and bytes that aren't valid UTF-8 pass through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eng_Latn Hello  world", "Hello world"},
      {"ENG_LATN x", "x"},
      {"Spa_latn x", "x"},
      {"abc_Defg x", "x"},
      {"x fuv_Latn", "x"},
      {"eng_Latn, x", "eng_Latn, x"},
      {"eng_Latnx x", "eng_Latnx x"},
      {"abc_DeFg x", "abc_DeFg x"},
      {"ab1_Defg x", "ab1_Defg x"},
      {"first line\nsecond\r\nthird\tfourth", "first line second third fourth"},
      {"  padded \n", "padded"},
      {"no\u00a0break\u3000ideographic\u2028line", "no break ideographic line"},
      {"zero\u200bwidth", "zero\u200bwidth"},
      {"spa_Latn", ""},
      {"", ""},
      {"\xff bad\xfe", "\xff bad\xfe"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(clean_translation(text), expected);
  }
}

}  // namespace
}  // namespace kivo::nllb
