// The engine around the search on small hand-made models: how source ids are made and cut, the
// sources that never reach the model, and ids or positions beyond what the model holds, which
// are errors of the translation, found before anything is read out of bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bin/kivo_nllb/translation_model.hpp"
#include "model_bin_writer.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb {
namespace {

using testing::ModelBin;

// Each test builds a model description, has this helper write it to a temporary folder and open
// it, then calls `source_ids` or `translate` on the result and compares ids, text or the exact
// error message. The model is moved out before the folder object goes out of scope, so the tests
// work with a model whose folder object is already gone. A model that doesn't open ends the whole
// run with abort, because a function returning a value can't use the ASSERT macros.
TranslationModel open_small(const ModelBin& model, const std::vector<std::string>& vocabulary = testing::small_vocabulary(),
                            const std::string& config = testing::kSmallConfig) {
  kivo::testing::TempFolder dir;
  testing::write_model_folder(dir.path(), model, vocabulary, config);
  auto opened = TranslationModel::open(dir.path());
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

// A projection bias under which `id` always wins and the end token (2) never comes near.
std::vector<float> bias_favouring(std::size_t rows, std::size_t id) {
  // `rows` must be at least 3 and `id` below it. An `id` of 2 would be overwritten by the -100.
  // The gap of 100 swamps products of the small pattern weights, which are at most 0.5 in size.
  std::vector<float> bias(rows, 0.0F);
  bias[id] = 100.0F;
  bias[2] = -100.0F;
  return bias;
}

TEST(NllbEngineInput, SourceIdsAreLookedUpFramedAndCut) {
  const TranslationModel model = open_small(testing::small_model());
  // This configuration names neither the start nor the unknown token, yet id 0 is still expected
  // in front of the text.
  const TranslationModel framing = open_small(
      testing::small_model(), testing::small_vocabulary(),
      R"({"add_source_bos": true, "add_source_eos": true, "decoder_start_token": "</s>"})");
  struct Case {
    const char* name;
    // A reference, so both models must be declared before the table and outlive it.
    const TranslationModel& model;
    std::vector<std::string> source;
    std::size_t limit;
    std::vector<std::size_t> ids;
  };
  // With limit 4, the ids 6 7 6 7 6 2 become 6 7 6 2: the end token takes one of the four places
  // and the text gives way. With a language code behind it, two places are taken and only 6 7 of
  // the text remains. Without an end token the first four ids are kept, and a limit of 0 turns
  // cutting off.
  const Case cases[] = {
      {"within the limit", model, {"▁a", "▁b", "</s>"}, 4, {6, 7, 2}},
      {"unknown piece", model, {"▁q", "</s>"}, 4, {3, 2}},
      {"cut, the end token kept last", model, {"▁a", "▁b", "▁a", "▁b", "▁a", "</s>"}, 4, {6, 7, 6, 2}},
      {"cut, the end token and a code after it kept", model, {"▁a", "▁b", "▁a", "▁b", "</s>", "spa_Latn"}, 4, {6, 7, 2, 4}},
      {"cut without an end token", model, {"▁a", "▁b", "▁a", "▁b", "▁a"}, 4, {6, 7, 6, 7}},
      {"no limit", model, {"▁a", "▁b", "▁a", "▁b", "▁a"}, 0, {6, 7, 6, 7, 6}},
      {"start and end added by the configuration", framing, {"▁a"}, 4, {0, 6, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodingOptions options;
    options.max_input_length = c.limit;
    EXPECT_EQ(c.model.source_ids(c.source, options), c.ids);
  }
}

// A position table of one row makes any run of the model fail, so only sources that never reach
// it can succeed: the answer is then the prefix itself.
TEST(NllbEngineInput, SourcesWithoutTextAreAnsweredWithThePrefixAlone) {
  const TranslationModel model = open_small(testing::small_model(8, 1));
  struct Case {
    std::vector<std::string> source;
    std::string answer;
  };
  const Case cases[] = {
      {{"</s>"}, "spa_Latn"},
      {{"<s>", "</s>"}, "spa_Latn"},
      {{"</s>", "fra_Latn"}, "spa_Latn"},
      {{"▁a", "</s>"}, "position 1 is beyond the encoder's 1 positions"},
  };
  for (const Case& c : cases) {
    // The label reads both ends of the source, so a case here can't have an empty source.
    SCOPED_TRACE(c.source.front() + "..." + c.source.back());
    auto tokens = model.translate(c.source, std::vector<std::string>{"spa_Latn"}, DecodingOptions{});
    // The error or the joined tokens go into one string, so cases that succeed and the one that
    // fails share a single comparison. In the failing case, two ids need positions 0 and 1 and the
    // table has only row 0.
    std::string answer = tokens.has_value() ? "" : tokens.error();
    for (const std::string& t : tokens.value_or(std::vector<std::string>{})) answer += t;
    EXPECT_EQ(answer, c.answer);
  }
}

TEST(NllbEngineLimits, IdsAndPositionsBeyondTheModelAreErrors) {
  auto with_vocabulary = testing::small_vocabulary();
  // The list grows from 8 to 10 tokens, giving the added pieces ids 8 and 9. A model with 8 rows
  // then has a vocabulary that can name ids its table lacks.
  with_vocabulary.insert(with_vocabulary.end(), {"▁z", "▁y"});
  struct Case {
    const char* name;
    // A function rather than a model, so that each beam size starts from a newly built one.
    std::function<ModelBin()> model;
    std::vector<std::string> vocabulary;
    std::vector<std::string> source;
    const char* error;
  };
  const Case cases[] = {
      {"a source id beyond the encoder's table", [] { return testing::small_model(); }, with_vocabulary, {"▁y", "</s>"},
       "token id 9 is outside the encoder's embedding table of 8 rows"},
      {"a source longer than the encoder's positions", [] { return testing::small_model(8, 4); }, testing::small_vocabulary(),
       {"▁a", "▁b", "▁a", "▁b", "</s>"}, "position 4 is beyond the encoder's 4 positions"},
      {"an output longer than the decoder's positions",
       [] {
         ModelBin m = testing::small_model(8, 4);
         // The end token can't win, so decoding runs on until the positions give out. The small
         // model has no projection bias of its own, and this adds one.
         m.set(testing::floats("decoder/projection/bias", {8}, bias_favouring(8, 6)));
         return m;
       },
       testing::small_vocabulary(), {"▁a", "</s>"}, "position 4 is beyond the decoder's 4 positions"},
      {"an output id beyond the decoder's table",
       [] {
         ModelBin m = testing::small_model();
         // The first alias ties the projection to the embedding table. It has to go before the
         // projection can have 10 rows of its own while the embeddings keep 8. Reordering the
         // aliases in `small_model` would make this erase the wrong one.
         m.aliases.erase(m.aliases.begin());
         m.set(testing::pattern("decoder/projection/weight", {10, 4}, 3));
         // Id 9 wins the first step and is a valid token of the 10-entry vocabulary, so the error
         // comes from looking it up as the next decoder input.
         m.set(testing::floats("decoder/projection/bias", {10}, bias_favouring(10, 9)));
         return m;
       },
       with_vocabulary, {"▁a", "</s>"}, "token id 9 is outside the decoder's embedding table of 8 rows"},
      {"an output id beyond the vocabulary",
       [] {
         // Here the tables have 10 rows and the vocabulary 8 tokens, so id 9 can be embedded but
         // has no text.
         ModelBin m = testing::small_model(10);
         m.set(testing::floats("decoder/projection/bias", {10}, bias_favouring(10, 9)));
         return m;
       },
       testing::small_vocabulary(), {"▁a", "</s>"}, "the model produced token id 9, outside the vocabulary of 8 tokens"},
  };
  for (const Case& c : cases) {
    // Greedy and beam search must report the same message.
    for (std::size_t beam : {1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", beam " + std::to_string(beam));
      const TranslationModel model = open_small(c.model(), c.vocabulary);
      DecodingOptions options;
      options.beam_size = beam;
      // Must stay above the 4 positions of the small tables, or the output would stop at the
      // length limit before running past them.
      options.max_decoding_length = 8;
      auto tokens = model.translate(c.source, std::vector<std::string>{"spa_Latn"}, options);
      // Stops the test here, since a successful result has no error to read in the next check.
      ASSERT_FALSE(tokens.has_value());
      EXPECT_EQ(tokens.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kivo::nllb
