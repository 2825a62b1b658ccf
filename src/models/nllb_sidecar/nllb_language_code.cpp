#include "models/nllb_sidecar/nllb_language_code.hpp"

namespace kivo::models {
namespace {

// "jw" for Javanese, "ku" for Central Kurdish in Arabic script, "mg" for Plateau Malagasy,
// "fa" for Western Persian, "zh" for Chinese in simplified script: as the service has them.
constexpr std::array<LanguageCodeRow, 42> kRows = {{
    {"en", "eng_Latn"}, {"es", "spa_Latn"}, {"fr", "fra_Latn"}, {"ar", "arb_Arab"}, {"bn", "ben_Beng"},
    {"de", "deu_Latn"}, {"he", "heb_Hebr"}, {"hi", "hin_Deva"}, {"id", "ind_Latn"}, {"it", "ita_Latn"},
    {"ja", "jpn_Jpan"}, {"ko", "kor_Hang"}, {"la", "lat_Latn"}, {"nl", "nld_Latn"}, {"pl", "pol_Latn"},
    {"pt", "por_Latn"}, {"ru", "rus_Cyrl"}, {"sw", "swh_Latn"}, {"th", "tha_Thai"}, {"tl", "tgl_Latn"},
    {"tr", "tur_Latn"}, {"ur", "urd_Arab"}, {"vi", "vie_Latn"}, {"zh", "zho_Hans"}, {"am", "amh_Ethi"},
    {"ha", "hau_Latn"}, {"ig", "ibo_Latn"}, {"jw", "jav_Latn"}, {"ku", "ckb_Arab"}, {"mg", "plt_Latn"},
    {"mr", "mar_Deva"}, {"my", "mya_Mymr"}, {"ps", "pbt_Arab"}, {"so", "som_Latn"}, {"ta", "tam_Taml"},
    {"te", "tel_Telu"}, {"uk", "ukr_Cyrl"}, {"yo", "yor_Latn"}, {"zu", "zul_Latn"}, {"xh", "xho_Latn"},
    {"fa", "pes_Arab"}, {"km", "khm_Khmr"},
}};

}  // namespace

const std::array<LanguageCodeRow, 42>& nllb_language_rows() { return kRows; }

std::map<std::string, std::string> nllb_language_code() {
  std::map<std::string, std::string> table;
  for (const auto& [code, nllb_code] : kRows) table.emplace(code, nllb_code);
  return table;
}

}  // namespace kivo::models
