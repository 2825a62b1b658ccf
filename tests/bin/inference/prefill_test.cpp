/*
 * Follows a prompt into the llama context: the token budget, tokenizing, decoding in chunks, and
 * reuse of what the previous prompt left in memory. The first two tests need no model; the others
 * use a fixture with a tiny model and a 4096-token context. prefill_prompt starts at position 0
 * and needs empty memory, so its tests call clear() first. prefill_after_cached instead compares
 * the prompt with a record of the tokens already decoded, and that record has to stay in step with
 * the memory.
 */
#include <gtest/gtest.h>

#include "bin/inference/llama_calls.hpp"
#include "bin/inference/prefill.hpp"
#include "bin/inference/prompt_cache.hpp"
#include "tiny_service.hpp"

namespace kivo::inference {
namespace {

TEST(ContextBudget, PromptPlusAnswerMustFit) {
  struct Case {
    std::uint64_t prompt;
    std::uint32_t output;
    std::uint32_t context;
    std::string error;  // empty: fits
  };
  // The limit is inclusive: 3584 + 512 is exactly 4096 and fits, one token more does not. The sum
  // must be made in 64 bits, since 1 + 4294967295 would wrap to 0 in 32 bits and seem to fit.
  const Case cases[] = {
      {3584, 512, 4096, ""},
      {3585, 512, 4096,
       "Request needs 3585 prompt tokens plus 512 output tokens, but this profile has a 4096-token context"},
      {2048, 2048, 4096, ""},
      {2049, 2048, 4096,
       "Request needs 2049 prompt tokens plus 2048 output tokens, but this profile has a 4096-token context"},
      {1, 4294967295u, 4294967295u,
       "Request needs 1 prompt tokens plus 4294967295 output tokens, but this profile has a 4294967295-token context"},
      {4096, 0, 4096, ""},
  };
  for (const Case& c : cases) {
    Status budget = check_context_budget(c.prompt, c.output, c.context);
    EXPECT_EQ(budget ? "" : budget.error(), c.error) << c.prompt << "+" << c.output;
  }
}

// Codes 1 and -1 have their own wording; other codes keep their number and read "unknown".
TEST(LlamaFailures, TextsOfDecodeAndBatch) {
  EXPECT_EQ(decode_failure_text(1), "Decode Error 1: NoKvCacheSlot");
  EXPECT_EQ(decode_failure_text(-1), "Decode Error -1: n_tokens == 0");
  EXPECT_EQ(decode_failure_text(2), "Decode Error 2: unknown");
  EXPECT_EQ(decode_failure_text(-3), "Decode Error -3: unknown");

  TokenBatch batch(2);
  EXPECT_TRUE(batch.add(1, 0, false));
  EXPECT_TRUE(batch.add(1, 1, true));
  // The batch has a fixed capacity of 2 and refuses a third token instead of growing.
  Status full = batch.add(1, 2, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Insufficient Space of 2");
  // Clearing resets the count but keeps the capacity, so one batch can serve a whole generation
  // loop.
  batch.clear();
  EXPECT_EQ(batch.size(), 0);
  EXPECT_TRUE(batch.add(1, 0, true));
}

// A model and a context of the low tier's size, owned by the test thread.
class PrefillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::load_runtime_backends();
    ASSERT_TRUE(testing::write_tiny_model(folder_ / test::kTinyModelName));
    model_ = llama_model_load_from_file((folder_ / test::kTinyModelName).c_str(), llama_model_default_params());
    ASSERT_NE(model_, nullptr);
    llama_context_params params = llama_context_default_params();
    params.n_ctx = 4096;
    params.n_threads = 1;
    params.n_threads_batch = 1;
    context_ = llama_init_from_model(model_, params);
    ASSERT_NE(context_, nullptr);
  }
  // The context uses the model and is freed before it. GoogleTest runs TearDown even after a fatal
  // failure in SetUp, so either pointer may still be null.
  void TearDown() override {
    if (context_) llama_free(context_);
    if (model_) llama_model_free(model_);
  }
  // With true, the stored data is cleared along with the cell records, and the next prompt can
  // start at position 0.
  void clear() { llama_memory_clear(llama_get_memory(context_), true); }
  // One ordinary token is repeated, because these tests depend on lengths and not on content.
  std::vector<llama_token> tokens(std::size_t n) { return std::vector<llama_token>(n, ok_token()); }
  llama_token ok_token() {
    const std::vector<std::string> pieces = testing::tiny_model_pieces();
    // A piece's index in the list is its token id. The "▁" stands for the leading space.
    return static_cast<llama_token>(std::find(pieces.begin(), pieces.end(), "▁ok") - pieces.begin());
  }

  testing::TempFolder folder_;
  llama_model* model_ = nullptr;
  llama_context* context_ = nullptr;
};

TEST_F(PrefillTest, LogitsIndexIsTheLastTokensRowInTheLastChunk) {
  struct Case {
    std::size_t n;
    std::uint64_t chunk;
    PrefillResult result;
  };
  // The index counts within the last chunk, not within the prompt. 513 tokens in chunks of 512
  // leave one token, row 0; 6 in chunks of 4 leave two, row 1; 3584 is seven full chunks, row 511.
  const Case cases[] = {
      {1, 512, {1, 0}},   {512, 512, {512, 511}}, {513, 512, {513, 0}},
      {5, 2, {5, 0}},     {6, 4, {6, 1}},         {3584, 512, {3584, 511}},
  };
  for (const Case& c : cases) {
    clear();
    Result<PrefillResult> result = prefill_prompt(context_, tokens(c.n), c.chunk, 512);
    ASSERT_TRUE(result) << c.n << "/" << c.chunk << ": " << result.error();
    EXPECT_EQ(*result, c.result) << c.n << "/" << c.chunk;
  }
}

TEST_F(PrefillTest, Refusals) {
  struct Case {
    std::size_t n;
    std::uint64_t chunk;
    std::uint32_t max_output;
    std::string error;
  };
  // A chunk size of zero has to be refused up front, as splitting by it would make no progress.
  // The last case is one token over: 3585 + 512 = 4097.
  const Case cases[] = {
      {0, 512, 512, "Prompt tokenization returned no tokens"},
      {10, 0, 512, "Inference batch size is zero"},
      {3585, 512, 512,
       "Request needs 3585 prompt tokens plus 512 output tokens, but this profile has a 4096-token context"},
  };
  for (const Case& c : cases) {
    clear();
    Result<PrefillResult> result = prefill_prompt(context_, tokens(c.n), c.chunk, c.max_output);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(PrefillTest, ADecodeFailureNamesItsChunk) {
  clear();
  ASSERT_TRUE(prefill_prompt(context_, tokens(4), 2, 0));
  // The memory still holds positions 0 to 3: a second prompt from position 0 is refused.
  Result<PrefillResult> again = prefill_prompt(context_, tokens(4), 2, 0);
  ASSERT_FALSE(again);
  // Chunks are numbered from 1 in the message. llama_decode returns -1 for an invalid batch of any
  // kind, so the fixed text for that code appears here although the batch had tokens.
  EXPECT_EQ(again.error(), "Prompt decode failed in chunk 1: Decode Error -1: n_tokens == 0");
}

TEST_F(PrefillTest, TokenizingWithMarkersAndTheBeginningToken) {
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  // Markers in the text become single tokens, and "<bos>" is put in front although the text does
  // not contain it.
  Result<std::vector<llama_token>> tokens = tokenize_text(vocab, "<start_of_turn>user\n ok<end_of_turn>");
  ASSERT_TRUE(tokens) << tokens.error();
  std::vector<std::string> pieces;
  for (llama_token token : *tokens) pieces.push_back(token_bytes(vocab, token).value());
  EXPECT_EQ(pieces, (std::vector<std::string>{"<bos>", "<start_of_turn>", "user", "\n", " ok", "<end_of_turn>"}));

  // The length is given explicitly because a plain literal would end at the nul byte. The reported
  // position is a zero-based byte offset.
  Result<std::vector<llama_token>> nul = tokenize_text(vocab, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 1");
}

TEST_F(PrefillTest, APromptKeepsWhatItSharesWithTheLastOneOfTheSameSystemText) {
  // Tokens 10, 11, ... stand for a conversation; what each step sends and what it keeps.
  const auto run = [](std::initializer_list<llama_token> ids) { return std::vector<llama_token>(ids); };
  struct Step {
    const char* what;
    std::string system;
    std::vector<llama_token> prompt;
    std::vector<llama_token> answer;  // decoded after the prompt, as a generation does
    bool forget_first;
    std::uint32_t kept;
    PrefillResult result;
  };
  // The steps build on each other. After the first, memory holds 4 prompt and 2 answer tokens; the
  // second prompt shares those 6 and decodes 2, so its logits are in row 1. An identical prompt
  // keeps 7 of 8, since at least one token must be decoded to get logits. The fifth step shares
  // three tokens with the fourth, but its system text differs and nothing is kept.
  const Step steps[] = {
      {"first turn", "s", run({10, 11, 12, 13}), run({20, 21}), false, 0, {4, 3}},
      {"next turn: the prompt, the answer and more", "s", run({10, 11, 12, 13, 20, 21, 14, 15}), {}, false, 6, {8, 1}},
      {"the same prompt again: its last token is decoded again", "s", run({10, 11, 12, 13, 20, 21, 14, 15}), {}, false,
       7, {8, 0}},
      {"a shorter prompt that diverges", "s", run({10, 11, 30}), {}, false, 2, {3, 0}},
      {"another system text starts clean", "t", run({10, 11, 30, 31}), {}, false, 0, {4, 3}},
      {"after an image run nothing is kept", "t", run({10, 11, 30, 31}), {}, true, 0, {4, 3}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // With the record gone, even a prompt equal to the last one is decoded in full.
    if (step.forget_first) forget_cached_prompt(context_);
    Result<PrefillResult> result = prefill_after_cached(context_, step.system, step.prompt, 512, 64);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(last_kept_prefix(), step.kept);
    EXPECT_EQ(*result, step.result);
    TokenBatch batch(1);
    // The answer continues right after the prompt; after the loop, position is one past the last
    // decoded token.
    llama_pos position = static_cast<llama_pos>(step.prompt.size());
    for (const llama_token token : step.answer) {
      batch.clear();
      ASSERT_TRUE(batch.add(token, position++, true));
      ASSERT_TRUE(batch.decode(context_));
      // Tokens decoded outside the prefill must be reported, or the record would end at the prompt
      // and the second step would keep 4 tokens instead of 6.
      note_decoded_token(context_, token);
    }
    // The memory holds exactly the prompt and its answer from position 0 on.
    EXPECT_EQ(llama_memory_seq_pos_min(llama_get_memory(context_), 0), 0);
    // When a prompt diverges, the old tail has to be removed: the fourth step leaves 3 tokens
    // where there were 8, so the highest position must drop to 2.
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context_), 0), position - 1);
  }
  // A refused prompt leaves the record and the memory as they were.
  Result<PrefillResult> refused = prefill_after_cached(context_, "t", tokens(4090), 512, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context_), 0), 3);
  ASSERT_TRUE(prefill_after_cached(context_, "t", run({10, 11, 30, 31, 32}), 512, 64));
  // The four tokens of the last accepted prompt are still usable; only 32 is new.
  EXPECT_EQ(last_kept_prefix(), 4u);
}

}  // namespace
}  // namespace kivo::inference
