// The translation engine over one model folder (model.bin, config.json and the shared
// vocabulary): token strings in, the best hypothesis's token strings out.
//
// Around the search (decoding.hpp): source tokens are looked up in the vocabulary (an unknown
// one becomes the unknown token), the configured start and end tokens are added, and more than
// max_input_length ids are cut to that many with the end token kept last when it was. A source
// with nothing besides start and end tokens is not run through the model: the answer is the
// prefix itself. The decoder starts from the configured decoder start token; its output ids
// become strings again, an id outside the vocabulary being an error.
//
// Read-only once opened; any number of threads may translate at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bin/kivo_nllb/model_config.hpp"
#include "bin/kivo_nllb/transformer.hpp"
#include "platform/result.hpp"

namespace kivo::nllb {

struct DecodingOptions {
  std::size_t beam_size = 2;
  std::size_t max_input_length = 1024;
  std::size_t max_decoding_length = 256;
  std::size_t min_decoding_length = 1;
};

class TranslationModel {
 public:
  // Errors are the reason alone, e.g. "missing variable decoder/layer_norm/gamma".
  static Result<TranslationModel> open(const std::filesystem::path& folder);

  // The ids the encoder is given for these source tokens.
  std::vector<std::size_t> source_ids(std::span<const std::string> source, const DecodingOptions& options) const;

  // The best hypothesis as ids, the prefix first and without the end token.
  Result<std::vector<std::size_t>> translate_ids(std::span<const std::string> source, std::span<const std::string> target_prefix,
                                                 const DecodingOptions& options) const;

  // The same as token strings.
  Result<std::vector<std::string>> translate(std::span<const std::string> source, std::span<const std::string> target_prefix,
                                             const DecodingOptions& options) const;

  const Transformer& transformer() const { return *transformer_; }
  const Vocabulary& vocabulary() const { return *vocabulary_; }
  const ModelConfig& config() const { return config_; }
  std::size_t decoder_start_id() const { return start_id_; }
  std::size_t end_id() const { return end_id_; }

 private:
  TranslationModel() = default;

  ModelConfig config_;
  std::unique_ptr<Vocabulary> vocabulary_;
  std::unique_ptr<Transformer> transformer_;
  std::size_t bos_id_ = 0;
  std::size_t end_id_ = 0;
  std::size_t start_id_ = 0;
};

}  // namespace kivo::nllb
