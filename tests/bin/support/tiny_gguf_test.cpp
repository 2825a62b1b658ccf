// The tiny model as llama.cpp sees it: it loads, tokenises the turn prompt with its markers as
// single control tokens, and greedy decoding follows the script.
#include "bin/support/tiny_gguf.hpp"

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kivo::testing::TempFolder;
using kivo::testing::tiny_model_pieces;
using kivo::testing::TinyModelScript;
using kivo::testing::write_tiny_model;

// These deleters give llama.cpp's C handles to unique_ptr, so a test that an ASSERT stops early
// still frees them. A model is declared before any context made from it; locals are destroyed in
// reverse order, so the context goes before the model it reads.
struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* ctx) const { llama_free(ctx); }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using ModelPtr = std::unique_ptr<llama_model, ModelFree>;
using ContextPtr = std::unique_ptr<llama_context, ContextFree>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

constexpr std::string_view kTurnPrompt = "<start_of_turn>user\nhello<end_of_turn>\n<start_of_turn>model\n";

// The loader's chatter is not what these tests look at; warnings and errors still show.
void quiet_log(ggml_log_level level, const char* text, void*) {
  // Continuation fragments arrive with a level of their own, so they are dropped too, even behind
  // a warning.
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
}

// Works in two passes: the first call offers no room, so llama_tokenize answers with the negated
// count it needs, and the second fills a vector of exactly that size. A text of 17 tokens gives
// -17, then 17. Empty text without special tokens gives 0 and an empty vector.
std::vector<llama_token> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special, bool parse_special) {
  const int n = llama_tokenize(vocab, text.data(), static_cast<int>(text.size()), nullptr, 0, add_special, parse_special);
  std::vector<llama_token> tokens(static_cast<std::size_t>(n < 0 ? -n : n));
  const int written = llama_tokenize(vocab, text.data(), static_cast<int>(text.size()), tokens.data(),
                                     static_cast<int>(tokens.size()), add_special, parse_special);
  EXPECT_EQ(written, static_cast<int>(tokens.size()));
  return tokens;
}

// The bytes a token renders as, control tokens included.
std::string piece(const llama_vocab* vocab, llama_token token) {
  char buffer[64];
  // The text comes back without a terminator, so the string is built from the returned length. A
  // negative result means that 64 bytes were too few.
  const int n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
  return n < 0 ? std::string("<too long>") : std::string(buffer, static_cast<std::size_t>(n));
}

// Gives the raw vocabulary entries where piece() gives rendered bytes: the same token reads
// "▁hello" here and " hello" there. Comparing entries checks which token was chosen; comparing
// rendered text checks that no byte was lost.
std::vector<std::string> vocabulary_texts(const llama_vocab* vocab, const std::vector<llama_token>& tokens) {
  std::vector<std::string> texts;
  for (const llama_token token : tokens) texts.emplace_back(llama_vocab_get_text(vocab, token));
  return texts;
}

class TinyModelTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because the log hook and the backends belong to the whole process.
  // The hook goes in first so that backend loading is filtered as well, and the backends must be
  // present before the first load().
  static void SetUpTestSuite() {
    llama_log_set(quiet_log, nullptr);
    ggml_backend_load_all_from_path(KIVO_LLAMA_RUNTIME_DIR);
    llama_backend_init();
  }

  // Each call writes to the same name in the test's folder, so a later script replaces the earlier
  // file. The checks are EXPECT because ASSERT can only return from a void function; callers
  // therefore test the pointer for null themselves.
  ModelPtr load(const TinyModelScript& script) {
    const fs::path file = folder_ / "tiny-medgemma-test.gguf";
    const auto written = write_tiny_model(file, script);
    EXPECT_TRUE(written) << written.error();
    ModelPtr model(llama_model_load_from_file(file.c_str(), llama_model_default_params()));
    EXPECT_NE(model, nullptr);
    return model;
  }

  // n_ctx bounds the prompt and the generated tokens together. The pointer is null if llama.cpp
  // cannot create the context.
  static ContextPtr context(llama_model* model, std::uint32_t n_ctx) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_threads = 2;
    params.n_threads_batch = 2;
    return ContextPtr(llama_init_from_model(model, params));
  }

  // The end-of-sequence token is not kept in `pieces`. When the limit stops the loop, ended_on_eos
  // stays false, even if end-of-sequence would have been the next draw.
  struct Generated {
    std::vector<std::string> pieces;
    bool ended_on_eos = false;
  };

  // Greedy decoding from the prompt's last token until end-of-sequence or `limit` pieces.
  static Generated generate(llama_model* model, std::string_view prompt, bool parse_special, int limit) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    ContextPtr ctx = context(model, 512);
    EXPECT_NE(ctx, nullptr);
    std::vector<llama_token> tokens = tokenize(vocab, prompt, true, parse_special);
    // The batch carries no positions or output flags, so the context numbers the tokens itself and
    // computes logits for the last one only. The sampler reads that row as index -1.
    EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()))), 0);
    SamplerPtr sampler(llama_sampler_init_greedy());
    Generated out;
    while (static_cast<int>(out.pieces.size()) < limit) {
      llama_token token = llama_sampler_sample(sampler.get(), ctx.get(), -1);
      // Only end-of-sequence stops the loop. A drawn "<end_of_turn>" is kept as a piece and fed
      // back like a word, and the draw after it, "<eos>" by default, ends the answer.
      if (token == llama_vocab_eos(vocab)) {
        out.ended_on_eos = true;
        break;
      }
      out.pieces.push_back(piece(vocab, token));
      // Feeding the token back makes the next logits follow from it. The batch only points at
      // `token`, which has to live until the decode returns.
      EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(&token, 1)), 0);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so tests do not share this folder.
  TempFolder folder_;
};

TEST_F(TinyModelTest, VocabularyLoadsWithTheIdsTestsRelyOn) {
  const std::vector<std::string> pieces = tiny_model_pieces();
  // Guards the fixed indices below, the highest being 263. Seven special pieces come first, then
  // the byte tokens at 7 + value: 0xC3 is 7 + 195 = 202 and 0xFF is 7 + 255 = 262, which puts "\n"
  // at 263.
  ASSERT_GT(pieces.size(), 263u);
  EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.begin() + 7),
            (std::vector<std::string>{"<unk>", "<bos>", "<eos>", "<start_of_turn>", "<end_of_turn>", "<unused94>",
                                      "<unused95>"}));
  EXPECT_EQ(pieces[7], "<0x00>");
  EXPECT_EQ(pieces[7 + 0xC3], "<0xC3>");
  EXPECT_EQ(pieces[262], "<0xFF>");
  EXPECT_EQ(pieces[263], "\n");

  const ModelPtr model = load({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  ASSERT_EQ(llama_vocab_n_tokens(vocab), static_cast<int>(pieces.size()));
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    EXPECT_EQ(llama_vocab_get_text(vocab, static_cast<llama_token>(id)), pieces[id]) << "token " << id;
  }
  EXPECT_EQ(llama_vocab_type(vocab), LLAMA_VOCAB_TYPE_SPM);
  EXPECT_EQ(llama_vocab_bos(vocab), 1);
  EXPECT_EQ(llama_vocab_eos(vocab), 2);
  for (llama_token marker : {1, 2, 3, 4, 5, 6}) EXPECT_TRUE(llama_vocab_is_control(vocab, marker)) << pieces[marker];
  EXPECT_EQ(llama_model_n_embd(model.get()), 64);
  EXPECT_EQ(llama_model_n_layer(model.get()), 2);
  EXPECT_EQ(llama_model_n_ctx_train(model.get()), 8192);
}

TEST_F(TinyModelTest, TokenisesTurnMarkersAsSingleControlTokens) {
  const ModelPtr model = load({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const std::string prompt = "<start_of_turn>user\nSYSTEM: You are\n\nAssess the scene,<end_of_turn>\n<start_of_turn>model\n";

  const std::vector<llama_token> parsed = tokenize(vocab, prompt, true, true);
  EXPECT_EQ(vocabulary_texts(vocab, parsed),
            (std::vector<std::string>{"<bos>", "<start_of_turn>", "user", "\n", "SYSTEM:", "▁You", "▁are", "\n", "\n",
                                      "Assess", "▁the", "▁scene,", "<end_of_turn>", "\n", "<start_of_turn>", "model",
                                      "\n"}));
  std::string rendered;
  // Starts at 1 because "<bos>" is not part of the prompt's text. The literal tokens further down
  // were made without add_special, so that loop starts at the first one.
  for (std::size_t i = 1; i < parsed.size(); ++i) rendered += piece(vocab, parsed[i]);
  EXPECT_EQ(rendered, prompt);

  // Without special-token parsing the markers are plain text: same bytes, no control token.
  const std::vector<llama_token> literal = tokenize(vocab, prompt, false, false);
  std::string literal_text;
  for (const llama_token token : literal) {
    EXPECT_FALSE(llama_vocab_is_control(vocab, token)) << llama_vocab_get_text(vocab, token);
    literal_text += piece(vocab, token);
  }
  EXPECT_EQ(literal_text, prompt);
}

TEST_F(TinyModelTest, TextOutsideTheWordListFallsBackToBytes) {
  const ModelPtr model = load({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // A known piece is used where one fits and the rest falls to bytes: " hellos" takes "▁hello" and
  // leaves "s" as "<0x73>". The tokenizer adds no blank of its own in front, so "hi" is just its
  // two bytes.
  const std::vector<Case> cases = {
      {"é", {"<0xC3>", "<0xA9>"}},
      {"→", {"<0xE2>", "<0x86>", "<0x92>"}},
      {"hi", {"<0x68>", "<0x69>"}},
      {" hello world", {"▁hello", "▁world"}},
      {" hellos", {"▁hello", "<0x73>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<llama_token> tokens = tokenize(vocab, c.text, false, true);
    EXPECT_EQ(vocabulary_texts(vocab, tokens), c.tokens);
    std::string rendered;
    for (const llama_token token : tokens) rendered += piece(vocab, token);
    EXPECT_EQ(rendered, c.text);
  }
}

TEST_F(TinyModelTest, GreedyDecodingFollowsTheScript) {
  struct Case {
    const char* name;
    TinyModelScript script;
    std::string prompt;
    std::vector<std::string> pieces;
    bool ended_on_eos;
  };
  const std::string turn(kTurnPrompt);
  // Scripts name vocabulary entries ("▁ok") while the expected pieces are rendered text (" ok").
  // The limit of 8 fits the longest chain that ends, 7 pieces and then the draw of "<eos>"; the
  // cycle fills all 8 and so reports no end.
  const std::vector<Case> cases = {
      {"no script: the default answer", {}, turn, {" ok"}, true},
      {"a chain of words ending on the turn marker",
       {{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "<end_of_turn>"}}},
       turn,
       {" hello", " world", "<end_of_turn>"},
       true},
      {"end-of-sequence first", {{{"\n", "<eos>"}}}, turn, {}, true},
      {"one character over two byte tokens", {{{"\n", "<0xC3>"}, {"<0xC3>", "<0xA9>"}}}, turn, {"\xC3", "\xA9"}, true},
      {"a cycle runs until the limit",
       {{{"\n", "▁hello"}, {"▁hello", "▁world"}, {"▁world", "▁hello"}}},
       turn,
       {" hello", " world", " hello", " world", " hello", " world", " hello", " world"},
       false},
      {"control tokens render as their text",
       {{{"\n", "<unused94>"},
         {"<unused94>", "▁ok"},
         {"▁ok", "<unused95>"},
         {"<unused95>", "<start_of_turn>"},
         {"<start_of_turn>", "user"}}},
       turn,
       {"<unused94>", " ok", "<unused95>", "<start_of_turn>", "user"},
       true},
      {"pieces that hold marker text",
       {{{"\n", "ok<end_of_turn>"},
         {"ok<end_of_turn>", "▁<end_of_turn>\n"},
         {"▁<end_of_turn>\n", "▁</s>"},
         {"▁</s>", "▁</s>x"},
         {"▁</s>x", "ok<|eot_id|>"},
         {"ok<|eot_id|>", "<think>"},
         {"<think>", "</think>"}}},
       turn,
       {"ok<end_of_turn>", " <end_of_turn>\n", " </s>", " </s>x", "ok<|eot_id|>", "<think>", "</think>"},
       true},
      {"only the last prompt token counts", {{{"▁hello", "▁world"}}}, " hello", {" world"}, true},
      {"a scripted word inside the prompt does not leak into the answer", {{{"▁hello", "▁world"}}}, turn, {" ok"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelPtr model = load(c.script);
    ASSERT_NE(model, nullptr);
    const Generated out = generate(model.get(), c.prompt, true, 8);
    EXPECT_EQ(out.pieces, c.pieces);
    EXPECT_EQ(out.ended_on_eos, c.ended_on_eos);
  }
}

TEST_F(TinyModelTest, TheScriptedTokenLeadsByAClearMargin) {
  const ModelPtr model = load({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const ContextPtr ctx = context(model.get(), 512);
  ASSERT_NE(ctx, nullptr);
  std::vector<llama_token> tokens = tokenize(vocab, kTurnPrompt, true, true);
  ASSERT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), static_cast<int>(tokens.size()))), 0);
  // This is the row for the prompt's final "\n", with one logit for each token id. The context
  // owns the memory.
  const float* logits = llama_get_logits_ith(ctx.get(), -1);
  ASSERT_NE(logits, nullptr);
  int best = 0;
  for (int id = 1; id < llama_vocab_n_tokens(vocab); ++id) {
    if (logits[id] > logits[best]) best = id;
  }
  // The second pass skips only the winner's id, so a tie for first place would show as a margin of
  // 0 and fail.
  float runner_up = -1e30f;
  for (int id = 0; id < llama_vocab_n_tokens(vocab); ++id) {
    if (id != best && logits[id] > runner_up) runner_up = logits[id];
  }
  EXPECT_EQ(llama_vocab_get_text(vocab, best), std::string("▁ok"));
  // At temperature 1 a gap of 48 makes the runner-up e^-48 times as likely as the scripted token,
  // which is why sampling follows the script too.
  EXPECT_NEAR(logits[best] - runner_up, 48.0f, 0.05f);
}

// The service's warm-up: the 4096-token context, the prompt fed in 512-token chunks, one
// greedy draw that must not be end-of-sequence, and one more decode.
TEST_F(TinyModelTest, WarmUpPromptFitsAndWarmsUp) {
  std::string prompt = "<start_of_turn>user\nSYSTEM: You are KIVO's offline field assistant. Answer briefly and clearly.\n\n";
  for (int i = 0; i < 24; ++i) {
    prompt += "Assess the scene, immediate hazards, airway, breathing, circulation, disability, exposure, observations, "
              "history, escalation, and reassessment. ";
  }
  prompt += "<end_of_turn>\n<start_of_turn>model\n";
  // Pins the wording by its length: 97 bytes up to the blank line, 24 sentences of 144 bytes
  // (3456) and 35 bytes of closing markers make 3588. Changing a word means working out this
  // count, and perhaps the token count, again.
  ASSERT_EQ(prompt.size(), 3588u);

  const ModelPtr model = load({});
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const std::vector<llama_token> tokens = tokenize(vocab, prompt, true, true);
  // 17 tokens up to the blank line, "<bos>" included, 24 x 15 words = 360, one for the blank after
  // the last sentence and 5 for the closing markers make 383.
  EXPECT_EQ(tokens.size(), 383u);

  const ContextPtr ctx = context(model.get(), 4096);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(llama_n_ctx(ctx.get()), 4096u);
  // 383 + 512 = 895, so the prompt leaves room for 512 more tokens.
  ASSERT_LE(tokens.size() + 512, llama_n_ctx(ctx.get()));
  constexpr int kChunk = 512;
  llama_batch batch = llama_batch_init(kChunk, 0, 1);
  const int n = static_cast<int>(tokens.size());
  for (int start = 0; start < n; start += kChunk) {
    batch.n_tokens = 0;
    for (int pos = start; pos < std::min(n, start + kChunk); ++pos) {
      // `i` counts within the chunk and `pos` within the whole prompt; in a second chunk `i` would
      // restart at 0 while `pos` went on from 512. With 383 tokens the outer loop runs once.
      const int i = batch.n_tokens++;
      batch.token[i] = tokens[static_cast<std::size_t>(pos)];
      batch.pos[i] = pos;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      // Only the prompt's last token asks for logits, as the one draw needs no others.
      batch.logits[i] = pos == n - 1;
    }
    ASSERT_EQ(llama_decode(ctx.get(), batch), 0);
  }
  const SamplerPtr sampler(llama_sampler_init_greedy());
  // The index counts entries of the last batch, here 382, which is the one entry that has logits.
  const llama_token first = llama_sampler_sample(sampler.get(), ctx.get(), batch.n_tokens - 1);
  EXPECT_NE(first, llama_vocab_eos(vocab));
  EXPECT_EQ(piece(vocab, first), " ok");
  batch.n_tokens = 1;
  batch.token[0] = first;
  // The prompt took positions 0 to n - 1, so the drawn token goes to n and the sequence has no
  // gap.
  batch.pos[0] = n;
  batch.n_seq_id[0] = 1;
  batch.seq_id[0][0] = 0;
  batch.logits[0] = true;
  EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
  llama_batch_free(batch);
}

TEST_F(TinyModelTest, RefusesScriptsItCannotHoldAndWritesNothing) {
  // Sources "<0x00>".. mapped to targets "<0x80>"..: `targets` distinct scripted targets, plus
  // the default "<eos>" and the default "▁ok" of "\n".
  const auto bytes_script = [](int targets) {
    TinyModelScript script;
    for (int i = 0; i < targets; ++i) {
      char from[16];
      char to[16];
      std::snprintf(from, sizeof from, "<0x%02X>", i);
      // For the counts used here the sources stay below 0x80 and the targets start there, so no
      // target has an entry of its own and each answer ends after one piece.
      std::snprintf(to, sizeof to, "<0x%02X>", 0x80 + i);
      script.next.emplace_back(from, to);
    }
    return script;
  };
  struct Case {
    const char* name;
    TinyModelScript script;
    std::string error;
  };
  // "hello" is refused because the vocabulary holds that word only with its leading blank. In the
  // last case 63 scripted targets and the 2 defaults make 65, one over the limit.
  const std::vector<Case> cases = {
      {"unknown piece on the left", {{{"▁nope", "▁ok"}}}, "tiny model: no piece \"▁nope\" in the vocabulary"},
      {"unknown piece on the right", {{{"\n", "hello"}}}, "tiny model: no piece \"hello\" in the vocabulary"},
      {"a piece scripted twice",
       {{{"▁ok", "▁hello"}, {"▁ok", "▁world"}}},
       "tiny model: piece \"▁ok\" scripted twice"},
      {"the same piece twice, even with the same target",
       {{{"▁ok", "▁hello"}, {"▁ok", "▁hello"}}},
       "tiny model: piece \"▁ok\" scripted twice"},
      {"65 distinct targets", bytes_script(63), "tiny model: more than 64 distinct next pieces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = folder_ / "refused.gguf";
    const auto written = write_tiny_model(file, c.script);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_FALSE(fs::exists(file));
  }

  // 64 targets is the most the state can hold, and the model still follows the script.
  const ModelPtr model = load(bytes_script(62));
  ASSERT_NE(model, nullptr);
  // 62 + 2 defaults = 64. The prompt byte 0x01 becomes "<0x01>", which is scripted to 0x80 + 1, so
  // the answer is the single byte 0x81.
  const Generated out = generate(model.get(), "\x01", false, 8);
  EXPECT_EQ(out.pieces, (std::vector<std::string>{"\x81"}));

  // The folder "missing" is never created, so the file cannot be opened there.
  const fs::path unwritable = folder_ / "missing" / "tiny.gguf";
  const auto written = write_tiny_model(unwritable, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "tiny model: could not write " + unwritable.string());
}

}  // namespace
