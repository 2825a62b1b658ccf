/*
 * Turns a parsed model file into a TransformerWeights full of checked pointers, or into the text
 * of the first problem met. Model type, revision and refused name parts are tested first; then the
 * width is read from the decoder's embedding table, and the shapes of all later weights are
 * measured against it. Binder looks variables up by name, and the bind_ helpers combine its
 * answers into layers, norms and tables. Weights are not copied: the pointers lead into the file's
 * buffers. The file therefore moves into the result as the last step, after the final lookup.
 */
#include "bin/kivo_nllb/model_weights.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kivo::nllb {

namespace {

// Both ends are accepted: revisions 5, 6 and 7 pass, while 4 and 8 are refused. This is the
// model's own revision, separate from the binary version of the file layout.
constexpr std::uint32_t kOldestRevision = 5;
constexpr std::uint32_t kNewestRevision = 7;
// Far beyond any model of this kind; a name past it is damage, not a layer.
constexpr std::size_t kMaxLayers = 1024;

// Parts of names that belong to features the forward pass does not compute: a model that has
// them would be translated wrongly rather than refused.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUnsupported = {{
    {"layernorm_embedding", "layer norms of the embeddings"},
    {"relative_", "relative positions"},
    {"rotary_", "rotary positions"},
    {"project_in", "input projections"},
    {"project_out", "output projections"},
    {"scale_outputs", "scaled outputs"},
    {"_noact", "gated feed-forward layers"},
    {"input_layer_norm", "input layer norms"},
    {"queries_scale", "scaled queries"},
    {"weight_scale", "quantized weights"},
}};

// Flags whose only value this engine computes is 0 (off).
constexpr std::array<std::string_view, 7> kFlagsOff = {
    "alibi", "alibi_use_positive_positions", "scale_alibi", "start_from_zero_embedding",
    "multi_query_attention", "parallel_residual", "shared_layer_norm",
};

// For error texts: {3072, 1024} becomes "[3072, 1024]", and a scalar's empty shape becomes "[]".
std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Looks variables up by name and hands out typed pointers or scalar values once type and shape are
// checked. It keeps a reference to the file and owns nothing, so the file must stay in place, not
// moved from, for as long as lookups are made.
class Binder {
 public:
  explicit Binder(const ModelFile& file) : file_(file) {}

  // Turns the null of a failed find into an error that names the variable, so a pointer returned
  // as success is never null.
  Result<const Variable*> get(std::string_view name) const {
    const Variable* var = file_.find(name);
    if (var == nullptr) return fail(fmt::format("missing variable {}", name));
    return var;
  }

  Result<const float*> floats(std::string_view name, std::vector<std::size_t> shape) const {
    auto var = get(name);
    if (!var) return fail(var.error());
    return checked_floats(name, **var, shape);
  }

  // Absent is fine (nullptr); present must be right.
  Result<const float*> optional_floats(std::string_view name, std::vector<std::size_t> shape) const {
    // Three outcomes have to stay apart: a null pointer as a success means the variable is absent,
    // a non-null one means it passed the checks, and an error means it is present with the wrong
    // type or shape.
    const Variable* var = file_.find(name);
    if (var == nullptr) return static_cast<const float*>(nullptr);
    return checked_floats(name, *var, shape);
  }

  // A rank-0 integer of any stored integer type.
  Result<std::optional<std::int64_t>> integer(std::string_view name) const {
    const Variable* var = file_.find(name);
    // An empty optional is a success here, so the caller decides whether absence matters:
    // required_integer makes it an error, while the flag loop in bind_side_settings takes it as
    // off. The stored types are signed, so an int8 of -1 arrives as -1 and not as 255.
    if (var == nullptr) return std::optional<std::int64_t>();
    if (!var->shape.empty()) return fail(fmt::format("{} has shape {}; a scalar was expected", name, shape_text(var->shape)));
    switch (var->dtype) {
      case DType::int8: return std::optional<std::int64_t>(read<std::int8_t>(*var));
      case DType::int16: return std::optional<std::int64_t>(read<std::int16_t>(*var));
      case DType::int32: return std::optional<std::int64_t>(read<std::int32_t>(*var));
      default: return fail(fmt::format("{} is stored as {}; an integer was expected", name, dtype_name(var->dtype)));
    }
  }

  Result<std::int64_t> required_integer(std::string_view name) const {
    auto value = integer(name);
    if (!value) return fail(value.error());
    // The outer Result has already been checked; this tests the optional inside it, which is empty
    // when the variable is absent.
    if (!*value) return fail(fmt::format("missing variable {}", name));
    return **value;
  }

  // The embedding scale: a float32 value as it is; an int8 flag, 1 for the square root of the
  // width and 0 for none; absent, the square root of the width.
  Result<float> embedding_scale(std::string_view name, std::size_t width) const {
    const Variable* var = file_.find(name);
    // For a width of 1024 the root is 32, so an absent variable or a nonzero int8 gives 32 and an
    // int8 of 0 gives 1. A float32 is returned unchanged, even when it is 0.
    const float root = std::sqrt(static_cast<float>(width));
    if (var == nullptr) return root;
    if (!var->shape.empty()) return fail(fmt::format("{} has shape {}; a scalar was expected", name, shape_text(var->shape)));
    if (var->dtype == DType::float32) return read<float>(*var);
    if (var->dtype == DType::int8) return read<std::int8_t>(*var) != 0 ? root : 1.0F;
    return fail(fmt::format("{} is stored as {}; float32 or int8 was expected", name, dtype_name(var->dtype)));
  }

  // How many layer_N blocks a side has: one more than the highest N named.
  std::size_t layer_count(std::string_view side) const {
    const std::string prefix = fmt::format("{}/layer_", side);
    // Names sort as text, so layer_10 comes before layer_2 and the last match is not the highest;
    // hence the running maximum. With layer_0 to layer_11 present the result is 12. A gap is not
    // noticed here: the missing layer is counted, and binding it then fails with the name of its
    // first absent variable.
    std::size_t count = 0;
    for (auto it = file_.variables.lower_bound(prefix); it != file_.variables.end(); ++it) {
      std::string_view name = it->first;
      if (!name.starts_with(prefix)) break;
      name.remove_prefix(prefix.size());
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
      // The number must be followed by a slash. This passes over "encoder/layer_norm/gamma", which
      // shares the prefix but has no digits after it. Clamping the index to kMaxLayers before
      // adding 1 keeps the sum from overflowing and caps the count at 1025, just enough for the
      // caller to see that the limit was passed.
      if (ec == std::errc() && end != name.data() && end < name.data() + name.size() && *end == '/')
        count = std::max(count, std::min(index, kMaxLayers) + 1);
    }
    return count;
  }

 private:
  template <typename T>
  static T read(const Variable& var) {
    // Copying the bytes avoids reading the buffer through a pointer of another type. Callers first
    // check that the shape is empty and that the stored type matches T, so that sizeof(T) bytes
    // are there to copy.
    T value{};
    std::memcpy(&value, var.bytes(), sizeof(T));
    return value;
  }

  static Result<const float*> checked_floats(std::string_view name, const Variable& var, const std::vector<std::size_t>& shape) {
    if (var.dtype != DType::float32)
      return fail(fmt::format("{} is stored as {}; only float32 weights are read", name, dtype_name(var.dtype)));
    // Shapes must match exactly, rank included: [1, 1024] does not pass for [1024], although both
    // hold the same number of values. The type was tested before this, which is what makes the
    // cast to float below valid.
    if (var.shape != shape)
      return fail(fmt::format("{} has shape {}; {} was expected", name, shape_text(var.shape), shape_text(shape)));
    return static_cast<const float*>(var.bytes());
  }

  const ModelFile& file_;
};

// Binds `prefix`/weight and `prefix`/bias as a [out, in] layer with a bias.
Status bind_linear(const Binder& b, const std::string& prefix, std::size_t out, std::size_t in, Linear& linear) {
  // The output layer is assigned after both lookups have succeeded, so a failure leaves it as it
  // was. For out = 3072 and in = 1024, the weight must be [3072, 1024] and the bias [3072].
  auto weight = b.floats(prefix + "/weight", {out, in});
  if (!weight) return fail(weight.error());
  auto bias = b.floats(prefix + "/bias", {out});
  if (!bias) return fail(bias.error());
  linear = Linear{*weight, *bias, out, in};
  return {};
}

// Both vectors hold one value per unit of the width, and both are required. As in bind_linear, the
// output is written only when nothing has failed.
Status bind_norm(const Binder& b, const std::string& prefix, std::size_t width, LayerNorm& norm) {
  auto gamma = b.floats(prefix + "/gamma", {width});
  if (!gamma) return fail(gamma.error());
  auto beta = b.floats(prefix + "/beta", {width});
  if (!beta) return fail(beta.error());
  norm = LayerNorm{*gamma, *beta};
  return {};
}

// The shape every side shares: heads, pre-norm, ReLU, the switched-off flags.
Result<std::size_t> bind_side_settings(const Binder& b, std::string_view side, std::size_t width) {
  auto heads = b.required_integer(fmt::format("{}/num_heads", side));
  if (!heads) return fail(heads.error());
  // The test against 1 must come first: a count of 0 would make the remainder a division by zero,
  // and a negative one would turn into a huge unsigned number. A width of 1024 with 16 heads
  // passes, 64 values to a head; 12 heads leave a remainder of 4 and are refused.
  if (*heads < 1 || width % static_cast<std::size_t>(*heads) != 0)
    return fail(fmt::format("{}/num_heads is {}, which does not divide the width {}", side, *heads, width));
  auto pre_norm = b.required_integer(fmt::format("{}/pre_norm", side));
  if (!pre_norm) return fail(pre_norm.error());
  if (*pre_norm != 1) return fail(fmt::format("{}/pre_norm is {}; only pre-norm layers are computed", side, *pre_norm));
  auto activation = b.required_integer(fmt::format("{}/activation", side));
  if (!activation) return fail(activation.error());
  if (*activation != 0) return fail(fmt::format("{}/activation is {}; only ReLU (0) is computed", side, *activation));
  // An absent flag counts as off, unlike the three settings above, which must be stored. A stored
  // 0 passes as well; any other value, negative ones included, is refused.
  for (std::string_view flag : kFlagsOff) {
    const std::string name = fmt::format("{}/{}", side, flag);
    auto value = b.integer(name);
    if (!value) return fail(value.error());
    if (*value && **value != 0) return fail(fmt::format("{} is {}; this engine computes only 0", name, **value));
  }
  return static_cast<std::size_t>(*heads);
}

// The row counts are not known beforehand, so the rank, the width and a nonzero row count are
// checked by hand and the rows are read from the shape. The later call to floats is then given the
// variable's own shape, which leaves the stored type as the thing it can still refuse.
Result<Embeddings> bind_embeddings(const Binder& b, std::string_view side, const std::string& table_name, std::size_t width) {
  const Variable* table = b.get(table_name).value_or(nullptr);
  if (table == nullptr) return fail(fmt::format("missing variable {}", table_name));
  if (table->shape.size() != 2 || table->shape[1] != width || table->shape[0] == 0)
    return fail(fmt::format("{} has shape {}; [rows, {}] was expected", table_name, shape_text(table->shape), width));
  Embeddings e;
  e.rows = table->shape[0];
  auto values = b.floats(table_name, {e.rows, width});
  if (!values) return fail(values.error());
  e.table = *values;
  auto scale = b.embedding_scale(fmt::format("{}/scale_embeddings", side), width);
  if (!scale) return fail(scale.error());
  e.scale = *scale;

  const std::string positions_name = fmt::format("{}/position_encodings/encodings", side);
  const Variable* positions = b.get(positions_name).value_or(nullptr);
  if (positions == nullptr) return fail(fmt::format("missing variable {}", positions_name));
  if (positions->shape.size() != 2 || positions->shape[1] != width || positions->shape[0] == 0)
    return fail(fmt::format("{} has shape {}; [rows, {}] was expected", positions_name, shape_text(positions->shape), width));
  // The position table has its own row count, independent of the token table's. Its width must be
  // the model's, since a position row is added to a token's vector.
  e.position_rows = positions->shape[0];
  auto position_values = b.floats(positions_name, {e.position_rows, width});
  if (!position_values) return fail(position_values.error());
  e.positions = *position_values;
  return e;
}

// The feed-forward block's inner width, read from its first layer.
Result<std::size_t> ffn_width(const ModelFile& file, const std::string& prefix, std::size_t width) {
  // The inner width is not stored as a setting, so it is taken from the rows of the first weight:
  // [4096, 1024] in a model of width 1024 gives 4096.
  const std::string name = prefix + "/ffn/linear_0/weight";
  const Variable* var = file.find(name);
  if (var == nullptr) return fail(fmt::format("missing variable {}", name));
  if (var->shape.size() != 2 || var->shape[1] != width || var->shape[0] == 0)
    return fail(fmt::format("{} has shape {}; [inner, {}] was expected", name, shape_text(var->shape), width));
  return var->shape[0];
}

Status bind_ffn(const Binder& b, const ModelFile& file, const std::string& prefix, std::size_t width, LayerNorm& norm,
                Linear& in, Linear& out) {
  // The inner width has to be known first, because it fixes both layers: the first maps width to
  // inner, the second maps inner back to width. A second layer that disagrees with the first is
  // therefore caught as a wrong shape.
  auto inner = ffn_width(file, prefix, width);
  if (!inner) return fail(inner.error());
  if (auto ok = bind_norm(b, prefix + "/ffn/layer_norm", width, norm); !ok) return ok;
  if (auto ok = bind_linear(b, prefix + "/ffn/linear_0", *inner, width, in); !ok) return ok;
  return bind_linear(b, prefix + "/ffn/linear_1", width, *inner, out);
}

}  // namespace

Result<TransformerWeights> bind_transformer_weights(ModelFile file) {
  if (file.model_type != "TransformerSpec")
    return fail(fmt::format("the model is a {}; only TransformerSpec models are read", file.model_type));
  if (file.model_revision < kOldestRevision || file.model_revision > kNewestRevision)
    return fail(fmt::format("TransformerSpec revision {} is not read ({} to {} are)", file.model_revision, kOldestRevision,
                            kNewestRevision));
  // Matches the parts anywhere in a name, aliases included. Presence alone is enough to refuse,
  // whatever value is stored, in contrast to the flags in kFlagsOff, which may be present as 0.
  for (const auto& [name, var] : file.variables) {
    for (const auto& [part, feature] : kUnsupported) {
      if (name.find(part) != std::string::npos) return fail(fmt::format("{}: {} are not computed by this engine", name, feature));
    }
  }
  if (file.find("encoder/embeddings_1/weight") != nullptr) return fail("several source features are not computed by this engine");

  const Binder b(file);
  TransformerWeights w;
  const Variable* decoder_table = file.find("decoder/embeddings/weight");
  if (decoder_table == nullptr) return fail("missing variable decoder/embeddings/weight");
  // A width of 0 has to be refused here: it would pass the head count check, since 0 divides
  // evenly by any head count. An empty row count is left to bind_embeddings.
  if (decoder_table->shape.size() != 2 || decoder_table->shape[1] == 0)
    return fail(fmt::format("decoder/embeddings/weight has shape {}; [rows, width] was expected", shape_text(decoder_table->shape)));
  const std::size_t d = decoder_table->shape[1];
  w.width = d;

  auto encoder_heads = bind_side_settings(b, "encoder", d);
  if (!encoder_heads) return fail(encoder_heads.error());
  w.encoder_heads = *encoder_heads;
  auto decoder_heads = bind_side_settings(b, "decoder", d);
  if (!decoder_heads) return fail(decoder_heads.error());
  w.decoder_heads = *decoder_heads;

  auto encoder_embeddings = bind_embeddings(b, "encoder", "encoder/embeddings_0/weight", d);
  if (!encoder_embeddings) return fail(encoder_embeddings.error());
  w.encoder_embeddings = *encoder_embeddings;
  auto decoder_embeddings = bind_embeddings(b, "decoder", "decoder/embeddings/weight", d);
  if (!decoder_embeddings) return fail(decoder_embeddings.error());
  w.decoder_embeddings = *decoder_embeddings;

  const std::size_t encoder_layers = b.layer_count("encoder");
  if (encoder_layers == 0) return fail("the model has no encoder layers");
  // Checked before the resize, so a single name with a huge layer number cannot make the vector
  // large.
  if (encoder_layers > kMaxLayers) return fail(fmt::format("the model names more than {} encoder layers", kMaxLayers));
  w.encoder_layers.resize(encoder_layers);
  for (std::size_t i = 0; i < encoder_layers; ++i) {
    const std::string p = fmt::format("encoder/layer_{}", i);
    EncoderLayer& layer = w.encoder_layers[i];
    if (auto ok = bind_norm(b, p + "/self_attention/layer_norm", d, layer.self_norm); !ok) return fail(ok.error());
    // One layer yields query, key and value together, hence three times the width in rows: [3072,
    // 1024] for a width of 1024.
    if (auto ok = bind_linear(b, p + "/self_attention/linear_0", 3 * d, d, layer.self_qkv); !ok) return fail(ok.error());
    if (auto ok = bind_linear(b, p + "/self_attention/linear_1", d, d, layer.self_out); !ok) return fail(ok.error());
    if (auto ok = bind_ffn(b, file, p, d, layer.ffn_norm, layer.ffn_in, layer.ffn_out); !ok) return fail(ok.error());
  }
  if (auto ok = bind_norm(b, "encoder/layer_norm", d, w.encoder_norm); !ok) return fail(ok.error());

  const std::size_t decoder_layers = b.layer_count("decoder");
  if (decoder_layers == 0) return fail("the model has no decoder layers");
  if (decoder_layers > kMaxLayers) return fail(fmt::format("the model names more than {} decoder layers", kMaxLayers));
  w.decoder_layers.resize(decoder_layers);
  for (std::size_t i = 0; i < decoder_layers; ++i) {
    const std::string p = fmt::format("decoder/layer_{}", i);
    DecoderLayer& layer = w.decoder_layers[i];
    if (auto ok = bind_norm(b, p + "/self_attention/layer_norm", d, layer.self_norm); !ok) return fail(ok.error());
    if (auto ok = bind_linear(b, p + "/self_attention/linear_0", 3 * d, d, layer.self_qkv); !ok) return fail(ok.error());
    if (auto ok = bind_linear(b, p + "/self_attention/linear_1", d, d, layer.self_out); !ok) return fail(ok.error());
    if (auto ok = bind_norm(b, p + "/attention/layer_norm", d, layer.cross_norm); !ok) return fail(ok.error());
    if (auto ok = bind_linear(b, p + "/attention/linear_0", d, d, layer.cross_query); !ok) return fail(ok.error());
    // Key and value share this layer, so it has twice the width in rows. The query has a layer of
    // its own because it comes from the decoder, while these two are applied to the encoder
    // output.
    if (auto ok = bind_linear(b, p + "/attention/linear_1", 2 * d, d, layer.cross_kv); !ok) return fail(ok.error());
    if (auto ok = bind_linear(b, p + "/attention/linear_2", d, d, layer.cross_out); !ok) return fail(ok.error());
    if (auto ok = bind_ffn(b, file, p, d, layer.ffn_norm, layer.ffn_in, layer.ffn_out); !ok) return fail(ok.error());
  }
  if (auto ok = bind_norm(b, "decoder/layer_norm", d, w.decoder_norm); !ok) return fail(ok.error());

  const Variable* projection = file.find("decoder/projection/weight");
  if (projection == nullptr) return fail("missing variable decoder/projection/weight");
  if (projection->shape.size() != 2 || projection->shape[1] != d || projection->shape[0] == 0)
    return fail(fmt::format("decoder/projection/weight has shape {}; [rows, {}] was expected", shape_text(projection->shape), d));
  const std::size_t rows = projection->shape[0];
  auto projection_weight = b.floats("decoder/projection/weight", {rows, d});
  if (!projection_weight) return fail(projection_weight.error());
  // A model without this bias is accepted and gets a null pointer, so code that uses the
  // projection must test for it. The other linear layers go through bind_linear, which insists on
  // a bias.
  auto projection_bias = b.optional_floats("decoder/projection/bias", {rows});
  if (!projection_bias) return fail(projection_bias.error());
  w.projection = Linear{*projection_weight, *projection_bias, rows, d};

  // Must stay after the last use of b and file, as both read the map being moved. The pointers
  // bound above remain valid: they lead to buffers held through shared pointers, and the move does
  // not relocate those.
  w.file = std::move(file);
  return w;
}

}  // namespace kivo::nllb
