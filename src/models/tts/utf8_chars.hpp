// The code points of a UTF-8 text as the phoneme steps walk them: each with its value and its
// own bytes, so a token can be put together from characters and compared as text. An
// ill-formed subpart is one character of value kNoCodePoint that keeps its bytes (and is never
// a phoneme symbol or white space). Internal to the speech-output module. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::models::tts {

inline constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

struct Utf8Char {
  char32_t value;
  std::string_view bytes;  // into the text it was split from
};

std::vector<Utf8Char> split_utf8(std::string_view text);

void append_utf8(char32_t c, std::string& out);

}  // namespace kivo::models::tts
