// kivo_nllb's translation core: the 42-row language table, loading the model folder with its
// tokenizer once, and translating one text at a time under the process-wide translator's lock.
//
// Every translation runs the whole routine (code mapping, tokenizing, the engine, decoding,
// clean-up) while holding the lock. A failure inside it, an error or an exception of the engine
// or the tokenizer alike, is answered "Translation: <what>" and leaves the lock and the
// translator as usable as before: one bad request never stops the service from translating.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::nllb {

// ---- the language table

struct LanguageRow {
  std::string_view code;       // two letters, as the rest of the system names languages
  std::string_view nllb_code;  // the model's language token
};

// The 42 rows in their defined order (the order has no effect on lookups).
std::span<const LanguageRow> nllb_language_rows();

// The table as a map from two-letter code to NLLB code, built afresh on every call.
std::map<std::string, std::string> nllb_language_table();

// The NLLB code of `code`, matched byte for byte (so "EN" and "en-US" are not codes), or
// "Unsupported language code: " followed by the code as received.
Result<std::string> nllb_map_language(std::string_view code);

// The clean-up of a decoded translation: the text split into words at Unicode white space
// (runs count as one separator, none is kept at either end), without any word that equals one
// of the table's NLLB codes when ASCII letters are compared regardless of case, nor any word
// shaped like an NLLB code (three lower-case ASCII letters, "_", one upper-case and three
// lower-case ASCII letters), joined by single spaces.
std::string clean_translation(std::string_view text);

// ---- loading and translating

inline constexpr std::string_view kModelFolderName = "nllb-200-distilled-600M-ct2";

struct TranslateResponse {
  std::string source_lang;  // as the caller gave it
  std::string target_lang;  // as the caller gave it
  std::string translated;   // the cleaned text
};

// The engine opened on the model folder, and its tokenizer: two SentencePiece processors on
// the folder's sentencepiece.bpe.model, one for the source text and one for the output.
class Translator {
 public:
  Translator(Translator&&) noexcept;
  Translator& operator=(Translator&&) noexcept;
  ~Translator();

  // The text's pieces and "</s>" through the engine with the one-token prefix `target_code`
  // (beam 2, input cut at 1024 tokens, output of 1 to 256 tokens), the prefix dropped, the rest
  // decoded. Not cleaned. Errors are the engine's or the tokenizer's text; may also throw.
  Result<std::string> translate_raw(std::string_view text, const std::string& target_code) const;

 private:
  friend Result<Translator> nllb_load_models_in(const std::filesystem::path& models_dir);
  struct Parts;
  explicit Translator(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Opens <models_dir>/nllb-200-distilled-600M-ct2. Errors: "NLLB model not found at <folder>",
// "SentencePiece model not found at <folder>/sentencepiece.bpe.model", "SPM load: <tokenizer's
// error>", "Translator: <engine's error>" (a malformed model.bin among them). Prints
// "[kivo-nllb] Loading model: <folder>" and "[kivo-nllb] Model loaded OK" to standard error.
Result<Translator> nllb_load_models_in(const std::filesystem::path& models_dir);

// The same in the system's models folder (storage::models_dir()).
Result<Translator> nllb_load_models();

// The slot the translator lives in, empty until filled once, then never replaced or emptied.
class TranslatorState {
 public:
  TranslatorState();
  ~TranslatorState();
  TranslatorState(const TranslatorState&) = delete;
  TranslatorState& operator=(const TranslatorState&) = delete;

  // Fills the slot; false (the translator dropped) when it is filled already.
  bool fill(Translator translator);

  // True once filled. Takes no lock, so it answers while a translation runs. Any thread.
  bool filled() const { return filled_.load(std::memory_order_acquire); }

  // "Translator not loaded" while empty; then, under the lock, the two codes mapped (their
  // errors as they are), the translation, and the clean-up. Waits for the lock as long as
  // needed. Any thread.
  Result<TranslateResponse> translate(std::string_view text, std::string_view source, std::string_view target);

 private:
  std::mutex lock_;
  std::unique_ptr<Translator> translator_;  // written once, under lock_
  std::atomic<bool> filled_{false};         // set after translator_, read before the lock
};

// The process-wide slot, filled by the service at start-up.
TranslatorState& translator_state();

// translator_state().translate(text, source, target); called on a blocking thread per request.
Result<TranslateResponse> nllb_translate_text(std::string_view text, std::string_view source, std::string_view target);

// Test seam: while alive, every translation calls `hook` inside the lock, right before the
// engine runs; what it throws is a fault inside the lock.
class ScopedTranslateFault {
 public:
  explicit ScopedTranslateFault(std::function<void()> hook);
  ~ScopedTranslateFault();
  ScopedTranslateFault(const ScopedTranslateFault&) = delete;
  ScopedTranslateFault& operator=(const ScopedTranslateFault&) = delete;

 private:
  std::function<void()> previous_;
};

}  // namespace kivo::nllb
