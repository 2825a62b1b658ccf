#include "models/nllb_sidecar/translation_chunks.hpp"

#include <algorithm>

#include "text/unicode_text.hpp"

namespace kivo::models {
namespace {

bool ends_sentence(char32_t c) {
  switch (c) {
    case U'.': case U'!': case U'?': case U'\u2026': case U'\u3002': case U'\uFF01': case U'\uFF1F':
    case U'\u061F': case U'\u06D4': case U'\u0964': case U'\u0965': case U'\u1362': case U'\u104B':
      return true;
    default:
      return false;
  }
}

// Full stops of scripts written without blanks between sentences.
bool ends_sentence_alone(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }

// Closing marks that stay with the sentence they close: quotes and brackets.
bool closes(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'\u201D': case U'\u2019': case U'\u00BB': case U'\u300D':
    case U'\u300F': case U'\uFF09':
      return true;
    default:
      return false;
  }
}

char32_t value_at(std::string_view text, std::size_t at, std::size_t* end) {
  const text::CodePoint point = text::code_point_at(text, at);
  *end = point.end;
  return point.value == text::kIllFormed ? U'\uFFFD' : static_cast<char32_t>(point.value);
}

// Byte offsets where the text may be cut for `level`: after a sentence end (its closing marks
// and the blanks after it included) for 0; after a line break for 1. The text's end is last.
std::vector<std::size_t> cut_points(std::string_view text, int level) {
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = 0;
    const char32_t c = value_at(text, at, &end);
    at = end;
    const bool cut_here = level == 0 ? ends_sentence(c) : c == U'\n';
    if (!cut_here) continue;
    std::size_t after = at;
    if (level == 0) {
      // The whole run of sentence marks and closing marks, then the blanks; a mark that is
      // not followed by a blank (3.5, e.g.) ends no sentence.
      while (after < text.size()) {
        std::size_t next = 0;
        const char32_t d = value_at(text, after, &next);
        if (!ends_sentence(d) && !closes(d)) break;
        after = next;
      }
      if (after < text.size() && !ends_sentence_alone(c)) {
        std::size_t next = 0;
        if (!text::is_white_space(value_at(text, after, &next))) {
          at = after;
          continue;
        }
      }
    }
    while (after < text.size()) {
      std::size_t next = 0;
      const char32_t d = value_at(text, after, &next);
      if (!text::is_white_space(d)) break;
      after = next;
    }
    cuts.push_back(after);
    at = after;
  }
  if (cuts.empty() || cuts.back() != text.size()) cuts.push_back(text.size());
  return cuts;
}

// The last character boundary at or before `limit`, after a blank when there is one in the
// second half; never 0 for a non-empty text.
std::size_t hard_cut(std::string_view text, std::size_t limit) {
  std::size_t boundary = 0;
  std::size_t after_blank = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = 0;
    const char32_t c = value_at(text, at, &end);
    if (end > limit) break;
    boundary = end;
    if (text::is_white_space(c)) after_blank = end;
    at = end;
  }
  if (boundary == 0) {
    std::size_t end = 0;
    (void)value_at(text, 0, &end);  // one character longer than the limit goes whole
    return end;
  }
  return after_blank > limit / 2 ? after_blank : boundary;
}

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

bool ends_with_line_break(std::string_view text) {
  const auto last = text.find_last_not_of(" \t\r\f\v");
  return last != std::string_view::npos && text[last] == '\n';
}

void push(std::vector<TranslationChunk>& out, std::string_view part) {
  if (!blank(part)) out.push_back({part, ends_with_line_break(part)});
}

// Packs the units of `text` at `level` greedily into parts within `limit`; a unit that alone
// is over the limit is split at the next level.
void split(std::string_view text, std::size_t limit, int level, std::vector<TranslationChunk>& out) {
  if (text.size() <= limit) return push(out, text);
  if (level == 2) {
    while (!text.empty()) {
      const std::size_t cut = hard_cut(text, limit);
      push(out, text.substr(0, cut));
      text.remove_prefix(cut);
    }
    return;
  }
  std::size_t start = 0;  // of the part being packed
  std::size_t packed = 0;  // its end so far
  for (const std::size_t cut : cut_points(text, level)) {
    if (cut - start <= limit) {
      packed = cut;
      continue;
    }
    if (packed > start) {
      push(out, text.substr(start, packed - start));
      start = packed;
    }
    if (cut - start <= limit) {
      packed = cut;
    } else {
      split(text.substr(start, cut - start), limit, level + 1, out);
      start = packed = cut;
    }
  }
  if (packed > start) push(out, text.substr(start, packed - start));
}

}  // namespace

std::vector<TranslationChunk> translation_chunks(std::string_view text, std::size_t limit) {
  std::vector<TranslationChunk> chunks;
  split(text, std::max<std::size_t>(limit, 1), 0, chunks);
  return chunks;
}

std::string join_translations(const std::vector<TranslationChunk>& chunks, const std::vector<std::string>& translations) {
  std::string joined;
  for (std::size_t i = 0; i < translations.size(); ++i) {
    joined += translations[i];
    if (i + 1 < translations.size()) joined += i < chunks.size() && chunks[i].ends_line ? '\n' : ' ';
  }
  return joined;
}

}  // namespace kivo::models
