#include "bin/inference/stop_rules.hpp"

#include <algorithm>
#include <array>
#include <functional>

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

// The rule runs over the whole answer for every piece: ASCII, the bulk of it, is answered
// here (letters and digits are the only word characters there), the rest by ICU.
bool is_word_character(std::int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the lower-case `tag` last starts in the text, ASCII letters compared ignoring case
// (which keeps byte positions as they are). Only the places of the tag's first character are
// compared: the rule runs over the whole answer for every piece.
std::size_t rfind_ignoring_case(std::string_view text, std::string_view tag) {
  if (tag.empty() || text.size() < tag.size()) return std::string_view::npos;
  for (std::size_t at = text.size() - tag.size() + 1; at-- > 0;) {
    if (ascii_lower(text[at]) != tag[0]) continue;
    std::size_t i = 1;
    while (i < tag.size() && ascii_lower(text[at + i]) == tag[i]) ++i;
    if (i == tag.size()) return at;
  }
  return std::string_view::npos;
}

// Last occurrence of any of the tags: its position and the tag's length.
struct TagHit {
  std::size_t position = std::string_view::npos;
  std::size_t length = 0;
};
TagHit last_of(std::string_view text, std::initializer_list<std::string_view> tags) {
  TagHit best;
  for (std::string_view tag : tags) {
    const std::size_t at = rfind_ignoring_case(text, tag);
    if (at == std::string_view::npos) continue;
    if (best.position == std::string_view::npos || at > best.position) best = TagHit{at, tag.size()};
  }
  return best;
}

// The words as views of the text, without a copy of each.
std::vector<std::string_view> word_views(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const text::CodePoint cp = text::code_point_at(text, at);
    if (is_word_character(cp.value)) {
      if (start == std::string_view::npos) start = cp.begin;
    } else if (start != std::string_view::npos) {
      words.push_back(text.substr(start, cp.begin - start));
      start = std::string_view::npos;
    }
    at = cp.end;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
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
  const std::vector<std::string_view> views = word_views(text);
  return std::vector<std::string>(views.begin(), views.end());
}

bool repetition_detected(std::string_view accumulated) {
  const TagHit open = last_of(accumulated, {"<thought>", "<think>"});
  const TagHit close = last_of(accumulated, {"</thought>", "</think>"});
  std::string_view checked;
  if (close.position != std::string_view::npos) {
    if (open.position != std::string_view::npos && open.position > close.position) return false;  // open thought
    checked = accumulated.substr(close.position + close.length);
  } else {
    if (open.position != std::string_view::npos) return false;
    checked = accumulated;
  }
  const std::vector<std::string_view> words = word_views(checked);
  const std::size_t n = words.size();
  if (n < 40) return false;
  // Common words repeat all through an answer: the windows are compared by the words' hashes
  // first, and only a window whose hashes all match by the words themselves.
  std::vector<std::size_t> hashes;
  hashes.reserve(n);
  for (std::string_view word : words) hashes.push_back(std::hash<std::string_view>{}(word));
  const std::size_t tail = n - 20;
  for (std::size_t k = 0; k + 40 <= n; ++k) {
    if (!std::equal(hashes.begin() + static_cast<std::ptrdiff_t>(tail), hashes.end(),
                    hashes.begin() + static_cast<std::ptrdiff_t>(k))) {
      continue;
    }
    if (std::equal(words.begin() + static_cast<std::ptrdiff_t>(tail), words.end(),
                   words.begin() + static_cast<std::ptrdiff_t>(k))) {
      return true;
    }
  }
  return false;
}

}  // namespace kivo::inference
