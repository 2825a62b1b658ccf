// kivo-triage's copy of the translation service's language table: the 42 two-letter codes
// the system speaks, each with its NLLB code, the same pairs in the same order as the
// service's own table (a test holds the two together). Lookups are exact, byte for byte: no
// case folding, no trimming, no region suffix; "auto" and "" are not codes.
// Pure functions; any thread.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::models {

using LanguageCodeRow = std::pair<std::string_view, std::string_view>;  // two-letter, NLLB

// In table order, from en eng_Latn to km khm_Khmr.
const std::array<LanguageCodeRow, 42>& nllb_language_rows();

// The table as a map from the two-letter code to the NLLB code, built afresh.
std::map<std::string, std::string> nllb_language_code();

}  // namespace kivo::models
