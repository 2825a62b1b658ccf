// A text made readable for the espeak-ng voice of its language, right before it is phonemized:
// for "ja", katakana written out in romaji (Hepburn, except ヂ di, ヅ du and ヲ wo; ッ doubles the
// next consonant, ー is dropped); then, for the eight languages that espeak-ng cannot read in
// their own script ("ja", "tl", "jw", "ig", "yo", "zu", "xh", "mg", exact codes), the whole
// text transliterated to ASCII. Every other language passes byte for byte.
// Pure functions (one log line); any thread, any number at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::commands::tts {

inline constexpr std::string_view kTtsLogTarget = "app_lib::commands::tts";

// The romaji of one katakana character or of a katakana followed by small ャ, ュ or ョ; the
// empty text for ッ and ー; none for anything else (hiragana, kanji, half-width forms, the
// small vowels on their own, ヰ, ヱ, ヴ, ヵ, ヶ, ...).
std::optional<std::string_view> kana_to_romaji(std::string_view key);

// The prepared text and `lang`, unchanged. A transliteration that is not only white space
// replaces the text and is logged, "[TTS preprocess] Transliterated unsupported script
// (lang=..): '<first 40 characters before>' → '<first 60 characters after>'" (info); one that
// is only white space is not used and not logged.
std::pair<std::string, std::string> preprocess_tts_text(std::string_view text, std::string_view lang);

}  // namespace kivo::commands::tts
