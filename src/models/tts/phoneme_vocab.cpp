/*
 * Keeps the symbol table as constant data and builds two hash containers from it on first use. The
 * symbol set is derived from the vocabulary, so a symbol added to kVocab reaches both the filter
 * of the phoneme compiler and the id lookup. The set also admits one character without an id, so
 * membership in it does not promise that phoneme_id finds something.
 */
#include "models/tts/phoneme_vocab.hpp"

#include <array>
#include <utility>

namespace kivo::models::tts {
namespace {

// The model's table, in id order. The letter g (U+0067) is absent: the model's g is U+0261.
constexpr std::array<std::pair<char32_t, PhonemeId>, 114> kVocab{{
    {U';', 1},       {U':', 2},       {U',', 3},       {U'.', 4},       {U'!', 5},       {U'?', 6},
    {U'\u2014', 9},  {U'\u2026', 10}, {U'"', 11},      {U'(', 12},      {U')', 13},      {U'\u201C', 14},
    {U'\u201D', 15}, {U' ', 16},      {U'\u0303', 17}, {U'\u02A3', 18}, {U'\u02A5', 19}, {U'\u02A6', 20},
    {U'\u02A8', 21}, {U'\u1D5D', 22}, {U'\uAB67', 23}, {U'A', 24},      {U'I', 25},      {U'O', 31},
    {U'Q', 33},      {U'S', 35},      {U'T', 36},      {U'W', 39},      {U'Y', 41},      {U'\u1D4A', 42},
    {U'a', 43},      {U'b', 44},      {U'c', 45},      {U'd', 46},      {U'e', 47},      {U'f', 48},
    {U'h', 50},      {U'i', 51},      {U'j', 52},      {U'k', 53},      {U'l', 54},      {U'm', 55},
    {U'n', 56},      {U'o', 57},      {U'p', 58},      {U'q', 59},      {U'r', 60},      {U's', 61},
    {U't', 62},      {U'u', 63},      {U'v', 64},      {U'w', 65},      {U'x', 66},      {U'y', 67},
    {U'z', 68},      {U'\u0251', 69}, {U'\u0250', 70}, {U'\u0252', 71}, {U'\u00E6', 72}, {U'\u03B2', 75},
    {U'\u0254', 76}, {U'\u0255', 77}, {U'\u00E7', 78}, {U'\u0256', 80}, {U'\u00F0', 81}, {U'\u02A4', 82},
    {U'\u0259', 83}, {U'\u025A', 85}, {U'\u025B', 86}, {U'\u025C', 87}, {U'\u025F', 90}, {U'\u0261', 92},
    {U'\u0265', 99}, {U'\u0268', 101}, {U'\u026A', 102}, {U'\u029D', 103}, {U'\u026F', 110}, {U'\u0270', 111},
    {U'\u014B', 112}, {U'\u0273', 113}, {U'\u0272', 114}, {U'\u0274', 115}, {U'\u00F8', 116}, {U'\u0278', 118},
    {U'\u03B8', 119}, {U'\u0153', 120}, {U'\u0279', 123}, {U'\u027E', 125}, {U'\u027B', 126}, {U'\u0281', 128},
    {U'\u027D', 129}, {U'\u0282', 130}, {U'\u0283', 131}, {U'\u0288', 132}, {U'\u02A7', 133}, {U'\u028A', 135},
    {U'\u028B', 136}, {U'\u028C', 138}, {U'\u0263', 139}, {U'\u0264', 140}, {U'\u03C7', 142}, {U'\u028E', 143},
    {U'\u0292', 147}, {U'\u0294', 148}, {U'\u02C8', 156}, {U'\u02CC', 157}, {U'\u02D0', 158}, {U'\u02B0', 162},
    {U'\u02B2', 164}, {U'\u2193', 169}, {U'\u2192', 171}, {U'\u2197', 172}, {U'\u2198', 173}, {U'\u1D7B', 177},
}};

}  // namespace

// The map is allocated once and not deleted, so the returned reference stays valid even while
// other statics are destroyed at process exit.
const std::unordered_map<char32_t, PhonemeId>& build_phoneme_vocab() {
  // Function-local statics are initialised once, by the first thread to arrive.
  static const auto* vocab = new std::unordered_map<char32_t, PhonemeId>(kVocab.begin(), kVocab.end());
  return *vocab;
}

// The initialiser calls build_phoneme_vocab, which builds the map first if needed. The dependency
// must stay one-way: a call back from there would re-enter this static's initialisation.
const std::unordered_set<char32_t>& phoneme_symbol_set() {
  static const auto* symbols = [] {
    auto* set = new std::unordered_set<char32_t>();
    for (const auto& [symbol, id] : build_phoneme_vocab()) set->insert(symbol);
    // A hyphen thus survives compile_phoneme_tokens and appears in its string, but phoneme_ids
    // skips it.
    set->insert(U'-');
    return set;
  }();
  return *symbols;
}

// Absence is reported as nullopt and not as 0, because 0 is the value that frames a sequence. For
// example, U+0261 gives 92, while the ASCII g gives nothing.
std::optional<PhonemeId> phoneme_id(char32_t c) {
  const auto& vocab = build_phoneme_vocab();
  const auto it = vocab.find(c);
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

}  // namespace kivo::models::tts
