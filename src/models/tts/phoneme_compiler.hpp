// From espeak-ng's IPA (language-switch marks already removed) to the phoneme string the speech
// model reads: the characters grouped into phoneme tokens, each token brought into the model's
// symbol set and rewritten for the language's borrowed voice, then filtered down to white space
// and the model's symbols. Language codes are compared exactly (two bytes, case-sensitive).
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivo::models::tts {

// One of the 15 affricates and aspirates read as one phoneme ("ts", "t͡ʃ", "kʰ", ...).
bool is_multichar_phoneme(std::string_view token);

// The model's spelling of a token: ASCII g and the implosives, pharyngeals and clicks mapped
// into the symbol set (clicks to nothing), affricates to their one-character ligatures, and
// the marks ˤ, U+0302, U+0304 and U+030C dropped from any other token.
std::string normalize_phoneme_token(std::string_view token);

// The per-language rewrite of a one-byte or two-byte token (e.g. hi: d to ɖ, ru: ɹ to r, ja:
// θ to s); every other token, and every token of a language without rewrites, comes back as
// it is.
std::string retroflex_phoneme_map(std::string_view token, std::string_view lang);

// The whole compilation: every character of the result is White_Space or a member of
// PHONEME_SYMBOLS.
std::string compile_phoneme_tokens(std::string_view ipa, std::string_view lang);

}  // namespace kivo::models::tts
