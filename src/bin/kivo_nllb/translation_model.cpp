/*
 * Loads a model folder and runs translations on it. Opening reads the configuration, vocabulary
 * and weights in that order, then resolves the special tokens to ids. A translation maps source
 * tokens to framed ids, encodes them once, searches for the best continuation of the prefix and
 * maps the resulting ids back to strings. The translating methods are const and work on local
 * vectors.
 */
#include "bin/kivo_nllb/translation_model.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "bin/kivo_nllb/decoding.hpp"
#include "bin/kivo_nllb/model_file.hpp"
#include "bin/kivo_nllb/model_weights.hpp"

namespace kivo::nllb {

namespace {

// How many ids are text, not the start and end tokens around it (an end token followed by one
// more token, a language code in the older source layout, counts as framing too).
std::size_t content_length(const std::vector<std::size_t>& ids, std::size_t bos, std::size_t eos) {
  if (ids.empty()) return 0;
  // The general path below reads the last but one id, so it needs at least two. A lone id is
  // either framing or text.
  if (ids.size() == 1) return ids[0] == bos || ids[0] == eos ? 0 : 1;
  std::size_t length = ids.size();
  if (ids.front() == bos) --length;
  if (ids.back() == eos) {
    --length;
  } else if (ids[ids.size() - 2] == eos) {
    // With ids {bos, 7, eos, 9} the length goes from 4 to 3 for the start token, then to 1 here:
    // only 7 is text.
    length -= 2;
  }
  return length;
}

// Fills the three outputs step by step, so after a failure some may already be set; the caller
// then discards the whole model. The configuration comes first because reading the vocabulary
// needs its unknown token.
Status open_folder(const std::filesystem::path& folder, ModelConfig& config, std::unique_ptr<Vocabulary>& vocabulary,
                   std::unique_ptr<Transformer>& transformer) {
  auto read_config = read_model_config(folder);
  if (!read_config) return fail(read_config.error());
  config = std::move(*read_config);
  auto read_vocab = read_vocabulary(folder, config.unk_token);
  if (!read_vocab) return fail(read_vocab.error());
  vocabulary = std::make_unique<Vocabulary>(std::move(*read_vocab));
  // Lookup turns a missing token into the unknown token, so without this check the search could
  // start or stop on the wrong id.
  for (const std::string* token : {&config.eos_token, &config.decoder_start_token}) {
    if (!vocabulary->contains(*token)) return fail(fmt::format("the token {} is not in the vocabulary", *token));
  }
  auto file = read_model_file(folder / "model.bin");
  if (!file) return fail(file.error());
  auto weights = bind_transformer_weights(std::move(*file));
  if (!weights) return fail(weights.error());
  transformer = std::make_unique<Transformer>(std::move(*weights), config.layer_norm_epsilon);
  return {};
}

}  // namespace

Result<TranslationModel> TranslationModel::open(const std::filesystem::path& folder) {
  TranslationModel model;
  try {
    if (auto ok = open_folder(folder, model.config_, model.vocabulary_, model.transformer_); !ok) return fail(ok.error());
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to load the model");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The vocabulary pointer is set only once open_folder has succeeded, so the lookups wait until
  // here.
  model.bos_id_ = model.vocabulary_->id(model.config_.bos_token);
  model.end_id_ = model.vocabulary_->id(model.config_.eos_token);
  model.start_id_ = model.vocabulary_->id(model.config_.decoder_start_token);
  return model;
}

std::vector<std::size_t> TranslationModel::source_ids(std::span<const std::string> source, const DecodingOptions& options) const {
  std::vector<std::size_t> ids;
  ids.reserve(source.size() + 2);
  if (config_.add_source_bos) ids.push_back(bos_id_);
  for (const std::string& token : source) ids.push_back(vocabulary_->id(token));
  if (config_.add_source_eos) ids.push_back(end_id_);

  const std::size_t limit = options.max_input_length;
  // A limit of 0 means no cut. With limit 4, {5, 6, 7, 8, end} becomes {5, 6, 7, end}, and {5, 6,
  // 7, end, 9} becomes {5, 6, end, 9}.
  if (limit > 0 && ids.size() > limit) {
    // Read before the resize, which discards the tail.
    const std::size_t last = ids.back();
    const bool ends_with_end = last == end_id_;
    const bool end_before_last = ids.size() >= 2 && ids[ids.size() - 2] == end_id_;
    ids.resize(limit);
    // The cut keeps the input's framing: its end token (and a token after it) stay last.
    if (ends_with_end) {
      ids[limit - 1] = end_id_;
    } else if (end_before_last && limit >= 2) {
      ids[limit - 2] = end_id_;
      ids[limit - 1] = last;
    }
  }
  return ids;
}

Result<std::vector<std::size_t>> TranslationModel::translate_ids(std::span<const std::string> source,
                                                                 std::span<const std::string> target_prefix,
                                                                 const DecodingOptions& options) const {
  // The input limit applies to these ids alone; the target prefix does not count towards it.
  const std::vector<std::size_t> ids = source_ids(source, options);
  std::vector<std::size_t> prefix;
  for (const std::string& token : target_prefix) prefix.push_back(vocabulary_->id(token));
  if (content_length(ids, bos_id_, end_id_) == 0) {
    // The search is skipped here, so the output limit is applied to the prefix by hand.
    if (prefix.size() > options.max_decoding_length) prefix.resize(options.max_decoding_length);
    return prefix;
  }
  auto memory = transformer_->encode(ids);
  if (!memory) return fail(memory.error());
  // Filled by position, so the order must follow the members of SearchSettings: the maximum length
  // stands before the minimum.
  const SearchSettings settings{options.beam_size, options.max_decoding_length, options.min_decoding_length, end_id_};
  return search(*transformer_, *memory, start_id_, prefix, settings);
}

Result<std::vector<std::string>> TranslationModel::translate(std::span<const std::string> source,
                                                             std::span<const std::string> target_prefix,
                                                             const DecodingOptions& options) const {
  auto ids = translate_ids(source, target_prefix, options);
  if (!ids) return fail(ids.error());
  std::vector<std::string> tokens;
  tokens.reserve(ids->size());
  for (std::size_t id : *ids) {
    // Checked before the lookup, so that a bad id becomes an error result instead of an index into
    // the vocabulary.
    if (id >= vocabulary_->size())
      return fail(fmt::format("the model produced token id {}, outside the vocabulary of {} tokens", id, vocabulary_->size()));
    tokens.push_back(vocabulary_->token(id));
  }
  return tokens;
}

}  // namespace kivo::nllb
