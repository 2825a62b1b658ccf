// The speech model's symbol set: the 114 phoneme symbols it reads, each one code point with its
// id (1 to 177, with gaps; 0 is no symbol's id and only frames a sequence), and the symbols a
// compiled phoneme string may hold, which are the same plus the hyphen-minus, which has no id.
// Both tables are built once, on first use, under a one-time guard, and never change; readers
// share them without locking. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kivo::models::tts {

using PhonemeId = std::int64_t;

// PHONEME_VOCAB: code point to id.
const std::unordered_map<char32_t, PhonemeId>& build_phoneme_vocab();
// PHONEME_SYMBOLS: every key of the vocabulary and U+002D.
const std::unordered_set<char32_t>& phoneme_symbol_set();

// The id of one code point, none for a code point outside the vocabulary.
std::optional<PhonemeId> phoneme_id(char32_t c);

}  // namespace kivo::models::tts
