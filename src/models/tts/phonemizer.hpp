// A prepared text to the speech model's input: espeak-ng's IPA of the whole text, its
// language-switch marks removed, compiled into the model's symbols, decomposed (NFD) and mapped
// to ids, framed by 0 at both ends and cut to 510 ids.
// phonemize blocks for one espeak-ng run; the rest are pure. Any thread, any number at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/tts/phoneme_vocab.hpp"
#include "platform/result.hpp"

namespace kivo::models::tts {

inline constexpr std::size_t kMaxPhonemeIds = 510;

// The IPA without espeak-ng's "(en)"-style marks: "(" starts skipping and ")" ends it, both
// dropped; skipping is a flag, not a depth, so "(a(b)c)" keeps "c)"; an unclosed "(" drops
// the rest; a ")" outside a mark stays.
std::string strip_language_markers(std::string_view ipa);

// The ids of a compiled phoneme string: 0, then the id of every character of its NFD form that
// has one (line breaks, tabs, "-", the cedilla of ç and anything else outside the vocabulary
// are skipped), then 0; more than 510 are cut to the first 509 and a closing 0.
std::vector<PhonemeId> phoneme_ids(std::string_view phonemes);

// Everything after espeak-ng: marks stripped, compiled for `lang`, ids. Fails with "No phoneme
// tokens produced. IPA was: '" + the first 80 characters of the compiled string + "'" when no
// id lies between the two zeros. Logs "Phonemized: ..." (info) with the byte lengths of `text`
// and of the compiled string and the id count.
Result<std::vector<PhonemeId>> phonemize_ipa(std::string_view text, std::string_view ipa, std::string_view lang);

// run_espeak_ipa, then phonemize_ipa; espeak-ng's error texts come back unchanged.
Result<std::vector<PhonemeId>> phonemize(std::string_view text, std::string_view lang);

}  // namespace kivo::models::tts
