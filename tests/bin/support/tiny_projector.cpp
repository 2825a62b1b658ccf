/*
 * Builds a one-block image encoder with its projector in memory and writes it as a GGUF file. The
 * metadata states the sizes and the tensors must agree with them, so both are taken from the same
 * constants. Tensors are allocated and filled in a ggml context, registered by name in a gguf
 * context, and written out together at the end. Both contexts have to live until that write.
 */
#include "bin/support/tiny_projector.hpp"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kivo::testing {
namespace {

constexpr std::uint32_t kImageSize = 28;
constexpr std::uint32_t kPatchSize = 14;
// (28 / 14) x (28 / 14) = 4 patches, each with its own row in the position table.
constexpr std::int64_t kPatches = (kImageSize / kPatchSize) * (kImageSize / kPatchSize);
constexpr std::int64_t kWidth = 16;        // the encoder's own width
constexpr std::int64_t kFeedForward = 32;  // unlike the width, so no tensor reads as swapped
constexpr std::int64_t kModelWidth = 64;   // the tiny model's embedding width

struct GgmlContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
struct GgufContextFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};

// The name is set before the tensor is registered, because GGUF identifies tensors by it.
ggml_tensor* zeros(ggml_context* ctx, const std::string& name, std::vector<std::int64_t> shape) {
  ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(shape.size()), shape.data());
  ggml_set_name(t, name.c_str());
  std::memset(t->data, 0, ggml_nbytes(t));
  return t;
}

ggml_tensor* ones(ggml_context* ctx, const std::string& name, std::int64_t n) {
  ggml_tensor* t = zeros(ctx, name, {n});
  auto* data = static_cast<float*>(t->data);
  for (std::int64_t i = 0; i < n; ++i) data[i] = 1.0f;
  return t;
}

}  // namespace

Status write_tiny_projector(const std::filesystem::path& file) {
  ggml_init_params params{};
  // One pool holds every tensor; the largest, the patch embedding, takes 14 x 14 x 3 x 16 floats,
  // or 37,632 bytes. no_alloc stays false because zeros() and ones() write through t->data.
  params.mem_size = 4u * 1024 * 1024;
  params.mem_buffer = nullptr;
  params.no_alloc = false;
  std::unique_ptr<ggml_context, GgmlContextFree> ctx(ggml_init(params));
  if (!ctx) return fail("tiny projector: no memory for the tensors");
  // Registering a tensor keeps a pointer to its data, not a copy. Declared after `ctx`, this
  // context is also freed before it.
  std::unique_ptr<gguf_context, GgufContextFree> gguf(gguf_init_empty());
  gguf_context* g = gguf.get();

  gguf_set_val_str(g, "general.architecture", "clip");
  gguf_set_val_str(g, "general.name", "kivo tiny projector");
  gguf_set_val_u32(g, "general.file_type", 0);
  gguf_set_val_bool(g, "clip.has_vision_encoder", true);
  gguf_set_val_str(g, "clip.projector_type", "mlp");
  gguf_set_val_bool(g, "clip.use_gelu", true);
  gguf_set_val_u32(g, "clip.vision.image_size", kImageSize);
  gguf_set_val_u32(g, "clip.vision.patch_size", kPatchSize);
  gguf_set_val_u32(g, "clip.vision.embedding_length", kWidth);
  gguf_set_val_u32(g, "clip.vision.feed_forward_length", kFeedForward);
  gguf_set_val_u32(g, "clip.vision.block_count", 1);
  gguf_set_val_u32(g, "clip.vision.attention.head_count", 1);
  gguf_set_val_u32(g, "clip.vision.projection_dim", kModelWidth);
  gguf_set_val_f32(g, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  // With mean and deviation at 0.5, channel values from 0 to 1 map to -1 to 1.
  const float mean[3] = {0.5f, 0.5f, 0.5f};
  const float std_dev[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(g, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
  gguf_set_arr_data(g, "clip.vision.image_std", GGUF_TYPE_FLOAT32, std_dev, 3);

  ggml_context* c = ctx.get();
  gguf_add_tensor(g, zeros(c, "v.patch_embd.weight", {kPatchSize, kPatchSize, 3, kWidth}));
  gguf_add_tensor(g, zeros(c, "v.position_embd.weight", {kWidth, kPatches}));
  const std::string blk = "v.blk.0.";
  // Norm scales are one and their biases zero, so normalised values pass through unscaled.
  gguf_add_tensor(g, ones(c, blk + "ln1.weight", kWidth));
  gguf_add_tensor(g, zeros(c, blk + "ln1.bias", {kWidth}));
  for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
    gguf_add_tensor(g, zeros(c, blk + part + ".weight", {kWidth, kWidth}));
    gguf_add_tensor(g, zeros(c, blk + part + ".bias", {kWidth}));
  }
  gguf_add_tensor(g, ones(c, blk + "ln2.weight", kWidth));
  gguf_add_tensor(g, zeros(c, blk + "ln2.bias", {kWidth}));
  // ggml lists the input size first: {16, 32} takes 16 values to 32, and the bias has the output's
  // length.
  gguf_add_tensor(g, zeros(c, blk + "ffn_up.weight", {kWidth, kFeedForward}));
  gguf_add_tensor(g, zeros(c, blk + "ffn_up.bias", {kFeedForward}));
  gguf_add_tensor(g, zeros(c, blk + "ffn_down.weight", {kFeedForward, kWidth}));
  gguf_add_tensor(g, zeros(c, blk + "ffn_down.bias", {kWidth}));
  gguf_add_tensor(g, zeros(c, "mm.0.weight", {kWidth, kModelWidth}));
  gguf_add_tensor(g, zeros(c, "mm.0.bias", {kModelWidth}));
  // The last layer has zero weight and zero bias, so each embedding comes out as zeros whatever
  // the image or the layers before it give.
  gguf_add_tensor(g, zeros(c, "mm.2.weight", {kModelWidth, kModelWidth}));
  gguf_add_tensor(g, zeros(c, "mm.2.bias", {kModelWidth}));

  // The false asks for the tensor data as well as the metadata.
  if (!gguf_write_to_file(g, file.c_str(), false)) return fail("tiny projector: could not write " + file.string());
  return {};
}

}  // namespace kivo::testing
