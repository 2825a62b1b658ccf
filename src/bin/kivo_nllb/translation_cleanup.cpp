/*
 * Removes language codes from translated text: it splits the text at white space, drops each word
 * that is shaped like a code or matches the language table, and joins the rest with single spaces.
 * Line breaks and runs of blanks therefore collapse to one space, and text made of codes alone
 * gives an empty string.
 */
#include <vector>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "text/unicode_text.hpp"

namespace kivo::nllb {

namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
char ascii_fold(char c) { return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_fold(a[i]) != ascii_fold(b[i])) return false;
  }
  return true;
}

// Any language token of the model, in the table or not: "xxx_Yyyy".
bool shaped_like_code(std::string_view w) {
  return w.size() == 8 && ascii_lower(w[0]) && ascii_lower(w[1]) && ascii_lower(w[2]) && w[3] == '_' && ascii_upper(w[4]) &&
         ascii_lower(w[5]) && ascii_lower(w[6]) && ascii_lower(w[7]);
}

// The words are views into `text`, so they must not outlive its storage.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::CodePoint cp = text::code_point_at(text, at);
    // Ill-formed bytes count as part of a word and so pass through unchanged.
    if (cp.value != text::kIllFormed && text::is_white_space(static_cast<char32_t>(cp.value))) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = cp.end;
    }
    at = cp.end;
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::string clean_translation(std::string_view text) {
  std::vector<std::string> codes;
  for (const auto& [code, nllb_code] : nllb_language_table()) codes.push_back(nllb_code);
  std::string out;
  for (std::string_view word : split_at_white_space(text)) {
    bool drop = shaped_like_code(word);
    // The shape test is case-sensitive; this one also catches a table code whose letters came out
    // in another case.
    for (const std::string& code : codes) drop = drop || equal_ignoring_ascii_case(word, code);
    if (drop) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace kivo::nllb
