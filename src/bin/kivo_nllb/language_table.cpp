#include <array>

#include "bin/kivo_nllb/nllb_engine.hpp"

namespace kivo::nllb {

namespace {

// Note "jw" for Javanese (ISO 639-1 has "jv"), "ku" for Central Kurdish in Arabic script, "mg"
// for Plateau Malagasy, "fa" for Western Persian and "zh" for Chinese in simplified script.
constexpr std::array<LanguageRow, 42> kRows = {{
    {"en", "eng_Latn"}, {"es", "spa_Latn"}, {"fr", "fra_Latn"},
    {"ar", "arb_Arab"}, {"bn", "ben_Beng"}, {"de", "deu_Latn"},
    {"he", "heb_Hebr"}, {"hi", "hin_Deva"}, {"id", "ind_Latn"},
    {"it", "ita_Latn"}, {"ja", "jpn_Jpan"}, {"ko", "kor_Hang"},
    {"la", "lat_Latn"}, {"nl", "nld_Latn"}, {"pl", "pol_Latn"},
    {"pt", "por_Latn"}, {"ru", "rus_Cyrl"}, {"sw", "swh_Latn"},
    {"th", "tha_Thai"}, {"tl", "tgl_Latn"}, {"tr", "tur_Latn"},
    {"ur", "urd_Arab"}, {"vi", "vie_Latn"}, {"zh", "zho_Hans"},
    {"am", "amh_Ethi"}, {"ha", "hau_Latn"}, {"ig", "ibo_Latn"},
    {"jw", "jav_Latn"}, {"ku", "ckb_Arab"}, {"mg", "plt_Latn"},
    {"mr", "mar_Deva"}, {"my", "mya_Mymr"}, {"ps", "pbt_Arab"},
    {"so", "som_Latn"}, {"ta", "tam_Taml"}, {"te", "tel_Telu"},
    {"uk", "ukr_Cyrl"}, {"yo", "yor_Latn"}, {"zu", "zul_Latn"},
    {"xh", "xho_Latn"}, {"fa", "pes_Arab"}, {"km", "khm_Khmr"},
}};

}  // namespace

std::span<const LanguageRow> nllb_language_rows() { return kRows; }

std::map<std::string, std::string> nllb_language_table() {
  std::map<std::string, std::string> table;
  for (const LanguageRow& row : kRows) table.emplace(row.code, row.nllb_code);
  return table;
}

Result<std::string> nllb_map_language(std::string_view code) {
  const auto table = nllb_language_table();
  auto it = table.find(std::string(code));
  if (it == table.end()) return fail("Unsupported language code: " + std::string(code));
  return it->second;
}

}  // namespace kivo::nllb
