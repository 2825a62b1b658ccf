/*
 * Prepares text for speech synthesis by rewriting it in Latin letters for a fixed list of
 * languages; text in other languages comes back unchanged. Japanese passes two stages: a
 * table-driven katakana pass, then a general ICU transliteration for what the tables left, such as
 * hiragana and kanji. The rest of the list goes straight to ICU. If ICU gives nothing usable, the
 * result of the earlier stage stands. kana_to_romaji offers the same tables for a single lookup.
 */
#include "commands/tts/text_preparation.hpp"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <vector>

#include "models/tts/utf8_chars.hpp"
#include "platform/log.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::tts {
namespace {

using models::tts::split_utf8;
using models::tts::Utf8Char;

// Matched exactly by is_ascii_language: "ja" is on the list, "JA" and "ja-JP" are not.
constexpr std::array<std::string_view, 8> kAsciiLanguages{"ja", "tl", "jw", "ig", "yo", "zu", "xh", "mg"};

// One katakana alone; nullptr when it has no entry.
const char* single_romaji(char32_t c) {
  // Hiragana, half-width katakana and the small vowels have no case and give nullptr, which
  // katakana_to_romaji answers by copying the character.
  switch (c) {
    case U'ア': return "a";
    case U'イ': return "i";
    case U'ウ': return "u";
    case U'エ': return "e";
    case U'オ': return "o";
    case U'カ': return "ka";
    case U'キ': return "ki";
    case U'ク': return "ku";
    case U'ケ': return "ke";
    case U'コ': return "ko";
    case U'ガ': return "ga";
    case U'ギ': return "gi";
    case U'グ': return "gu";
    case U'ゲ': return "ge";
    case U'ゴ': return "go";
    case U'サ': return "sa";
    case U'シ': return "shi";
    case U'ス': return "su";
    case U'セ': return "se";
    case U'ソ': return "so";
    case U'ザ': return "za";
    case U'ジ': return "ji";
    case U'ズ': return "zu";
    case U'ゼ': return "ze";
    case U'ゾ': return "zo";
    case U'タ': return "ta";
    case U'チ': return "chi";
    case U'ツ': return "tsu";
    case U'テ': return "te";
    case U'ト': return "to";
    case U'ダ': return "da";
    case U'ヂ': return "di";
    case U'ヅ': return "du";
    case U'デ': return "de";
    case U'ド': return "do";
    case U'ナ': return "na";
    case U'ニ': return "ni";
    case U'ヌ': return "nu";
    case U'ネ': return "ne";
    case U'ノ': return "no";
    case U'ハ': return "ha";
    case U'ヒ': return "hi";
    case U'フ': return "fu";
    case U'ヘ': return "he";
    case U'ホ': return "ho";
    case U'バ': return "ba";
    case U'ビ': return "bi";
    case U'ブ': return "bu";
    case U'ベ': return "be";
    case U'ボ': return "bo";
    case U'パ': return "pa";
    case U'ピ': return "pi";
    case U'プ': return "pu";
    case U'ペ': return "pe";
    case U'ポ': return "po";
    case U'マ': return "ma";
    case U'ミ': return "mi";
    case U'ム': return "mu";
    case U'メ': return "me";
    case U'モ': return "mo";
    case U'ヤ': return "ya";
    case U'ユ': return "yu";
    case U'ヨ': return "yo";
    case U'ラ': return "ra";
    case U'リ': return "ri";
    case U'ル': return "ru";
    case U'レ': return "re";
    case U'ロ': return "ro";
    case U'ワ': return "wa";
    case U'ヲ': return "wo";
    case U'ン': return "n";
    // An empty string differs from nullptr: the character is known and dropped, not copied
    // through. So コーヒー becomes "kohi".
    case U'ッ': return "";
    case U'ー': return "";
    default: return nullptr;
  }
}

// A katakana followed by small ャ, ュ or ョ; nullptr when the pair has no entry.
const char* pair_romaji(char32_t first, char32_t small) {
  const int column = small == U'ャ' ? 0 : small == U'ュ' ? 1 : small == U'ョ' ? 2 : -1;
  if (column < 0) return nullptr;
  using Row = std::array<const char*, 3>;
  // The row is a temporary, but the returned pointer refers to a string literal and stays valid.
  auto pick = [column](const Row& row) { return row[static_cast<std::size_t>(column)]; };
  switch (first) {
    case U'キ': return pick({"kya", "kyu", "kyo"});
    case U'ギ': return pick({"gya", "gyu", "gyo"});
    case U'シ': return pick({"sha", "shu", "sho"});
    case U'ジ': return pick({"ja", "ju", "jo"});
    case U'チ': return pick({"cha", "chu", "cho"});
    case U'ニ': return pick({"nya", "nyu", "nyo"});
    case U'ヒ': return pick({"hya", "hyu", "hyo"});
    case U'ビ': return pick({"bya", "byu", "byo"});
    case U'ピ': return pick({"pya", "pyu", "pyo"});
    case U'ミ': return pick({"mya", "myu", "myo"});
    case U'リ': return pick({"rya", "ryu", "ryo"});
    default: return nullptr;
  }
}

std::string katakana_to_romaji(std::string_view text) {
  const std::vector<Utf8Char> c = split_utf8(text);
  const std::size_t n = c.size();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < n;) {
    if (i + 1 < n) {
      // The pair is tried first; otherwise シャ would come out as "shi" with ャ left over. キャット gives
      // "kya", then "t" for ッ, then "to": "kyatto".
      if (const char* romaji = pair_romaji(c[i].value, c[i + 1].value)) {
        out += romaji;
        i += 2;
        continue;
      }
    }
    const char* romaji = single_romaji(c[i].value);
    if (romaji == nullptr) {
      out += c[i].bytes;
    } else if (c[i].value == U'ッ' && i + 1 < n) {
      // The small tsu doubles the consonant that follows; before anything without romaji it
      // leaves nothing.
      const char* next = single_romaji(c[i + 1].value);
      // Only the first letter of the next kana is added here, and that kana is handled on the next
      // round: マッチ gives "ma", "c", "chi". A second ッ or a ー has an empty entry and adds nothing.
      if (next != nullptr && *next != '\0') out += *next;
    } else {
      out += romaji;
    }
    i += 1;
  }
  return out;
}

// The ASCII form of a text; empty when the transliterator cannot be had.
std::string to_ascii(std::string_view text) {
  // Transliterators are not safe to share between threads; each thread builds its own once.
  thread_local std::unique_ptr<icu::Transliterator> transliterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Three steps in order: other scripts to Latin, Latin letters to their ASCII base (é to e),
    // then removal of whatever is still not ASCII. Removing first would delete the very text to be
    // converted.
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; [:^ASCII:] Remove"), UTRANS_FORWARD, status));
    // A failed creation leaves this thread's pointer null for good; to_ascii then returns an empty
    // string on each call and the caller keeps its text.
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  if (!transliterator) return {};
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  transliterator->transliterate(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool is_ascii_language(std::string_view lang) {
  for (std::string_view code : kAsciiLanguages) {
    if (code == lang) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string_view> kana_to_romaji(std::string_view key) {
  const std::vector<Utf8Char> c = split_utf8(key);
  // One character goes to the single table, two to the pair table, so キャ gives "kya" while カナ, an
  // empty key or three characters give nullopt. ッ gives an empty view, not nullopt. The views
  // point at literals and never expire.
  const char* romaji = c.size() == 1 ? single_romaji(c[0].value) : c.size() == 2 ? pair_romaji(c[0].value, c[1].value) : nullptr;
  if (romaji == nullptr) return std::nullopt;
  return std::string_view(romaji);
}

std::pair<std::string, std::string> preprocess_tts_text(std::string_view text, std::string_view lang) {
  std::string prepared = lang == "ja" ? katakana_to_romaji(text) : std::string(text);
  if (is_ascii_language(lang) && !prepared.empty()) {
    std::string ascii = to_ascii(prepared);
    // A blank result would leave nothing to speak, so the text from the step before is kept. The
    // parameter `text` does not hide the namespace here, as lookup before :: ignores variables.
    if (!text::trim_white_space(ascii).empty()) {
      log::info(kTtsLogTarget, "[TTS preprocess] Transliterated unsupported script (lang={}): '{}' \u2192 '{}'", lang,
                text::cut_to_code_points(prepared, 40), text::cut_to_code_points(ascii, 60));
      prepared = std::move(ascii);
    }
  }
  return {std::move(prepared), std::string(lang)};
}

}  // namespace kivo::commands::tts
