#include "bin/support/tiny_gguf.hpp"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

namespace kivo::testing {
namespace {

constexpr std::int64_t kWidth = 64;
constexpr std::int64_t kLayers = 2;
constexpr std::int64_t kHeads = 4;
constexpr std::int64_t kFeedForward = 64;
constexpr std::uint32_t kTrainedContext = 8192;
// The output weight of a scripted transition. The final RMS norm scales a one-hot state to 8,
// so the drawn token leads every other by 8 * 6 = 48 logits: far beyond what any sampler
// temperature the services use could overturn.
constexpr float kOutputWeight = 6.0f;

// The token types llama.cpp reads from tokenizer.ggml.token_type.
enum TokenType : std::int32_t { kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6 };

constexpr std::string_view kBlank = "\xE2\x96\x81";  // "▁", SPM's mark for a blank

struct Vocabulary {
  std::vector<std::string> pieces;
  std::vector<std::int32_t> types;
  std::map<std::string, std::int32_t, std::less<>> ids;

  void add(std::string piece, TokenType type) {
    if (ids.contains(piece)) return;
    ids.emplace(piece, static_cast<std::int32_t>(pieces.size()));
    pieces.push_back(std::move(piece));
    types.push_back(type);
  }

  // SPM merges two neighbouring symbols only when their joined text is a token, so a word
  // becomes one token only when every prefix of it (from two characters on) is one too.
  void add_word(std::string_view word) {
    std::size_t end = 0;
    for (int characters = 1; end < word.size(); ++characters) {
      const auto lead = static_cast<unsigned char>(word[end]);
      end = std::min(word.size(), end + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4));
      if (characters >= 2) add(std::string(word.substr(0, end)), kNormal);
    }
  }

  std::int32_t id(std::string_view piece) const {
    const auto found = ids.find(piece);
    return found == ids.end() ? -1 : found->second;
  }
};

std::string blank(std::string_view word) { return std::string(kBlank) + std::string(word); }

const Vocabulary& vocabulary() {
  static const Vocabulary vocab = [] {
    Vocabulary v;
    // The ids of the first three are llama.cpp's SPM defaults; they are written out anyway.
    v.add("<unk>", kUnknown);
    v.add("<bos>", kControl);
    v.add("<eos>", kControl);
    v.add("<start_of_turn>", kControl);
    v.add("<end_of_turn>", kControl);
    v.add("<unused94>", kControl);
    v.add("<unused95>", kControl);
    // Every byte, so any text tokenises: a symbol that is no token falls back to its bytes,
    // and llama.cpp gives up on a byte it cannot find.
    for (int byte = 0; byte < 256; ++byte) {
      std::array<char, 7> name{};
      std::snprintf(name.data(), name.size(), "<0x%02X>", byte);
      v.add(name.data(), kByte);
    }
    v.add("\n", kNormal);
    v.add(std::string(kBlank), kNormal);
    // The turn prompt and the warm-up prompt, one token a word: a line's first word has no
    // blank before it.
    for (const char* word : {"user", "model", "SYSTEM:", "Assess"}) v.add_word(word);
    for (const char* word : {"You", "are", "KIVO's", "offline", "field", "assistant.", "Answer", "briefly", "and",
                             "clearly.", "Assess", "the", "scene,", "immediate", "hazards,", "airway,", "breathing,",
                             "circulation,", "disability,", "exposure,", "observations,", "history,", "escalation,",
                             "reassessment.", "ok", "hello", "world"}) {
      v.add_word(blank(word));
    }
    // Pieces for scripting only, the kinds of text an answer's stop rules look at.
    v.add("ok<end_of_turn>", kNormal);
    v.add("ok<|eot_id|>", kNormal);
    v.add(blank("<end_of_turn>\n"), kNormal);
    v.add(blank("</s>"), kNormal);
    v.add(blank("</s>x"), kNormal);
    v.add("<think>", kNormal);
    v.add("</think>", kNormal);
    v.add(blank("The"), kNormal);
    v.add(blank("yes"), kNormal);
    v.add(blank("no"), kNormal);
    v.add(".", kNormal);
    return v;
  }();
  return vocab;
}

// One step of the table per token: the token it leads to.
Result<std::vector<std::int32_t>> transitions(const Vocabulary& vocab, const TinyModelScript& script) {
  const auto n = static_cast<std::int32_t>(vocab.pieces.size());
  std::vector<std::int32_t> next(static_cast<std::size_t>(n), -1);
  for (const auto& [from, to] : script.next) {
    const std::int32_t a = vocab.id(from);
    if (a < 0) return fail("tiny model: no piece \"" + from + "\" in the vocabulary");
    const std::int32_t b = vocab.id(to);
    if (b < 0) return fail("tiny model: no piece \"" + to + "\" in the vocabulary");
    if (next[static_cast<std::size_t>(a)] >= 0) return fail("tiny model: piece \"" + from + "\" scripted twice");
    next[static_cast<std::size_t>(a)] = b;
  }
  const std::int32_t newline = vocab.id("\n");
  const std::int32_t ok = vocab.id(blank("ok"));
  const std::int32_t eos = vocab.id("<eos>");
  for (std::int32_t a = 0; a < n; ++a) {
    auto& to = next[static_cast<std::size_t>(a)];
    if (to < 0) to = a == newline ? ok : eos;
  }
  return next;
}

struct GgmlContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct GgufContextFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};

ggml_tensor* zeros(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1 = 0) {
  ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  std::memset(t->data, 0, ggml_nbytes(t));
  return t;
}

// Weights from a fixed sequence (a 64-bit linear congruential generator), evenly in
// [-scale, scale); all zero when `mixing` is off.
void fill_pseudo_random(ggml_tensor* t, float scale, std::uint64_t& seed) {
  auto* data = static_cast<float*>(t->data);
  for (std::int64_t i = 0; i < ggml_nelements(t); ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    data[i] = scale * (static_cast<float>(seed >> 40) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
}

ggml_tensor* weights(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1, bool mixing, float scale,
                     std::uint64_t& seed) {
  ggml_tensor* t = zeros(ctx, name, ne0, ne1);
  if (mixing) fill_pseudo_random(t, scale, seed);
  return t;
}

ggml_tensor* ones(ggml_context* ctx, const char* name, std::int64_t ne0) {
  ggml_tensor* t = zeros(ctx, name, ne0);
  auto* data = static_cast<float*>(t->data);
  for (std::int64_t i = 0; i < ne0; ++i) data[i] = 1.0f;
  return t;
}

}  // namespace

std::vector<std::string> tiny_model_pieces() { return vocabulary().pieces; }

Status write_tiny_model(const std::filesystem::path& file, const TinyModelScript& script) {
  const Vocabulary& vocab = vocabulary();
  auto next = transitions(vocab, script);
  if (!next) return fail(next.error());

  // Each distinct target token owns one dimension of the hidden state; a token's embedding
  // points at the dimension of the token it leads to, and the output row of a target reads
  // its own dimension.
  std::map<std::int32_t, std::int64_t> dimension_of;
  for (const std::int32_t to : *next) {
    if (!dimension_of.contains(to)) {
      const auto dimension = static_cast<std::int64_t>(dimension_of.size());
      if (dimension == kWidth) return fail("tiny model: more than 64 distinct next pieces");
      dimension_of.emplace(to, dimension);
    }
  }

  const auto n_vocab = static_cast<std::int64_t>(vocab.pieces.size());
  const std::int64_t floats = 2 * n_vocab * kWidth + kWidth +
                              kLayers * (4 * kWidth * kWidth + 3 * kWidth * kFeedForward + 2 * kWidth);
  const std::size_t tensors = 3 + 9 * kLayers;
  ggml_init_params params{};
  params.mem_size = static_cast<std::size_t>(floats) * sizeof(float) + tensors * (ggml_tensor_overhead() + 64) + 4096;
  params.mem_buffer = nullptr;
  params.no_alloc = false;
  std::unique_ptr<ggml_context, GgmlContextFree> ctx(ggml_init(params));
  if (!ctx) return fail("tiny model: no memory for the tensors");
  std::unique_ptr<gguf_context, GgufContextFree> gguf(gguf_init_empty());

  gguf_context* g = gguf.get();
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "kivo tiny scripted model");
  gguf_set_val_u32(g, "general.file_type", 0);  // all F32
  gguf_set_val_u32(g, "llama.context_length", kTrainedContext);
  gguf_set_val_u32(g, "llama.embedding_length", kWidth);
  gguf_set_val_u32(g, "llama.block_count", kLayers);
  gguf_set_val_u32(g, "llama.feed_forward_length", kFeedForward);
  gguf_set_val_u32(g, "llama.attention.head_count", kHeads);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", kHeads);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
  gguf_set_val_u32(g, "llama.rope.dimension_count", kWidth / kHeads);
  gguf_set_val_f32(g, "llama.rope.freq_base", 10000.0f);
  gguf_set_val_u32(g, "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));

  std::vector<const char*> texts;
  texts.reserve(vocab.pieces.size());
  for (const auto& piece : vocab.pieces) texts.push_back(piece.c_str());
  const std::vector<float> scores(vocab.pieces.size(), 0.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", static_cast<std::uint32_t>(vocab.id("<unk>")));
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", static_cast<std::uint32_t>(vocab.id("<bos>")));
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", static_cast<std::uint32_t>(vocab.id("<eos>")));
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
  // A fragment after a control token starts without a blank, so "model" follows
  // "<start_of_turn>" as itself.
  gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);

  ggml_context* c = ctx.get();
  ggml_tensor* embedding = zeros(c, "token_embd.weight", kWidth, n_vocab);
  ggml_tensor* output = zeros(c, "output.weight", kWidth, n_vocab);
  auto* embedding_rows = static_cast<float*>(embedding->data);
  auto* output_rows = static_cast<float*>(output->data);
  for (std::int64_t token = 0; token < n_vocab; ++token) {
    const std::int64_t state = dimension_of.at((*next)[static_cast<std::size_t>(token)]);
    embedding_rows[token * kWidth + state] = 1.0f;
    const auto own = dimension_of.find(static_cast<std::int32_t>(token));
    if (own != dimension_of.end()) output_rows[token * kWidth + own->second] = kOutputWeight;
  }
  std::uint64_t seed = 20261228;
  if (script.mixing) {
    fill_pseudo_random(embedding, 1.0f, seed);
    fill_pseudo_random(output, 1.0f, seed);
    auto* rows = static_cast<float*>(output->data);
    for (std::int64_t token = 0; token < n_vocab; ++token) {
      if (vocab.types[static_cast<std::size_t>(token)] == kNormal) continue;
      std::memset(rows + token * kWidth, 0, kWidth * sizeof(float));
    }
  }
  gguf_add_tensor(g, embedding);
  gguf_add_tensor(g, ones(c, "output_norm.weight", kWidth));
  gguf_add_tensor(g, output);

  for (std::int64_t layer = 0; layer < kLayers; ++layer) {
    const auto name = [layer](const char* part) { return "blk." + std::to_string(layer) + "." + part + ".weight"; };
    gguf_add_tensor(g, ones(c, name("attn_norm").c_str(), kWidth));
    const bool mix = script.mixing;
    gguf_add_tensor(g, weights(c, name("attn_q").c_str(), kWidth, kWidth, mix, 0.5f, seed));
    gguf_add_tensor(g, weights(c, name("attn_k").c_str(), kWidth, kWidth, mix, 0.5f, seed));
    gguf_add_tensor(g, weights(c, name("attn_v").c_str(), kWidth, kWidth, mix, 0.5f, seed));
    // Zero attention and feed-forward outputs leave the residual stream at the token's own
    // embedding: no position sees another, which is what makes the script exact.
    gguf_add_tensor(g, weights(c, name("attn_output").c_str(), kWidth, kWidth, mix, 0.5f, seed));
    gguf_add_tensor(g, ones(c, name("ffn_norm").c_str(), kWidth));
    gguf_add_tensor(g, zeros(c, name("ffn_gate").c_str(), kWidth, kFeedForward));
    gguf_add_tensor(g, zeros(c, name("ffn_down").c_str(), kFeedForward, kWidth));
    gguf_add_tensor(g, zeros(c, name("ffn_up").c_str(), kWidth, kFeedForward));
  }

  if (!gguf_write_to_file(g, file.c_str(), false)) return fail("tiny model: could not write " + file.string());
  return {};
}

}  // namespace kivo::testing
