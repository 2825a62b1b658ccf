// The model folder's two text files beside model.bin: config.json (special tokens, whether the
// source gets a start or end token added, the layer-norm epsilon) and the shared vocabulary
// (shared_vocabulary.json, a JSON array of token strings whose position is the id, else
// shared_vocabulary.txt with one token a line). Read once at load; read-only after.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace kivo::nllb {

struct ModelConfig {
  bool add_source_bos = false;
  bool add_source_eos = false;
  std::string bos_token = "<s>";
  std::string eos_token = "</s>";
  std::string unk_token = "<unk>";
  std::string decoder_start_token = "<s>";
  float layer_norm_epsilon = 1e-5F;  // null in the file means this default
};

// Keys that are absent keep the defaults above; unknown keys are ignored; a key of the wrong
// type is an error naming it.
Result<ModelConfig> read_model_config(const std::filesystem::path& folder);

class Vocabulary {
 public:
  // The tokens in id order. The first occurrence of a repeated string owns it; a missing
  // unknown token is added at the end.
  Vocabulary(std::vector<std::string> tokens, std::string_view unk_token);

  std::size_t size() const { return tokens_.size(); }
  const std::string& token(std::size_t id) const { return tokens_[id]; }
  // The id of the string, or the unknown token's id.
  std::size_t id(std::string_view token) const;
  bool contains(std::string_view token) const;
  std::size_t unk_id() const { return unk_id_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
  std::size_t unk_id_ = 0;
};

Result<Vocabulary> read_vocabulary(const std::filesystem::path& folder, std::string_view unk_token);

}  // namespace kivo::nllb
