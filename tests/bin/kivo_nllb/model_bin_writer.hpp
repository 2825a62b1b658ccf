// Writes model.bin bytes for the tests: any list of variables and aliases, each field as given,
// so that a test can make exactly one thing wrong; and a small complete model (width 4, two
// heads, feed-forward width 8, one encoder and one decoder layer) with its config.json and
// shared_vocabulary.json, for the checks that need a model that loads.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace kivo::nllb::testing {

// Builds a model in memory as a list of named variables plus aliases, lets a test alter it, and
// turns it into the bytes of a model file. The helpers for floats, patterns and scalars produce
// variables, `small_model` assembles them into a `ModelBin`, and `write_model_folder` stores its
// bytes beside a configuration and a vocabulary. Nothing checks that shape, type code, data and
// vocabulary agree, so a test can make them disagree on purpose. Changes must be made before
// `bytes` is called, as it takes a snapshot.
struct Var {
  std::string name;
  std::vector<std::uint32_t> shape;
  std::uint8_t dtype = 0;  // 0 float32, 1 int8, 2 int16, 3 int32, 4 float16, 5 bfloat16
  std::string data;
  std::optional<std::uint32_t> byte_count;  // written in place of data.size() when set
};

// The number of values isn't compared with the shape; a mismatch goes into the file as it is.
inline Var floats(std::string name, std::vector<std::uint32_t> shape, const std::vector<float>& values) {
  std::string data(values.size() * sizeof(float), '\0');
  std::memcpy(data.data(), values.data(), data.size());
  return Var{std::move(name), std::move(shape), 0, std::move(data), std::nullopt};
}

// Values that differ from element to element and stay small.
inline Var pattern(std::string name, std::vector<std::uint32_t> shape, float seed) {
  // Starting from 1 gives an empty shape one value, as a scalar needs; {8, 4} gives 32.
  std::size_t n = 1;
  for (std::uint32_t d : shape) n *= d;
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = 0.5F * std::sin(seed + 0.7F * static_cast<float>(i));
  return floats(std::move(name), std::move(shape), values);
}

// The caller must pass the type code that fits `T`. The empty shape is written as zero dimensions.
template <typename T>
Var scalar(std::string name, std::uint8_t dtype, T value) {
  std::string data(sizeof(T), '\0');
  std::memcpy(data.data(), &value, sizeof(T));
  return Var{std::move(name), {}, dtype, std::move(data), std::nullopt};
}
inline Var int8_scalar(std::string name, std::int8_t v) { return scalar(std::move(name), 1, v); }
inline Var int16_scalar(std::string name, std::int16_t v) { return scalar(std::move(name), 2, v); }
inline Var float_scalar(std::string name, float v) { return scalar(std::move(name), 0, v); }

struct ModelBin {
  std::uint32_t version = 6;
  std::string type = "TransformerSpec";
  std::uint32_t revision = 7;
  std::vector<Var> variables;
  std::vector<std::pair<std::string, std::string>> aliases;

  // Returns null for an unknown name. The pointer goes into the vector, so `set`, `remove` or any
  // other change to the list can leave it dangling.
  Var* find(const std::string& name) {
    for (Var& v : variables) {
      if (v.name == name) return &v;
    }
    return nullptr;
  }
  // Removes variables only; an alias with the same name or target stays.
  void remove(const std::string& name) { std::erase_if(variables, [&](const Var& v) { return v.name == name; }); }
  // The replacement goes to the end of the list, so the order in the file changes too. The name
  // has to be used before `var` is moved from.
  void set(Var var) {
    remove(var.name);
    variables.push_back(std::move(var));
  }

  // Counts come from the lists themselves, so they match what follows. As an example, an int8
  // scalar named x takes 11 bytes: 4 for the name with its length, 1 for the dimension count, 1
  // for the type, 4 for the byte count and 1 of data.
  std::string bytes() const {
    std::string out;
    // Copies the number in the byte order of the machine running the test.
    auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto text = [&](const std::string& s) {
      // The length includes the closing zero byte, so a one-letter name is stored with length 2.
      // Names must stay below 65535 characters to fit 16 bits.
      const auto n = static_cast<std::uint16_t>(s.size() + 1);
      out.append(reinterpret_cast<const char*>(&n), 2);
      out += s;
      out += '\0';
    };
    u32(version);
    text(type);
    u32(revision);
    u32(static_cast<std::uint32_t>(variables.size()));
    for (const Var& v : variables) {
      text(v.name);
      out += static_cast<char>(v.shape.size());
      for (std::uint32_t d : v.shape) u32(d);
      out += static_cast<char>(v.dtype);
      // Only the announced size is replaced by `byte_count`; the data after it is still written in
      // full, so a wrong count also shifts what a reader finds next.
      u32(v.byte_count.value_or(static_cast<std::uint32_t>(v.data.size())));
      out += v.data;
    }
    u32(static_cast<std::uint32_t>(aliases.size()));
    for (const auto& [alias, target] : aliases) {
      text(alias);
      text(target);
    }
    return out;
  }
};

inline constexpr std::uint32_t kSmallWidth = 4;
inline constexpr std::uint32_t kSmallFfn = 8;

// The vocabulary of small_model(): the four specials, two language codes and letters.
inline std::vector<std::string> small_vocabulary() {
  return {"<s>", "<pad>", "</s>", "<unk>", "spa_Latn", "fra_Latn", "▁a", "▁b"};
}

// `vocab` sets the rows of the shared token table and `positions` those of the shared position
// table. Changing `vocab` doesn't change `small_vocabulary`, which keeps 8 tokens.
inline ModelBin small_model(std::uint32_t vocab = 8, std::uint32_t positions = 16) {
  const std::uint32_t d = kSmallWidth;
  const std::uint32_t f = kSmallFfn;
  ModelBin m;
  float seed = 0.1F;
  auto add = [&](const std::string& name, std::vector<std::uint32_t> shape) {
    m.variables.push_back(pattern(name, std::move(shape), seed));
    // Moving the seed on gives each added tensor different values, so mixing up two of them can
    // show in the results.
    seed += 1.0F;
  };
  auto norm = [&](const std::string& p) {
    // A scale of one keeps the normalised values as they are, while the patterned beta still
    // shifts them.
    m.variables.push_back(floats(p + "/gamma", {d}, std::vector<float>(d, 1.0F)));
    add(p + "/beta", {d});
  };
  // Weights are stored with one row per output, hence {out, in}.
  auto linear = [&](const std::string& p, std::uint32_t out, std::uint32_t in) {
    add(p + "/weight", {out, in});
    add(p + "/bias", {out});
  };
  add("decoder/embeddings/weight", {vocab, d});
  add("decoder/position_encodings/encodings", {positions, d});
  for (const std::string side : {"encoder", "decoder"}) {
    m.variables.push_back(int16_scalar(side + "/num_heads", 2));
    m.variables.push_back(int8_scalar(side + "/pre_norm", 1));
    m.variables.push_back(int8_scalar(side + "/activation", 0));
    m.variables.push_back(float_scalar(side + "/scale_embeddings", 2.0F));
    norm(side + "/layer_norm");
    const std::string p = side + "/layer_0";
    norm(p + "/self_attention/layer_norm");
    // Queries, keys and values come from one projection, so width 4 gives 12 outputs.
    linear(p + "/self_attention/linear_0", 3 * d, d);
    linear(p + "/self_attention/linear_1", d, d);
    // Only the decoder attends to the encoder's output. There the queries have their own
    // projection, and keys and values share the one with 8 outputs.
    if (side == "decoder") {
      norm(p + "/attention/layer_norm");
      linear(p + "/attention/linear_0", d, d);
      linear(p + "/attention/linear_1", 2 * d, d);
      linear(p + "/attention/linear_2", d, d);
    }
    norm(p + "/ffn/layer_norm");
    linear(p + "/ffn/linear_0", f, d);
    linear(p + "/ffn/linear_1", d, f);
  }
  // One token table serves as decoder input, encoder input and output projection, and one position
  // table serves both sides. A test that needs a separate tensor under an alias name must erase
  // the alias as well as set the variable.
  m.aliases = {{"decoder/projection/weight", "decoder/embeddings/weight"},
               {"encoder/embeddings_0/weight", "decoder/embeddings/weight"},
               {"encoder/position_encodings/encodings", "decoder/position_encodings/encodings"}};
  return m;
}

inline constexpr const char* kSmallConfig =
    R"({"add_source_bos": false, "add_source_eos": false, "bos_token": "<s>", "decoder_start_token": "</s>",)"
    R"( "eos_token": "</s>", "layer_norm_epsilon": null, "unk_token": "<unk>"})";

// Tokens are quoted but not escaped, so they mustn't contain quotes, backslashes or control
// characters. An empty list gives [].
inline std::string json_array(const std::vector<std::string>& tokens) {
  std::string out = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) out += (i ? ", \"" : "\"") + tokens[i] + "\"";
  return out + "]";
}

// A model folder at `folder` with `model`, `vocabulary` and `config`.
inline void write_model_folder(const std::filesystem::path& folder, const ModelBin& model,
                               const std::vector<std::string>& vocabulary = small_vocabulary(),
                               const std::string& config = kSmallConfig) {
  // The vocabulary may be longer or shorter than the model's tables; the limit tests depend on
  // that.
  kivo::testing::put(folder / "model.bin", model.bytes());
  kivo::testing::put(folder / "config.json", config);
  kivo::testing::put(folder / "shared_vocabulary.json", json_array(vocabulary));
}

}  // namespace kivo::nllb::testing
