// How a long text goes to the translation engine. The engine reads at most 1024 pieces of
// its input and writes at most 256 tokens of output, and cuts both without a word; it is also
// at its best on a sentence or a few. So a text longer than kTranslationChunkBytes is sent in
// parts of at most that many bytes: whole sentences where they fit, else whole lines, else
// cut at the last blank before the limit (at a character boundary when there is none). A
// part's source bytes are a few hundred at most, fewer pieces than the input limit and, in
// every script, few enough for the translation to fit the output limit.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::models {

inline constexpr std::size_t kTranslationChunkBytes = 600;

struct TranslationChunk {
  std::string_view text;      // a slice of the source, its blanks included
  bool ends_line = false;     // the source breaks the line after it
};

// The parts of `text`, in order, that together are the text; a text within `limit` is one
// part. Parts of only white space are left out.
std::vector<TranslationChunk> translation_chunks(std::string_view text, std::size_t limit = kTranslationChunkBytes);

// The translations of the parts joined in order: a line break where the source broke the
// line after the part, else one blank.
std::string join_translations(const std::vector<TranslationChunk>& chunks, const std::vector<std::string>& translations);

}  // namespace kivo::models
