// The engine against an independent float64 numpy implementation of the same model, greedy and
// beam search (make_tiny_model.py), over its table of inputs: short and long sources, the target
// prefix, an empty text, more than 1024 input tokens, outputs that reach the 256-token limit and
// outputs that end at the first step the minimum length allows. Token ids must be equal and raw
// logits within 1e-4 of the row's largest magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "tiny_models.hpp"

namespace kivo::nllb {
namespace {

using testing::reference_case;
using testing::reference_cases;
using testing::ReferenceCase;
using testing::tiny_model;

DecodingOptions options_for(const ReferenceCase& c) {
  DecodingOptions options;
  options.beam_size = c.beam;
  return options;
}

std::string nllb_code(const std::string& code) { return nllb_map_language(code).value_or("?"); }

// What the scenarios claim of the reference itself, so that a change of the script cannot
// quietly leave one of them untested.
TEST(NllbReference, CoversTheScenariosItNames) {
  ASSERT_FALSE(reference_cases().empty()) << "cases.json is missing from " << testing::tiny_dir();
  EXPECT_EQ(reference_case("beam_empty_text").source_ids, (std::vector<std::size_t>{2}));
  EXPECT_EQ(reference_case("beam_empty_text").output_tokens, (std::vector<std::string>{"spa_Latn"}));
  for (const char* name : {"beam_over_1024_inputs", "greedy_over_1024_inputs"}) {
    SCOPED_TRACE(name);
    const ReferenceCase& c = reference_case(name);
    EXPECT_GT(c.source_pieces.size(), 1024U);
    EXPECT_EQ(c.source_ids.size(), 1024U);
    EXPECT_EQ(c.source_ids.back(), 2U);
  }
  for (const char* name : {"beam_256_outputs", "greedy_256_outputs"}) {
    EXPECT_EQ(reference_case(name).output_ids.size(), 256U) << name;
  }
  for (const char* name : {"beam_end_at_step_1", "greedy_end_at_step_1"}) {
    EXPECT_EQ(reference_case(name).output_tokens, (std::vector<std::string>{"spa_Latn"})) << name;
  }
  EXPECT_EQ(reference_case("greedy_sentence_to_latin").output_tokens.front(), "lat_Latn");
  // Beam search must be exercised: somewhere it ends before the limit on its own and differs
  // from greedy search on the same input.
  const ReferenceCase& beam = reference_case("beam_hello_ending");
  EXPECT_LT(beam.output_ids.size(), 256U);
  EXPECT_GT(beam.output_ids.size(), 1U);
  EXPECT_NE(beam.output_ids, reference_case("greedy_hello_ending").output_ids);
}

TEST(NllbReference, SourceIdsAreTheSame) {
  ASSERT_FALSE(reference_cases().empty());
  for (const ReferenceCase& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> source = c.source_pieces;
    source.emplace_back("</s>");
    EXPECT_EQ(tiny_model(c.variant).source_ids(source, options_for(c)), c.source_ids);
  }
}

TEST(NllbReference, SearchesChooseTheSameTokens) {
  ASSERT_FALSE(reference_cases().empty());
  for (const ReferenceCase& c : reference_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> source = c.source_pieces;
    source.emplace_back("</s>");
    const std::vector<std::string> prefix{nllb_code(c.target_lang)};
    auto tokens = tiny_model(c.variant).translate(source, prefix, options_for(c));
    ASSERT_TRUE(tokens.has_value()) << tokens.error();
    EXPECT_EQ(*tokens, c.output_tokens);
    auto ids = tiny_model(c.variant).translate_ids(source, prefix, options_for(c));
    ASSERT_TRUE(ids.has_value()) << ids.error();
    EXPECT_EQ(*ids, c.output_ids);
  }
}

TEST(NllbReference, DecoderLogitsAgreeAlongTheGreedyPath) {
  std::size_t compared = 0;
  for (const ReferenceCase& c : reference_cases()) {
    if (c.step_logits.empty()) continue;
    SCOPED_TRACE(c.name);
    const TranslationModel& model = tiny_model(c.variant);
    auto memory = model.transformer().encode(c.source_ids);
    ASSERT_TRUE(memory.has_value()) << memory.error();
    DecoderState state = model.transformer().start_decoding(*memory, 1, 256);
    std::vector<std::size_t> inputs{model.decoder_start_id()};
    inputs.insert(inputs.end(), c.output_ids.begin(), c.output_ids.end());
    ASSERT_GE(inputs.size(), c.step_logits.size());
    Matrix logits;
    for (std::size_t t = 0; t < c.step_logits.size(); ++t) {
      SCOPED_TRACE("step " + std::to_string(t));
      ASSERT_TRUE(model.transformer().decode_step(state, std::span(&inputs[t], 1), logits).has_value());
      const std::vector<double>& expected = c.step_logits[t];
      ASSERT_EQ(logits.cols, expected.size());
      double scale = 0;
      double worst = 0;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        scale = std::max(scale, std::abs(expected[i]));
        worst = std::max(worst, std::abs(static_cast<double>(logits.row(0)[i]) - expected[i]));
      }
      ASSERT_LE(worst, 1e-4 * scale);
      ++compared;
    }
  }
  EXPECT_GT(compared, 256U);
}

// The whole routine (tokenizer, engine, decoding, clean-up) against the reference's decoded and
// cleaned text, byte for byte; en to es "Hello" among them.
TEST(NllbReference, TranslatedTextsAreTheSameByteForByte) {
  ASSERT_FALSE(reference_cases().empty());
  std::map<std::string, std::unique_ptr<TranslatorState>> states;
  for (const ReferenceCase& c : reference_cases()) {
    if (c.beam != 2) continue;
    SCOPED_TRACE(c.name);
    auto& state = states[c.variant];
    if (!state) {
      auto translator = nllb_load_models_in(testing::models_dir_of(c.variant));
      ASSERT_TRUE(translator.has_value()) << translator.error();
      state = std::make_unique<TranslatorState>();
      ASSERT_TRUE(state->fill(std::move(*translator)));
    }
    auto answer = state->translate(c.text, c.source_lang, c.target_lang);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->translated, c.translated);
    EXPECT_EQ(answer->source_lang, c.source_lang);
    EXPECT_EQ(answer->target_lang, c.target_lang);
  }
}

}  // namespace
}  // namespace kivo::nllb
