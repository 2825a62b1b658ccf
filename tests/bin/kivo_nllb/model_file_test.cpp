// The model.bin reader and the binding of its variables: every malformed input is an error
// text naming what is wrong (never a crash, never an allocation the input cannot back), aliases
// share their target's buffer, and every buffer sits on a 64-byte boundary.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "bin/kivo_nllb/model_file.hpp"
#include "bin/kivo_nllb/model_weights.hpp"
#include "model_bin_writer.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb {
namespace {

using testing::ModelBin;
using testing::Var;

// Runs the reader over bytes held in memory. The span takes its length from the string, so NULs
// inside the model count as data. Callers pass temporaries and use the result afterwards, so a
// ModelFile has to own whatever it keeps.
Result<ModelFile> parse(const std::string& bytes) {
  return parse_model_bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Wraps one variable in a default header with an empty alias list. A well-formed variable gives a
// model that parses, so a case that spoils one field or cuts the end gets the error of that fault
// alone.
ModelBin one_variable(Var var) {
  ModelBin m;
  m.variables.push_back(std::move(var));
  return m;
}

// Four float32 values in a 2 by 2 shape, 16 bytes of data. Each call builds a new one, so a case
// may spoil its own.
Var w22() { return testing::pattern("w", {2, 2}, 0.0F); }

// Changes the first match only. The text to find must be present: otherwise find returns npos and
// replace throws std::out_of_range. A replacement of equal length, five bytes for five in the case
// below, keeps the string's length prefix true, so that only the missing NUL is wrong.
std::string replace_once(std::string bytes, const std::string& from, const std::string& to) {
  bytes.replace(bytes.find(from), from.size(), to);
  return bytes;
}

struct MalformedCase {
  const char* name;
  // Builds the input when the case's turn comes. It returns a std::string, not a char pointer,
  // because the bytes contain NULs.
  std::function<std::string()> bytes;
  // The whole error text, compared for equality, so its wording and its numbers are both fixed
  // here.
  const char* error;
};

// Offsets in one_variable(w22()): the header takes 30 bytes, the variable's name, rank,
// dimensions, type and byte count 18 more, its data 16, then the 4-byte alias count.
TEST(NllbModelFile, RefusesMalformedInput) {
  // Cut at 39, the file ends after the header (30), the name with its length and NUL (4), the rank
  // (1) and one dimension (4), so the second dimension finds 0 bytes. Cut at 54, 30 + 18 are used
  // and 6 of the 16 data bytes remain. With the forged count, shape and byte count agree on
  // 1000000000, so only a comparison with the bytes left, the 4 of the alias count, can refuse it.
  const MalformedCase cases[] = {
      {"empty", [] { return std::string(); }, "model.bin is truncated: the binary version needs 4 bytes, 0 are left"},
      {"newer version",
       [] {
         ModelBin m;
         m.version = 7;
         return m.bytes();
       },
       "model.bin has binary version 7; versions 4 to 6 are read"},
      {"older version",
       [] {
         ModelBin m;
         m.version = 3;
         return m.bytes();
       },
       "model.bin has binary version 3; versions 4 to 6 are read"},
      {"empty model type", [] { return std::string("\x06\0\0\0\0\0", 6); }, "model.bin has an empty string for the model type"},
      {"model type without its NUL", [] { return replace_once(ModelBin().bytes(), std::string("Spec\0", 5), "SpecX"); },
       "model.bin has a malformed string for the model type"},
      {"NUL inside a name", [] { return one_variable(testing::pattern(std::string("a\0b", 3), {1}, 0)).bytes(); },
       "model.bin has a malformed string for the name of variable 0"},
      {"cut inside the dimensions", [] { return one_variable(w22()).bytes().substr(0, 39); },
       "model.bin is truncated: the dimensions of w needs 4 bytes, 0 are left"},
      {"cut inside the data", [] { return one_variable(w22()).bytes().substr(0, 54); },
       "model.bin is truncated: the data of w needs 16 bytes, 6 are left"},
      {"cut before the alias count", [] { return one_variable(w22()).bytes().substr(0, 64); },
       "model.bin is truncated: the alias count needs 4 bytes, 0 are left"},
      {"byte count short of the shape",
       [] {
         Var v = w22();
         // The byte count written follows the data here, so 12 is declared against 2 x 2 x 4 = 16.
         v.data.resize(12);
         return one_variable(v).bytes();
       },
       "variable w holds 12 bytes, but 4 values of float32 need 16"},
      {"unknown data type",
       [] {
         Var v = w22();
         v.dtype = 6;
         return one_variable(v).bytes();
       },
       "variable w has the unknown data type 6"},
      {"rank beyond 8", [] { return one_variable(Var{"w", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, "x", std::nullopt}).bytes(); },
       "variable w has rank 9; at most 8 is read"},
      {"shape too large to count",
       [] { return one_variable(Var{"w", {4294967295U, 4294967295U, 4294967295U}, 1, "", std::nullopt}).bytes(); },
       "variable w has a shape too large to hold"},
      {"forged byte count without the data",
       [] { return one_variable(Var{"w", {1000000000U}, 1, "", 1000000000U}).bytes(); },
       "model.bin is truncated: the data of w needs 1000000000 bytes, 4 are left"},
      {"repeated variable",
       [] {
         ModelBin m = one_variable(w22());
         // Both copies are well formed, so only the repeated name can be refused.
         m.variables.push_back(w22());
         return m.bytes();
       },
       "model.bin repeats the variable w"},
      {"alias to nothing",
       [] {
         ModelBin m = one_variable(w22());
         m.aliases = {{"a", "nothing"}};
         return m.bytes();
       },
       "alias a names the missing variable nothing"},
      {"alias named like a variable",
       [] {
         ModelBin m = one_variable(w22());
         // The target exists, so the refusal can only come from the alias's own name.
         m.aliases = {{"w", "w"}};
         return m.bytes();
       },
       "alias w repeats a variable name"},
      // Only the count is written: it is refused before any variable is read or allocated.
      {"implausible variable count", [] { return ModelBin().bytes().substr(0, 26) + std::string("\x00\x00\x40\x00", 4); },
       "model.bin declares 4194304 variables; at most 65536 are read"},
      {"implausible alias count", [] { return ModelBin().bytes().substr(0, 30) + std::string("\x01\x00\x01\x00", 4); },
       "model.bin declares 65537 aliases; at most 65536 are read"},
      {"bytes after the aliases", [] { return one_variable(w22()).bytes() + "xyz"; }, "model.bin has 3 bytes after its aliases"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse(c.bytes());
    // Ends the test at the first input that is accepted, since a result with a value has no error
    // to compare.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(NllbModelFile, ReadsVariablesScalarsAndAliasesIntoAlignedSharedBuffers) {
  ModelBin m;
  m.variables.push_back(testing::floats("b", {3}, {1.5F, -2.0F, 0.25F}));
  m.variables.push_back(testing::int16_scalar("heads", 16));
  m.variables.push_back(Var{"odd", {3}, 1, "abc", std::nullopt});  // leaves the next data unaligned in the file
  m.variables.push_back(testing::floats("z", {1, 2}, {7.0F, 8.0F}));
  // c names a, which is itself an alias and stands earlier in the list.
  m.aliases = {{"a", "b"}, {"c", "a"}};
  auto read = parse(m.bytes());
  ASSERT_TRUE(read.has_value()) << read.error();

  EXPECT_EQ(read->binary_version, 6U);
  EXPECT_EQ(read->model_type, "TransformerSpec");
  EXPECT_EQ(read->model_revision, 7U);
  // Four variables and two aliases: an alias is an entry of its own, found by name like a
  // variable.
  EXPECT_EQ(read->variables.size(), 6U);
  const Variable* b = read->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->shape, (std::vector<std::size_t>{3}));
  const auto* values = static_cast<const float*>(b->bytes());
  EXPECT_EQ(values[0], 1.5F);
  EXPECT_EQ(values[2], 0.25F);
  const Variable* heads = read->find("heads");
  ASSERT_NE(heads, nullptr);
  // A scalar has no dimensions, and the product over none is 1, so it still counts one element.
  EXPECT_TRUE(heads->shape.empty());
  EXPECT_EQ(heads->dtype, DType::int16);
  EXPECT_EQ(heads->element_count(), 1U);
  // An alias, and an alias of an alias, reach the same buffer: no copy is made.
  EXPECT_EQ(read->find("a")->data.get(), b->data.get());
  EXPECT_EQ(read->find("c")->data.get(), b->data.get());
  // Goes over the aliases too. In the file the floats of z come after the 3 bytes of odd, so their
  // alignment has to come from the buffer they are put in, not from their offset.
  for (const auto& [name, var] : read->variables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(var.bytes()) % 64, 0U);
  }
}

TEST(NllbModelFile, ReadsTheFileAndNamesAMissingOne) {
  kivo::testing::TempFolder dir;
  kivo::testing::put(dir / "model.bin", testing::small_model().bytes());
  auto read = read_model_file(dir / "model.bin");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->find("decoder/layer_0/ffn/linear_1/bias"), nullptr);

  auto missing = read_model_file(dir / "absent.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "cannot open " + (dir / "absent.bin").string() + ": No such file or directory (os error 2)");
}

// Takes a model through both stages, reading and then binding, so the binding is tested on what
// the reader really delivers.
Result<TransformerWeights> bind(const ModelBin& m) {
  auto file = parse(m.bytes());
  // The prefix sets a failure of the reader apart. No expected text begins with it, so a model
  // that does not even parse cannot pass for a refusal by the binding.
  if (!file) return fail("unreadable: " + file.error());
  return bind_transformer_weights(std::move(*file));
}

TEST(NllbModelWeights, BindsTheSmallModelWithTiedTables) {
  auto w = bind(testing::small_model());
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->width, 4U);
  EXPECT_EQ(w->encoder_heads, 2U);
  EXPECT_EQ(w->decoder_heads, 2U);
  EXPECT_EQ(w->encoder_layers.size(), 1U);
  EXPECT_EQ(w->decoder_layers.size(), 1U);
  EXPECT_EQ(w->decoder_layers[0].ffn_in.out, 8U);
  EXPECT_EQ(w->projection.out, 8U);
  // The bias of the projection is optional and null when absent, unlike those of the feed-forward
  // layers. If it is there, its length must equal the 8 outputs, as a case below checks.
  EXPECT_EQ(w->projection.bias, nullptr);
  EXPECT_EQ(w->decoder_embeddings.position_rows, 16U);
  // These compare addresses, not values: the tied tables are aliases in the file and must stay one
  // buffer after the binding.
  EXPECT_EQ(w->projection.weight, w->decoder_embeddings.table);
  EXPECT_EQ(w->encoder_embeddings.table, w->decoder_embeddings.table);
  EXPECT_EQ(w->encoder_embeddings.positions, w->decoder_embeddings.positions);
}

struct BindCase {
  const char* name;
  // Spoils the small model in place. What it leaves must still parse, since the expected error is
  // that of the binding.
  std::function<void(ModelBin&)> change;
  const char* error;
};

TEST(NllbModelWeights, RefusesWhatTheForwardPassCannotCompute) {
  // Replaced data keeps the byte count its type needs (8 x 4 int8 values in 32 bytes, 4 x 8
  // float16 values in 64), so the reader accepts it and the binding refuses it. One variable of
  // layer_1 is enough to make that layer count, and its first missing variable is then named. The
  // layer number 18446744073709551615 is the largest 64-bit value, where adding one to get a count
  // would wrap to 0.
  const BindCase cases[] = {
      {"missing bias", [](ModelBin& m) { m.remove("decoder/layer_0/ffn/linear_0/bias"); },
       "missing variable decoder/layer_0/ffn/linear_0/bias"},
      {"missing scalar", [](ModelBin& m) { m.remove("decoder/num_heads"); }, "missing variable decoder/num_heads"},
      {"missing projection", [](ModelBin& m) { m.aliases.erase(m.aliases.begin()); }, "missing variable decoder/projection/weight"},
      {"int8 embeddings",
       [](ModelBin& m) { m.set(Var{"decoder/embeddings/weight", {8, 4}, 1, std::string(32, '\1'), std::nullopt}); },
       "encoder/embeddings_0/weight is stored as int8; only float32 weights are read"},  // its first reader
      {"float16 weights",
       [](ModelBin& m) { m.set(Var{"encoder/layer_0/ffn/linear_1/weight", {4, 8}, 4, std::string(64, '\0'), std::nullopt}); },
       "encoder/layer_0/ffn/linear_1/weight is stored as float16; only float32 weights are read"},
      {"quantization scales", [](ModelBin& m) { m.set(testing::floats("decoder/embeddings/weight_scale", {8}, std::vector<float>(8, 1))); },
       "decoder/embeddings/weight_scale: quantized weights are not computed by this engine"},
      {"wrong shape", [](ModelBin& m) { m.set(testing::pattern("encoder/layer_0/self_attention/linear_0/weight", {11, 4}, 1)); },
       "encoder/layer_0/self_attention/linear_0/weight has shape [11, 4]; [12, 4] was expected"},
      {"wrong bias shape", [](ModelBin& m) { m.set(testing::pattern("decoder/projection/bias", {7}, 1)); },
       "decoder/projection/bias has shape [7]; [8] was expected"},
      {"narrow position table", [](ModelBin& m) { m.set(testing::pattern("decoder/position_encodings/encodings", {16, 3}, 1)); },
       "encoder/position_encodings/encodings has shape [16, 3]; [rows, 4] was expected"},
      {"post-norm", [](ModelBin& m) { m.set(testing::int8_scalar("encoder/pre_norm", 0)); },
       "encoder/pre_norm is 0; only pre-norm layers are computed"},
      {"GELU", [](ModelBin& m) { m.set(testing::int8_scalar("decoder/activation", 1)); },
       "decoder/activation is 1; only ReLU (0) is computed"},
      {"heads that do not divide the width", [](ModelBin& m) { m.set(testing::int16_scalar("encoder/num_heads", 3)); },
       "encoder/num_heads is 3, which does not divide the width 4"},
      {"heads stored as a float", [](ModelBin& m) { m.set(testing::float_scalar("encoder/num_heads", 2.0F)); },
       "encoder/num_heads is stored as float32; an integer was expected"},
      {"ALiBi", [](ModelBin& m) { m.set(testing::int8_scalar("decoder/alibi", 1)); }, "decoder/alibi is 1; this engine computes only 0"},
      {"embedding layer norm", [](ModelBin& m) { m.set(testing::pattern("decoder/layernorm_embedding/gamma", {4}, 1)); },
       "decoder/layernorm_embedding/gamma: layer norms of the embeddings are not computed by this engine"},
      {"a layer with a gap", [](ModelBin& m) { m.set(testing::pattern("encoder/layer_1/ffn/linear_0/weight", {8, 4}, 1)); },
       "missing variable encoder/layer_1/self_attention/layer_norm/gamma"},
      {"a layer number far out", [](ModelBin& m) { m.set(testing::pattern("encoder/layer_18446744073709551615/ffn/linear_0/bias", {8}, 1)); },
       "the model names more than 1024 encoder layers"},
      {"another model type", [](ModelBin& m) { m.type = "OtherSpec"; }, "the model is a OtherSpec; only TransformerSpec models are read"},
      {"newer revision", [](ModelBin& m) { m.revision = 8; }, "TransformerSpec revision 8 is not read (5 to 7 are)"},
      {"older revision", [](ModelBin& m) { m.revision = 4; }, "TransformerSpec revision 4 is not read (5 to 7 are)"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so that one change cannot cause the error of the next.
    ModelBin m = testing::small_model();
    c.change(m);
    auto w = bind(m);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.error);
  }
}

// The small model has width 4, so the root of the width is 2. The stored 3.5 differs from both 2
// and 1 and so shows that a float is used as it is, while an integer is only a flag.
TEST(NllbModelWeights, ReadsTheEmbeddingScaleInEachStoredForm) {
  struct Case {
    const char* name;
    std::optional<Var> stored;
    float scale;
  };
  const Case cases[] = {
      {"a float as it is", testing::float_scalar("decoder/scale_embeddings", 3.5F), 3.5F},
      {"flag 1: the root of the width", testing::int8_scalar("decoder/scale_embeddings", 1), 2.0F},
      {"flag 0: none", testing::int8_scalar("decoder/scale_embeddings", 0), 1.0F},
      {"absent: the root of the width", std::nullopt, 2.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBin m = testing::small_model();
    // Removed first in every case, which leaves the absent case with nothing stored and the others
    // with exactly the form under test.
    m.remove("decoder/scale_embeddings");
    if (c.stored) m.set(*c.stored);
    auto w = bind(m);
    ASSERT_TRUE(w.has_value()) << w.error();
    // An exact comparison is possible because 3.5, 2 and 1 are all exact in a float.
    EXPECT_EQ(w->decoder_embeddings.scale, c.scale);
  }
}

}  // namespace
}  // namespace kivo::nllb
