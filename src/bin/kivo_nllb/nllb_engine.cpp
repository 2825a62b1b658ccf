/*
 * Loads the translation model with its SentencePiece tokenizer and answers translation requests,
 * one at a time. Loading builds a Translator, which fill places in a TranslatorState once; until
 * then, translate answers with an error. A request maps its language names to codes, is split into
 * pieces, run through the model, joined back into text and cleaned. The state's lock is held
 * throughout, and exceptions become error results. A process-wide hook, guarded by a mutex of its
 * own, can inject a failure into requests.
 */
#include "bin/kivo_nllb/nllb_engine.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <sentencepiece_processor.h>

#include "bin/kivo_nllb/translation_model.hpp"
#include "platform/files.hpp"
#include "platform/private_append.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::nllb {

namespace {

namespace fs = std::filesystem;

// What every translation uses: the engine's usual settings, fixed.
constexpr DecodingOptions kTranslationOptions{
    .beam_size = 2,
    .max_input_length = 1024,
    .max_decoding_length = 256,
    .min_decoding_length = 1,
};

// A static inside a function is built on first use, and safely when threads race to it, so the
// hook and its mutex do not depend on the order in which globals are initialised.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void()>& fault_hook() {
  static std::function<void()> hook;
  return hook;
}

void run_fault_hook() {
  // The hook is copied under the mutex and called after its release. A slow hook then blocks
  // nobody who wants to set one, and a hook that itself creates a ScopedTranslateFault does not
  // deadlock.
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = fault_hook();
  }
  if (hook) hook();
}

}  // namespace

// Both processors are loaded from the same file; one splits source text, the other joins the
// output pieces.
struct Translator::Parts {
  sentencepiece::SentencePieceProcessor encoder;
  sentencepiece::SentencePieceProcessor decoder;
  std::unique_ptr<TranslationModel> model;
};

Translator::Translator(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here and not in the class, because destroying the owned Parts needs its full
// definition, which stands just above. A moved-from Translator has no parts and must not be asked
// to translate.
Translator::Translator(Translator&&) noexcept = default;
Translator& Translator::operator=(Translator&&) noexcept = default;
Translator::~Translator() = default;

Result<std::string> Translator::translate_raw(std::string_view text, const std::string& target_code) const {
  std::vector<std::string> source;
  if (auto status = parts_->encoder.Encode(text, &source); !status.ok()) return fail(status.ToString());
  // The end-of-sentence token is added by hand after the pieces of the text.
  source.emplace_back("</s>");
  const std::vector<std::string> prefix{target_code};
  auto tokens = parts_->model->translate(source, prefix, kTranslationOptions);
  if (!tokens) return fail(tokens.error());
  // The hypothesis starts with the prefix; only what follows it is text.
  tokens->erase(tokens->begin(), tokens->begin() + static_cast<std::ptrdiff_t>(std::min(prefix.size(), tokens->size())));
  std::string decoded;
  if (auto status = parts_->decoder.Decode(*tokens, &decoded); !status.ok()) return fail(status.ToString());
  return decoded;
}

Result<Translator> nllb_load_models_in(const fs::path& models_dir) {
  const fs::path folder = models_dir / kModelFolderName;
  if (!platform::path_exists(folder)) return fail("NLLB model not found at " + folder.string());
  const fs::path spm = folder / "sentencepiece.bpe.model";
  if (!platform::path_exists(spm)) return fail("SentencePiece model not found at " + spm.string());
  platform::write_stderr("[kivo-nllb] Loading model: " + folder.string() + "\n");

  auto parts = std::make_unique<Translator::Parts>();
  for (sentencepiece::SentencePieceProcessor* processor : {&parts->encoder, &parts->decoder}) {
    if (auto status = processor->Load(spm.string()); !status.ok()) return fail("SPM load: " + status.ToString());
  }
  // Any early return above or here frees what was loaded so far, since parts owns it; no
  // half-loaded Translator gets out.
  auto model = TranslationModel::open(folder);
  if (!model) return fail("Translator: " + model.error());
  parts->model = std::make_unique<TranslationModel>(std::move(*model));

  platform::write_stderr("[kivo-nllb] Model loaded OK\n");
  return Translator(std::move(parts));
}

Result<Translator> nllb_load_models() { return nllb_load_models_in(storage::models_dir()); }

TranslatorState::TranslatorState() = default;
TranslatorState::~TranslatorState() = default;

bool TranslatorState::fill(Translator translator) {
  std::lock_guard lock(lock_);
  // The first translator wins. A later call returns false, and the one it brought is destroyed.
  if (translator_) return false;
  translator_ = std::make_unique<Translator>(std::move(translator));
  // Stored after translator_ is set, with release order, to pair with the acquire load in
  // translate: a thread that sees true also sees the finished translator.
  filled_.store(true, std::memory_order_release);
  return true;
}

Result<TranslateResponse> TranslatorState::translate(std::string_view text, std::string_view source, std::string_view target) {
  // Tested before taking the lock, so a request that comes too early is answered at once.
  if (!filled_.load(std::memory_order_acquire)) return fail("Translator not loaded");
  std::lock_guard lock(lock_);
  // Whatever goes wrong in here is this request's failure alone: it is answered, and the lock and
  // the translator serve the next request as before.
  try {
    auto source_code = nllb_map_language(source);
    if (!source_code) return fail(source_code.error());
    auto target_code = nllb_map_language(target);
    if (!target_code) return fail(target_code.error());
    // Runs inside the try block, so a hook that throws a std::exception with the text "x" gives
    // the answer "Translation: x". It is reached only when both languages are known.
    run_fault_hook();
    auto raw = translator_->translate_raw(text, *target_code);
    if (!raw) return fail("Translation: " + raw.error());
    return TranslateResponse{std::string(source), std::string(target), clean_translation(*raw)};
  } catch (const std::exception& e) {
    return fail(std::string("Translation: ") + e.what());
  } catch (...) {
    return fail("Translation: unknown failure");
  }
}

TranslatorState& translator_state() {
  static TranslatorState state;
  return state;
}

Result<TranslateResponse> nllb_translate_text(std::string_view text, std::string_view source, std::string_view target) {
  return translator_state().translate(text, source, target);
}

ScopedTranslateFault::ScopedTranslateFault(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex());
  // The earlier hook is kept and put back by the destructor, so scopes can nest, provided they end
  // in reverse order. The hook applies to translations on all threads.
  previous_ = std::exchange(fault_hook(), std::move(hook));
}

ScopedTranslateFault::~ScopedTranslateFault() {
  std::lock_guard lock(hook_mutex());
  fault_hook() = std::move(previous_);
}

}  // namespace kivo::nllb
