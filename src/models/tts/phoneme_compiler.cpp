/*
 * Rewrites an IPA string token by token through constant tables. compile_phoneme_tokens cuts the
 * text into tokens of one to three characters, passes each through normalize_phoneme_token and
 * then retroflex_phoneme_map, and keeps the characters that are white space or in
 * phoneme_symbol_set. The order matters: the language table is keyed by the spellings that
 * normalization produces, and the filter must see the final text. Both rewrites compare whole
 * tokens, so how the text is grouped decides which entries can match.
 */
#include "models/tts/phoneme_compiler.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "models/tts/phoneme_vocab.hpp"
#include "models/tts/utf8_chars.hpp"
#include "text/unicode_text.hpp"

namespace kivo::models::tts {
namespace {

using Rewrite = std::pair<std::string_view, std::string_view>;

// Entries are two or three code points long, matching the windows that compile_phoneme_tokens
// tries. The three-character ones hold the tie bar U+0361 in the middle.
constexpr std::array<std::string_view, 15> kMultichar{
    "ts", "dz", "t\u0283", "d\u0292", "t\u0255", "d\u0291", "t\u02B0", "k\u02B0", "p\u02B0",
    "t\u0361s", "d\u0361z", "t\u0361\u0283", "d\u0361\u0292", "t\u0361\u0255", "d\u0361\u0291",
};

constexpr std::array<Rewrite, 27> kNormalize{{
    {"g", "\u0261"},
    {"\u0295", "\u0294"},
    {"\u0127", "h"},
    {"\u0290", "\u0292"},
    {"\u0291", "\u0292"},
    {"\u026D", "l"},
    {"\u0253", "b"},
    {"\u0257", "d"},
    {"\u0284", "j"},
    {"\u0260", "\u0261"},
    {"ts", "\u02A6"},
    {"t\u0361s", "\u02A6"},
    {"dz", "\u02A3"},
    {"d\u0361z", "\u02A3"},
    {"t\u0283", "\u02A7"},
    {"t\u0361\u0283", "\u02A7"},
    {"d\u0292", "\u02A4"},
    {"d\u0361\u0292", "\u02A4"},
    {"t\u0255", "\u02A8"},
    {"t\u0361\u0255", "\u02A8"},
    {"d\u0291", "\u02A5"},
    {"d\u0361\u0291", "\u02A5"},
    {"\u0298", ""},
    {"\u01C0", ""},
    {"\u01C1", ""},
    {"\u01C3", ""},
    {"\u01C2", ""},
}};

// The marks dropped from any token the table does not name.
constexpr std::array<std::string_view, 4> kDroppedMarks{"\u02E4", "\u0302", "\u0304", "\u030C"};

// The symbols of the per-language table.
constexpr std::string_view kRetroD = "\u0256", kRetroT = "\u0288", kTap = "\u027E", kTurnedR = "\u0279",
                           kAsh = "\u00E6", kWedge = "\u028C", kTheta = "\u03B8", kEth = "\u00F0",
                           kSmallI = "\u026A", kUpsilon = "\u028A";

// The rewrites of one language, split by the token's length in bytes. A key placed in the list of
// the other length would never match. The spans view arrays of static storage, so they stay valid
// for the whole process.
struct LanguageRewrites {
  std::span<const Rewrite> one_letter;
  std::span<const Rewrite> two_byte;
};

// From here to kLatinOne the keys are single ASCII letters, for the one_letter list.
constexpr std::array<Rewrite, 3> kIndicOne{{{"d", kRetroD}, {"t", kRetroT}, {"r", kTap}}};
constexpr std::array<Rewrite, 2> kRvOne{{{"r", kTap}, {"v", "f"}}};
constexpr std::array<Rewrite, 4> kSomaliOne{{{"p", "b"}, {"r", kTap}, {"v", "f"}, {"z", "s"}}};
constexpr std::array<Rewrite, 3> kAmharicOne{{{"p", "b"}, {"r", kTap}, {"v", "f"}}};
constexpr std::array<Rewrite, 1> kROne{{{"r", kTap}}};
constexpr std::array<Rewrite, 1> kLOne{{{"l", kTap}}};
constexpr std::array<Rewrite, 2> kThaiOne{{{"z", "s"}, {"v", "w"}}};
constexpr std::array<Rewrite, 1> kLatinOne{{{"w", "v"}}};

// From here to kTapOnly the keys are single characters that take two bytes in UTF-8, for the
// two_byte list.
constexpr std::array<Rewrite, 3> kTapAshWedge{{{kTurnedR, kTap}, {kAsh, "a"}, {kWedge, "a"}}};
constexpr std::array<Rewrite, 2> kTapAsh{{{kTurnedR, kTap}, {kAsh, "a"}}};
constexpr std::array<Rewrite, 4> kTapDentalsAsh{{{kTurnedR, kTap}, {kTheta, "t"}, {kEth, "d"}, {kAsh, "a"}}};
constexpr std::array<Rewrite, 5> kTapAshWedgeDentals{
    {{kTurnedR, kTap}, {kAsh, "a"}, {kWedge, "a"}, {kTheta, "t"}, {kEth, "d"}}};
constexpr std::array<Rewrite, 7> kJapaneseTwo{
    {{kTurnedR, kTap}, {kTheta, "s"}, {kEth, "z"}, {kAsh, "a"}, {kWedge, "a"}, {kSmallI, "i"}, {kUpsilon, "u"}}};
constexpr std::array<Rewrite, 5> kKoreanTwo{{{kTurnedR, kTap}, {kAsh, "a"}, {kWedge, "a"}, {kTheta, "s"}, {kEth, "d"}}};
constexpr std::array<Rewrite, 5> kSlavicTwo{{{kTurnedR, "r"}, {kAsh, "a"}, {kWedge, "a"}, {kTheta, "t"}, {kEth, "d"}}};
constexpr std::array<Rewrite, 1> kTapOnly{{{kTurnedR, kTap}}};

struct LanguageRow {
  std::string_view lang;
  LanguageRewrites rewrites;
};

constexpr LanguageRewrites indic{kIndicOne, kTapAshWedge};
constexpr LanguageRewrites semitic{kRvOne, kTapAshWedge};
constexpr LanguageRewrites austronesian{kROne, kTapDentalsAsh};
// An empty first list leaves one-byte tokens unchanged.
constexpr LanguageRewrites african{{}, kTapAshWedgeDentals};
constexpr LanguageRewrites dentals_ash{{}, kTapDentalsAsh};
constexpr LanguageRewrites mainland_asian{{}, kTapAsh};
constexpr LanguageRewrites slavic{{}, kSlavicTwo};

// Each code has one row, and the lookup stops at the first match, so a second row for the same
// code would have no effect. The array size must grow with a new row.
constexpr std::array<LanguageRow, 34> kLanguageRewrites{{
    {"ps", indic}, {"ur", indic}, {"hi", indic}, {"bn", indic}, {"ta", indic}, {"te", indic}, {"mr", indic},
    {"ar", semitic}, {"fa", semitic}, {"ku", semitic}, {"he", semitic},
    {"so", {kSomaliOne, kTapAshWedge}},
    {"ha", {kRvOne, kTapAshWedge}},
    {"am", {kAmharicOne, kTapAshWedge}},
    {"sw", {kROne, kTapAshWedge}},
    {"km", mainland_asian}, {"my", mainland_asian},
    {"tl", austronesian}, {"jw", austronesian}, {"id", austronesian},
    {"ig", african}, {"yo", african}, {"xh", african}, {"zu", african},
    {"mg", dentals_ash},
    {"ja", {kLOne, kJapaneseTwo}},
    {"ko", {kLOne, kKoreanTwo}},
    {"th", {kThaiOne, kTapDentalsAsh}},
    {"vi", dentals_ash},
    {"ru", slavic}, {"uk", slavic}, {"pl", slavic},
    {"tr", dentals_ash},
    {"la", {kLatinOne, kTapOnly}},
}};

bool is_joining_mark(char32_t c) { return c == U'\u02B0' || c == U'\u02D0' || c == U'\u0303'; }

std::string joined(std::span<const Utf8Char> chars) {
  std::string out;
  for (const Utf8Char& c : chars) out += c.bytes;
  return out;
}

}  // namespace

bool is_multichar_phoneme(std::string_view token) {
  for (std::string_view m : kMultichar) {
    if (m == token) return true;
  }
  return false;
}

// The table is consulted first and its result returned as it stands; marks are dropped only from
// tokens it does not name, and the remainder is not looked up again. A token that is nothing but a
// dropped mark becomes empty.
std::string normalize_phoneme_token(std::string_view token) {
  for (const auto& [from, to] : kNormalize) {
    if (from == token) return std::string(to);
  }
  std::string out(token);
  for (std::string_view mark : kDroppedMarks) {
    for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.erase(at, mark.size());
  }
  return out;
}

// Lengths are in bytes, so a two-byte token is normally one character such as U+0279. The length
// check comes first and spares longer tokens the table search.
std::string retroflex_phoneme_map(std::string_view token, std::string_view lang) {
  if (lang.size() != 2 || (token.size() != 1 && token.size() != 2)) return std::string(token);
  for (const LanguageRow& row : kLanguageRewrites) {
    if (row.lang != lang) continue;
    const auto& table = token.size() == 1 ? row.rewrites.one_letter : row.rewrites.two_byte;
    for (const auto& [from, to] : table) {
      if (from == token) return std::string(to);
    }
    break;
  }
  return std::string(token);
}

std::string compile_phoneme_tokens(std::string_view ipa, std::string_view lang) {
  const std::vector<Utf8Char> chars = split_utf8(ipa);
  const std::span<const Utf8Char> all(chars);
  const auto& symbols = phoneme_symbol_set();
  std::string out;
  out.reserve(ipa.size());
  const std::size_t n = chars.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t width = 1;
    if (i + 2 < n && is_multichar_phoneme(joined(all.subspan(i, 3)))) {
      width = 3;
    } else if (i + 1 < n && (is_joining_mark(chars[i + 1].value) || is_multichar_phoneme(joined(all.subspan(i, 2))))) {
      width = 2;
    }
    // Normalization runs first so that its output can be rewritten for the language: for "hi",
    // U+0257 becomes "d" and then U+0256.
    const std::string token = retroflex_phoneme_map(normalize_phoneme_token(joined(all.subspan(i, width))), lang);
    i += width;
    // The token is split again because a rewrite may have changed or emptied it. The filter works
    // per character, so an unknown mark is dropped while its base letter stays.
    for (const Utf8Char& c : split_utf8(token)) {
      if (text::is_white_space(c.value) || symbols.contains(c.value)) out += c.bytes;
    }
  }
  return out;
}

}  // namespace kivo::models::tts
