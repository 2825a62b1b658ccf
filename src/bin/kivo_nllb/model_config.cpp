/*
 * Loads the text settings beside a model: config.json into a ModelConfig and the shared vocabulary
 * into a Vocabulary. Both readers go through read_text(), and the JSON ones also through
 * read_json(), so a failure comes back as an error text naming the file. The two are linked by the
 * unknown token: the vocabulary reader takes it as an argument, and ModelConfig holds one, so the
 * config is naturally read first.
 */
#include "bin/kivo_nllb/model_config.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/json_parse.hpp"
#include "platform/files.hpp"

namespace kivo::nllb {

namespace {

namespace fs = std::filesystem;

Result<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", path.string(), bytes.error().text()));
  return std::move(*bytes);
}

Result<json::Value> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(fmt::format("{} is not valid JSON: {}", path.filename().string(), value.error().text()));
  return std::move(*value);
}

// An absent key and an explicit null both leave `out` untouched, which is how the defaults set in
// ModelConfig survive. A failure leaves it untouched too.
Status take_bool(const json::Object& config, std::string_view key, bool& out) {
  const json::Value* value = config.find(key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->as_bool()) return fail(fmt::format("config.json: {} is not true or false", key));
  out = *value->as_bool();
  return {};
}

Status take_string(const json::Object& config, std::string_view key, std::string& out) {
  const json::Value* value = config.find(key);
  if (value == nullptr || value->is_null()) return {};
  // An empty string is refused like a wrong type, so a token that was read from the file has at
  // least one character.
  if (!value->is_string() || value->as_string()->empty()) return fail(fmt::format("config.json: {} is not a token", key));
  out = *value->as_string();
  return {};
}

}  // namespace

Result<ModelConfig> read_model_config(const fs::path& folder) {
  auto value = read_json(folder / "config.json");
  if (!value) return fail(value.error());
  const json::Object* config = value->as_object();
  if (config == nullptr) return fail("config.json is not a JSON object");
  ModelConfig out;
  if (auto ok = take_bool(*config, "add_source_bos", out.add_source_bos); !ok) return fail(ok.error());
  if (auto ok = take_bool(*config, "add_source_eos", out.add_source_eos); !ok) return fail(ok.error());
  if (auto ok = take_string(*config, "bos_token", out.bos_token); !ok) return fail(ok.error());
  if (auto ok = take_string(*config, "eos_token", out.eos_token); !ok) return fail(ok.error());
  if (auto ok = take_string(*config, "unk_token", out.unk_token); !ok) return fail(ok.error());
  if (auto ok = take_string(*config, "decoder_start_token", out.decoder_start_token); !ok) return fail(ok.error());
  if (const json::Value* eps = config->find("layer_norm_epsilon"); eps != nullptr && !eps->is_null()) {
    const auto number = eps->as_f64();
    // Written as !(x > 0) rather than x <= 0 so that a NaN is refused as well; what passes lies
    // strictly between 0 and 1.
    if (!number || !(*number > 0) || *number >= 1) return fail("config.json: layer_norm_epsilon is not a small positive number");
    out.layer_norm_epsilon = static_cast<float>(*number);
  }
  return out;
}

// emplace() does not overwrite, so the lowest id wins for a repeated string, while tokens_ keeps
// each position. With tokens a, b, a and no unknown token among them, id("a") is 0, token(2) is
// still "a", the unknown token gets id 3 and size() becomes 4.
Vocabulary::Vocabulary(std::vector<std::string> tokens, std::string_view unk_token) : tokens_(std::move(tokens)) {
  ids_.reserve(tokens_.size() + 1);
  for (std::size_t i = 0; i < tokens_.size(); ++i) ids_.emplace(tokens_[i], i);
  if (auto it = ids_.find(unk_token); it != ids_.end()) {
    unk_id_ = it->second;
  } else {
    // Taken before the append, so that it equals the position the new token is about to get.
    unk_id_ = tokens_.size();
    tokens_.emplace_back(unk_token);
    ids_.emplace(tokens_.back(), unk_id_);
  }
}

std::size_t Vocabulary::id(std::string_view token) const {
  auto it = ids_.find(token);
  return it == ids_.end() ? unk_id_ : it->second;
}

bool Vocabulary::contains(std::string_view token) const { return ids_.find(token) != ids_.end(); }

Result<Vocabulary> read_vocabulary(const fs::path& folder, std::string_view unk_token) {
  std::vector<std::string> tokens;
  const fs::path json_path = folder / "shared_vocabulary.json";
  const fs::path text_path = folder / "shared_vocabulary.txt";
  // The JSON file wins when both exist; if it is malformed the load fails instead of falling back
  // to the text file.
  if (platform::path_exists(json_path)) {
    auto value = read_json(json_path);
    if (!value) return fail(value.error());
    json::Array* entries = value->as_array();
    if (entries == nullptr) return fail("shared_vocabulary.json is not a JSON array");
    tokens.reserve(entries->size());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      // A mutable pointer, so that each string is moved out of the parsed document, which is
      // discarded afterwards.
      std::string* token = (*entries)[i].as_string();
      if (token == nullptr) return fail(fmt::format("shared_vocabulary.json: entry {} is not a string", i));
      tokens.push_back(std::move(*token));
    }
  } else if (platform::path_exists(text_path)) {
    auto text = read_text(text_path);
    if (!text) return fail(text.error());
    std::string_view rest = *text;
    // A final newline adds no token, but a blank line in between becomes an empty one and so keeps
    // later ids in step: "a\n\nb\n" gives a, an empty token and b, with ids 0, 1 and 2.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      tokens.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // A file written on Windows: every line ends in CR, and only then is the CR not part of the token.
    bool all_cr = !tokens.empty();
    for (const std::string& t : tokens) all_cr = all_cr && !t.empty() && t.back() == '\r';
    if (all_cr) {
      for (std::string& t : tokens) t.pop_back();
    }
  } else {
    return fail(fmt::format("no shared_vocabulary.json or shared_vocabulary.txt in {}", folder.string()));
  }
  return Vocabulary(std::move(tokens), unk_token);
}

}  // namespace kivo::nllb
