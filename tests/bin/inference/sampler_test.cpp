/*
 * Covers how a requested temperature becomes a sampler: choose_sampler settles on greedy or random
 * and on the temperature, and build_sampler turns that into a llama.cpp sampler with its own seed.
 * first_highest_logit is checked separately against the runtime's greedy sampler, which it has to
 * match token for token.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "bin/inference/sampler.hpp"

namespace kivo::inference {
namespace {

TEST(SamplerChoice, TemperatureRules) {
  struct Case {
    float requested;
    SamplerChoice choice;
  };
  // Values that are not finite are sorted out first, so negative infinity gets the default 0.7
  // while -1 becomes greedy at 0. The greedy limit includes 0.01 itself, and 3.5 is cut to 2.
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), {false, 0.7f}},
      {std::numeric_limits<float>::infinity(), {false, 0.7f}},
      {-std::numeric_limits<float>::infinity(), {false, 0.7f}},
      {-1.0f, {true, 0.0f}},
      {0.0f, {true, 0.0f}},
      {0.01f, {true, 0.01f}},
      {0.0101f, {false, 0.0101f}},
      {0.7f, {false, 0.7f}},
      {2.0f, {false, 2.0f}},
      {3.5f, {false, 2.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_sampler(c.requested), c.choice) << c.requested;
}

std::vector<std::string> stage_names(llama_sampler* sampler) {
  std::vector<std::string> names;
  for (int i = 0; i < llama_sampler_chain_n(sampler); ++i) names.emplace_back(llama_sampler_name(llama_sampler_chain_get(sampler, i)));
  return names;
}

// Greedy comes back bare, not as a chain of one, so stage_names must not be used on it. In the
// chain the order matters: "dist" draws the token and has to come last.
TEST(BuildSampler, GreedyAloneOrTheFourStageChain) {
  SamplerPtr greedy = build_sampler(0.0f);
  EXPECT_STREQ(llama_sampler_name(greedy.get()), "greedy");

  SamplerPtr chain = build_sampler(0.8f);
  EXPECT_STREQ(llama_sampler_name(chain.get()), "chain");
  EXPECT_EQ(stage_names(chain.get()), (std::vector<std::string>{"top-k", "top-p", "temp", "dist"}));

  SamplerPtr fallback = build_sampler(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(stage_names(fallback.get()), (std::vector<std::string>{"top-k", "top-p", "temp", "dist"}));
}

TEST(BuildSampler, EverySamplerDrawsItsOwnSeed) {
  // Equal requests give different answers: eight seeds, not all the same.
  std::set<std::uint32_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.insert(llama_sampler_get_seed(build_sampler(0.7f).get()));
  // Random seeds may collide, so the test asks for more than one value and not for eight.
  EXPECT_GT(seeds.size(), 1u);
}

TEST(FirstHighestLogit, TheRuntimesGreedyChoice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    llama_token token;
  };
  // A later value wins only if it is strictly greater, so ties go to the first. Comparisons with
  // NaN are false: a leading NaN keeps its place, and a later one is passed over.
  const Case cases[] = {
      {{0.5f}, 0},
      {{1.0f, 3.0f, 3.0f, 2.0f}, 1},
      {{-2.0f, -1.0f, -1.5f}, 1},
      {{-inf, -inf}, 0},
      {{1.0f, inf, 2.0f, inf}, 1},
      {{nan, 1.0f, 2.0f}, 0},
      {{1.0f, nan, 2.0f}, 2},
      {{0.0f, -0.0f, 0.0f}, 0},
  };
  SamplerPtr greedy(llama_sampler_init_greedy());
  for (const Case& c : cases) {
    EXPECT_EQ(first_highest_logit(c.logits), c.token) << ::testing::PrintToString(c.logits);
    std::vector<llama_token_data> candidates;
    for (std::size_t i = 0; i < c.logits.size(); ++i) {
      candidates.push_back({static_cast<llama_token>(i), c.logits[i], 0.0f});
    }
    // -1 means that nothing is selected yet; applying the sampler fills it in.
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(greedy.get(), &array);
    EXPECT_EQ(array.selected, c.token) << "the runtime's greedy sampler on " << ::testing::PrintToString(c.logits);
  }
}

TEST(BuildSampler, AForcedSeedHoldsWhileItsSeamLives) {
  {
    ScopedSamplerSeed seed(42);
    EXPECT_EQ(llama_sampler_get_seed(build_sampler(0.7f).get()), 42u);
    EXPECT_EQ(llama_sampler_get_seed(build_sampler(1.5f).get()), 42u);
  }
  // The seam has ended with its block, so seeds must vary again.
  std::set<std::uint32_t> seeds;
  for (int i = 0; i < 8; ++i) seeds.insert(llama_sampler_get_seed(build_sampler(0.7f).get()));
  EXPECT_GT(seeds.size(), 1u);
}

}  // namespace
}  // namespace kivo::inference
