/*
 * Chains the steps from text to model ids. phonemize obtains the IPA from run_espeak_ipa and hands
 * it to phonemize_ipa, which strips the language marks, compiles the rest and maps it to ids.
 * Stripping must come before compiling: parentheses and the letters of a mark are symbols of the
 * vocabulary and would otherwise become input for the model.
 */
#include "models/tts/phonemizer.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include "models/tts/espeak.hpp"
#include "models/tts/phoneme_compiler.hpp"
#include "models/tts/utf8_chars.hpp"
#include "platform/log.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models::tts {
namespace {

// NFD of well-formed UTF-8; text ICU cannot take comes back as it is (its characters have no
// ids either way).
std::string decomposed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) return std::string(text);
  std::string out;
  // The size is only a starting capacity; decomposition can lengthen the text.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size() + text.size() / 4));
  nfd->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string strip_language_markers(std::string_view ipa) {
  std::string out;
  out.reserve(ipa.size());
  bool skipping = false;
  for (const char c : ipa) {
    // Parentheses are ASCII, so bytes of other characters can never be taken for them.
    if (c == '(') {
      skipping = true;
    } else if (skipping) {
      if (c == ')') skipping = false;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<PhonemeId> phoneme_ids(std::string_view phonemes) {
  std::vector<PhonemeId> ids;
  ids.reserve(phonemes.size() + 2);
  ids.push_back(0);
  // Only the values may be used in this loop: the byte views point into the temporary string from
  // decomposed, which before C++23 is gone once the loop is set up.
  for (const Utf8Char& c : split_utf8(decomposed(phonemes))) {
    if (auto id = phoneme_id(c.value)) ids.push_back(*id);
  }
  ids.push_back(0);
  if (ids.size() > kMaxPhonemeIds) {
    // With 600 ids, the first 509 stay, the opening 0 among them, and the closing 0 makes 510.
    ids.resize(kMaxPhonemeIds - 1);
    ids.push_back(0);
  }
  return ids;
}

Result<std::vector<PhonemeId>> phonemize_ipa(std::string_view text, std::string_view ipa, std::string_view lang) {
  const std::string phonemes = compile_phoneme_tokens(strip_language_markers(ipa), lang);
  std::vector<PhonemeId> ids = phoneme_ids(phonemes);
  // The two framing zeros are always present, so a size of 2 means that no character had an id.
  if (ids.size() < 3) {
    return fail("No phoneme tokens produced. IPA was: '" + std::string(text::cut_to_code_points(phonemes, 80)) + "'");
  }
  log::info(kPhonemizerLogTarget, "Phonemized: {} chars \u2192 {} IPA \u2192 {} tokens", text.size(), phonemes.size(),
            ids.size());
  return ids;
}

Result<std::vector<PhonemeId>> phonemize(std::string_view text, std::string_view lang) {
  auto ipa = run_espeak_ipa(text, lang);
  if (!ipa) return fail(std::move(ipa.error()));
  return phonemize_ipa(text, *ipa, lang);
}

}  // namespace kivo::models::tts
