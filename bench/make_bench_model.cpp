// The model of the language-model speed benchmark (bench/inference_bench.sh): a llama-shaped
// network of about 1.1 B parameters with random weights, quantized to Q4_K_M, so the service
// and llama-bench can be timed on the same file without shipping or fetching real weights.
// Random weights give the speed of a real model of the same shape; the answers are noise.
//
//   kivo_bench_make_model model <out.gguf> [small]
//                                               write the F16 file beside <out.gguf> (a name
//                                               without "medgemma", so the service never takes
//                                               it), quantize it into <out.gguf>, delete it;
//                                               "small" for the 45 M network
//   kivo_bench_make_model prompt <model> <N>    print a prompt whose turn prompt (empty system
//                                               text) tokenizes to exactly N tokens
//   kivo_bench_make_model count <model>         print the token count of the turn prompt made
//                                               from the prompt on standard input
//
// The vocabulary keeps greedy generation running to its token limit under the service's stop
// rules. Every ordinary piece is one to three ASCII punctuation symbols (or the space piece):
// they hold no letter or digit, so they never form words for the repetition rule and never
// spell a turn or end marker. The control tokens (<unk>, <bos>, <eos>, <start_of_turn>,
// <end_of_turn>) and the 256 byte tokens, which the tokenizer needs for the letters and the
// line breaks of the turn prompt, get all-zero rows in the output matrix: their logit is
// exactly 0 while the maximum over thirty thousand random logits is far above it, so greedy
// decoding never draws the end of sequence or a letter. Letters fall back to byte tokens, one
// each: the service's warm-up prompt comes to 3,549 tokens here, which with its 512-token
// answer budget still fits the 4096-token context of the low tier.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

namespace {

namespace fs = std::filesystem;

// The shape of the network. The common 1.1 B llama models: 22 layers, grouped-query
// attention. The small one (about 45 M parameters, most of them the vocabulary's two
// matrices) is for a backend too slow for the large one in a benchmark's time, such as a
// software Vulkan device.
struct Shape {
  std::int64_t embd;
  std::int64_t layers;
  std::int64_t ffn;
  std::uint32_t heads;
  std::uint32_t kv_heads;
  std::int64_t head_dim() const { return embd / heads; }
  std::int64_t kv_width() const { return head_dim() * kv_heads; }
};
constexpr Shape kLargeShape{2048, 22, 5632, 32, 4};
constexpr Shape kSmallShape{512, 4, 1536, 8, 4};
constexpr std::int64_t kVocab = 32000;
// Room for both of the service's context sizes (4096 and 8192).
constexpr std::uint32_t kTrainContext = 8192;

constexpr std::string_view kPunctuation = "!#$%&'()*+,-./:;<=>?@[]^_`{|}~\"\\";
// Prompt symbols: the punctuation without the two that need escaping in a JSON string.
constexpr std::string_view kPromptSymbols = "!#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// How the service turns a request without a system text into the prompt it tokenizes.
std::string turn_prompt(std::string_view prompt) {
  return fmt::format("<start_of_turn>user\n{}<end_of_turn>\n<start_of_turn>model\n", prompt);
}

struct Vocabulary {
  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  std::size_t generable_from = 0;  // ids below this one never win a greedy draw
};

Vocabulary make_vocabulary() {
  Vocabulary vocab;
  const auto add = [&vocab](std::string piece, llama_token_type type) {
    vocab.pieces.push_back(std::move(piece));
    // Higher scores merge first; longer pieces come later, so they score lower, as usual.
    vocab.scores.push_back(-static_cast<float>(vocab.pieces.size()) / 1000.0f);
    vocab.types.push_back(type);
  };
  add("<unk>", LLAMA_TOKEN_TYPE_UNKNOWN);
  add("<bos>", LLAMA_TOKEN_TYPE_CONTROL);
  add("<eos>", LLAMA_TOKEN_TYPE_CONTROL);
  add("<start_of_turn>", LLAMA_TOKEN_TYPE_CONTROL);
  add("<end_of_turn>", LLAMA_TOKEN_TYPE_CONTROL);
  for (int byte = 0; byte < 256; ++byte) add(fmt::format("<0x{:02X}>", byte), LLAMA_TOKEN_TYPE_BYTE);
  vocab.generable_from = vocab.pieces.size();
  add("\xE2\x96\x81", LLAMA_TOKEN_TYPE_NORMAL);  // the tokenizer's space
  for (char a : kPunctuation) add(std::string(1, a), LLAMA_TOKEN_TYPE_NORMAL);
  for (char a : kPunctuation) {
    for (char b : kPunctuation) add(std::string{a, b}, LLAMA_TOKEN_TYPE_NORMAL);
  }
  for (char a : kPunctuation) {
    for (char b : kPunctuation) {
      for (char c : kPunctuation) {
        if (vocab.pieces.size() == static_cast<std::size_t>(kVocab)) return vocab;
        add(std::string{a, b, c}, LLAMA_TOKEN_TYPE_NORMAL);
      }
    }
  }
  return vocab;
}

// xoshiro-style generator: fast enough to fill a gigabyte of weights in seconds.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-scale, scale).
  float uniform(float scale) {
    return (static_cast<float>(next() >> 40) * (1.0f / 8388608.0f) - 1.0f) * scale;
  }

 private:
  std::uint64_t state_;
};

struct TensorPlan {
  std::string name;
  std::int64_t cols;  // ne[0], the width of one row
  std::int64_t rows;  // ne[1]; 1 for the norm vectors
};

std::vector<TensorPlan> tensor_plan(const Shape& shape) {
  const std::int64_t embd = shape.embd;
  const std::int64_t ffn = shape.ffn;
  const std::int64_t kv_width = shape.kv_width();
  std::vector<TensorPlan> plan{{"token_embd.weight", embd, kVocab}, {"output_norm.weight", embd, 1},
                               {"output.weight", embd, kVocab}};
  for (std::int64_t layer = 0; layer < shape.layers; ++layer) {
    const auto name = [layer](std::string_view what) { return fmt::format("blk.{}.{}.weight", layer, what); };
    plan.push_back({name("attn_norm"), embd, 1});
    plan.push_back({name("attn_q"), embd, embd});
    plan.push_back({name("attn_k"), embd, kv_width});
    plan.push_back({name("attn_v"), embd, kv_width});
    plan.push_back({name("attn_output"), embd, embd});
    plan.push_back({name("ffn_norm"), embd, 1});
    plan.push_back({name("ffn_gate"), embd, ffn});
    plan.push_back({name("ffn_down"), ffn, embd});
    plan.push_back({name("ffn_up"), embd, ffn});
  }
  return plan;
}

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void set_metadata(gguf_context* gguf, const Shape& shape, const Vocabulary& vocab) {
  gguf_set_val_str(gguf, "general.architecture", "llama");
  gguf_set_val_str(gguf, "general.name", "kivo bench random weights");
  gguf_set_val_u32(gguf, "general.file_type", LLAMA_FTYPE_MOSTLY_F16);
  gguf_set_val_u32(gguf, "llama.vocab_size", static_cast<std::uint32_t>(kVocab));
  gguf_set_val_u32(gguf, "llama.context_length", kTrainContext);
  gguf_set_val_u32(gguf, "llama.embedding_length", static_cast<std::uint32_t>(shape.embd));
  gguf_set_val_u32(gguf, "llama.block_count", static_cast<std::uint32_t>(shape.layers));
  gguf_set_val_u32(gguf, "llama.feed_forward_length", static_cast<std::uint32_t>(shape.ffn));
  gguf_set_val_u32(gguf, "llama.attention.head_count", shape.heads);
  gguf_set_val_u32(gguf, "llama.attention.head_count_kv", shape.kv_heads);
  gguf_set_val_f32(gguf, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(gguf, "llama.rope.dimension_count", static_cast<std::uint32_t>(shape.head_dim()));
  gguf_set_val_f32(gguf, "llama.rope.freq_base", 10000.0f);

  std::vector<const char*> pieces;
  pieces.reserve(vocab.pieces.size());
  for (const auto& piece : vocab.pieces) pieces.push_back(piece.c_str());
  gguf_set_val_str(gguf, "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(gguf, "tokenizer.ggml.tokens", pieces.data(), pieces.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
  gguf_set_arr_data(gguf, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
  gguf_set_val_u32(gguf, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(gguf, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(gguf, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_eos_token", false);
  // The prompt is symbols only; a leading space would only add a token to count.
  gguf_set_val_bool(gguf, "tokenizer.ggml.add_space_prefix", false);
}

// One tensor's data, F16 for matrices (F32 ones for the norm vectors).
void fill_tensor(const TensorPlan& plan, std::size_t generable_from, Random& random, std::vector<float>& row,
                 std::vector<ggml_fp16_t>& half, std::vector<std::uint8_t>& out) {
  if (plan.rows == 1) {
    const std::vector<float> ones(static_cast<std::size_t>(plan.cols), 1.0f);
    out.resize(ones.size() * sizeof(float));
    std::memcpy(out.data(), ones.data(), out.size());
    return;
  }
  const auto cols = static_cast<std::size_t>(plan.cols);
  row.resize(cols);
  half.resize(cols);
  out.resize(cols * static_cast<std::size_t>(plan.rows) * sizeof(ggml_fp16_t));
  // Scaled so activations keep a unit-ish size through the residual stream.
  const float scale = 0.05f;
  const bool output = plan.name == "output.weight";
  for (std::int64_t r = 0; r < plan.rows; ++r) {
    const bool zero = output && static_cast<std::size_t>(r) < generable_from;
    for (auto& value : row) value = zero ? 0.0f : random.uniform(scale);
    ggml_fp32_to_fp16_row(row.data(), half.data(), static_cast<std::int64_t>(cols));
    std::memcpy(out.data() + static_cast<std::size_t>(r) * cols * sizeof(ggml_fp16_t), half.data(),
                cols * sizeof(ggml_fp16_t));
  }
}

bool write_f16_model(const fs::path& path, const Shape& shape) {
  const Vocabulary vocab = make_vocabulary();
  if (vocab.pieces.size() != static_cast<std::size_t>(kVocab)) {
    fmt::print(stderr, "vocabulary has {} pieces, not {}\n", vocab.pieces.size(), kVocab);
    return false;
  }
  const std::vector<TensorPlan> plan = tensor_plan(shape);
  const ggml_init_params params{.mem_size = ggml_tensor_overhead() * (plan.size() + 1), .mem_buffer = nullptr,
                                .no_alloc = true};
  std::unique_ptr<ggml_context, GgmlDeleter> meta(ggml_init(params));
  std::unique_ptr<gguf_context, GgufDeleter> gguf(gguf_init_empty());
  if (!meta || !gguf) {
    fmt::print(stderr, "cannot set up the GGUF writer\n");
    return false;
  }
  set_metadata(gguf.get(), shape, vocab);
  for (const auto& t : plan) {
    ggml_tensor* tensor = t.rows == 1 ? ggml_new_tensor_1d(meta.get(), GGML_TYPE_F32, t.cols)
                                      : ggml_new_tensor_2d(meta.get(), GGML_TYPE_F16, t.cols, t.rows);
    ggml_set_name(tensor, t.name.c_str());
    gguf_add_tensor(gguf.get(), tensor);
  }
  if (!gguf_write_to_file(gguf.get(), path.c_str(), /*only_meta=*/true)) {
    fmt::print(stderr, "cannot write {}\n", path.string());
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "ab"));
  if (!file) {
    fmt::print(stderr, "cannot append to {}: {}\n", path.string(), std::strerror(errno));
    return false;
  }
  const std::size_t alignment = gguf_get_alignment(gguf.get());
  Random random(20240611);
  std::vector<float> row;
  std::vector<ggml_fp16_t> half;
  std::vector<std::uint8_t> data;
  const std::vector<std::uint8_t> padding(alignment, 0);
  for (const auto& t : plan) {
    fill_tensor(t, vocab.generable_from, random, row, half, data);
    const std::size_t pad = (alignment - data.size() % alignment) % alignment;
    if (std::fwrite(data.data(), 1, data.size(), file.get()) != data.size() ||
        std::fwrite(padding.data(), 1, pad, file.get()) != pad) {
      fmt::print(stderr, "cannot write {}: {}\n", path.string(), std::strerror(errno));
      return false;
    }
  }
  if (std::fflush(file.get()) != 0) {
    fmt::print(stderr, "cannot write {}: {}\n", path.string(), std::strerror(errno));
    return false;
  }
  return true;
}

// The library's progress lines would drown the benchmark's own; its warnings stay.
void quiet_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

int make_model(const fs::path& out, const Shape& shape) {
  const fs::path f16 = out.parent_path() / "bench-random-f16.gguf";
  fmt::print(stderr, "writing {}\n", f16.string());
  if (!write_f16_model(f16, shape)) {
    std::error_code ec;
    fs::remove(f16, ec);
    return 1;
  }
  llama_model_quantize_params params = llama_model_quantize_default_params();
  params.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
  params.nthread = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  fmt::print(stderr, "quantizing to Q4_K_M: {}\n", out.string());
  const std::uint32_t failed = llama_model_quantize(f16.c_str(), out.c_str(), &params);
  std::error_code ec;
  fs::remove(f16, ec);
  if (failed != 0) {
    fmt::print(stderr, "llama_model_quantize failed ({})\n", failed);
    return 1;
  }
  return 0;
}

struct ModelDeleter {
  void operator()(llama_model* model) const { llama_model_free(model); }
};

std::unique_ptr<llama_model, ModelDeleter> load_vocabulary(const fs::path& path) {
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  std::unique_ptr<llama_model, ModelDeleter> model(llama_model_load_from_file(path.c_str(), params));
  if (!model) fmt::print(stderr, "cannot load the vocabulary of {}\n", path.string());
  return model;
}

// As the service tokenizes: the beginning-of-sequence token added, turn markers parsed.
int count_tokens(const llama_vocab* vocab, const std::string& text) {
  const int needed = -llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), nullptr, 0,
                                     /*add_special=*/true, /*parse_special=*/true);
  return needed;
}

int print_prompt(const fs::path& path, int wanted) {
  const auto model = load_vocabulary(path);
  if (!model) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  Random random(7);
  std::string prompt;
  // Symbols drawn at random, so the merges vary as in text; one more symbol adds at most one
  // token, and where it would overshoot another symbol is tried in its place.
  while (count_tokens(vocab, turn_prompt(prompt)) < wanted) {
    prompt.push_back(kPromptSymbols[random.next() % kPromptSymbols.size()]);
    for (std::size_t tries = 0; count_tokens(vocab, turn_prompt(prompt)) > wanted; ++tries) {
      if (tries == kPromptSymbols.size()) {
        fmt::print(stderr, "no prompt of exactly {} tokens found\n", wanted);
        return 1;
      }
      prompt.back() = kPromptSymbols[tries];
    }
  }
  fmt::print("{}\n", prompt);
  return 0;
}

int print_count(const fs::path& path) {
  const auto model = load_vocabulary(path);
  if (!model) return 1;
  std::string prompt{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (!prompt.empty() && prompt.back() == '\n') prompt.pop_back();
  fmt::print("{}\n", count_tokens(llama_model_get_vocab(model.get()), turn_prompt(prompt)));
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: kivo_bench_make_model model <out.gguf> [small]\n"
             "       kivo_bench_make_model prompt <model.gguf> <tokens>\n"
             "       kivo_bench_make_model count <model.gguf>   (prompt on standard input)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  llama_log_set(quiet_log, nullptr);
  ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR);
  llama_backend_init();
  int status = 2;
  if (args[0] == "model" && args.size() == 2) {
    status = make_model(fs::path(args[1]), kLargeShape);
  } else if (args[0] == "model" && args.size() == 3 && args[2] == "small") {
    status = make_model(fs::path(args[1]), kSmallShape);
  } else if (args[0] == "prompt" && args.size() == 3) {
    const int wanted = std::atoi(std::string(args[2]).c_str());
    status = wanted > 0 ? print_prompt(fs::path(args[1]), wanted) : usage();
  } else if (args[0] == "count" && args.size() == 2) {
    status = print_count(fs::path(args[1]));
  } else {
    status = usage();
  }
  llama_backend_free();
  return status;
}
