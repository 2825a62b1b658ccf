#include "bin/inference/stop_rules.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "text/unicode_text.hpp"

namespace kivo::inference {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

bool is_word_character(std::int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Last occurrence of any of the tags: its position and the tag's length.
struct TagHit {
  std::size_t position = std::string_view::npos;
  std::size_t length = 0;
};
TagHit last_of(std::string_view text, std::initializer_list<std::string_view> tags) {
  TagHit best;
  for (std::string_view tag : tags) {
    const std::size_t at = text.rfind(tag);
    if (at == std::string_view::npos) continue;
    if (best.position == std::string_view::npos || at > best.position) best = TagHit{at, tag.size()};
  }
  return best;
}

}  // namespace

std::string rewrite_thought_markers(std::string piece) {
  replace_all(piece, "<unused94>", "<thought>");
  replace_all(piece, "<unused95>", "</thought>");
  return piece;
}

bool is_end_piece(std::string_view piece) {
  static constexpr std::array<std::string_view, 4> kExact = {"</s>", "<eos>", "<|eot_id|>", "<end_of_turn>"};
  const std::string_view trimmed = text::trim_white_space(piece);
  if (std::find(kExact.begin(), kExact.end(), trimmed) != kExact.end()) return true;
  return piece.find("<|eot_id|>") != std::string_view::npos || piece.find("<end_of_turn>") != std::string_view::npos;
}

bool crosses_turn_boundary(std::string_view accumulated) {
  return accumulated.find("<start_of_turn>user") != std::string_view::npos;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::CodePoint cp = text::code_point_at(text, at);
    if (is_word_character(cp.value)) {
      if (start == std::string_view::npos) start = cp.begin;
    } else if (start != std::string_view::npos) {
      words.emplace_back(text.substr(start, cp.begin - start));
      start = std::string_view::npos;
    }
    at = cp.end;
  }
  if (start != std::string_view::npos) words.emplace_back(text.substr(start));
  return words;
}

bool repetition_detected(std::string_view accumulated) {
  // The ASCII-only lower-casing keeps byte positions equal in both texts.
  std::string lower(accumulated);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const TagHit open = last_of(lower, {"<thought>", "<think>"});
  const TagHit close = last_of(lower, {"</thought>", "</think>"});
  std::string_view checked;
  if (close.position != std::string_view::npos) {
    if (open.position != std::string_view::npos && open.position > close.position) return false;  // open thought
    checked = accumulated.substr(close.position + close.length);
  } else {
    if (open.position != std::string_view::npos) return false;
    checked = accumulated;
  }
  const std::vector<std::string> words = split_words(checked);
  const std::size_t n = words.size();
  if (n < 40) return false;
  const auto tail = words.begin() + static_cast<std::ptrdiff_t>(n - 20);
  for (std::size_t k = 0; k + 40 <= n; ++k) {
    if (std::equal(tail, words.end(), words.begin() + static_cast<std::ptrdiff_t>(k))) return true;
  }
  return false;
}

}  // namespace kivo::inference
