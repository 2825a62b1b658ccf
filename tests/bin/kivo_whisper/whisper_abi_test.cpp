// Our whisper.cpp header (1.9.1, the only one any package carries) against the prebuilt 1.8.3
// runtime it is linked with: the runtime is the release we expect, the parameter structs read
// through our header hold the values the library sets (a layout that drifted would read other
// fields' bytes), a struct of ours larger than the library's shows under AddressSanitizer when
// the last field of a copy the library allocated is read, and every function we call is there.
#include <dlfcn.h>
#include <whisper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <thread>

namespace {

TEST(WhisperRuntime, IsTheReleaseOurHeaderWasCheckedAgainst) { EXPECT_EQ(std::string(whisper_version()), "1.8.3"); }

void expect_library_context_defaults(const whisper_context_params& p) {
  EXPECT_TRUE(p.use_gpu);
  EXPECT_TRUE(p.flash_attn);
  EXPECT_EQ(p.gpu_device, 0);
  EXPECT_FALSE(p.dtw_token_timestamps);
  EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
  EXPECT_EQ(p.dtw_n_top, -1);
  EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
  EXPECT_EQ(p.dtw_aheads.heads, nullptr);
  EXPECT_EQ(p.dtw_mem_size, 134'217'728u);
}

TEST(WhisperRuntime, ContextDefaults) {
  expect_library_context_defaults(whisper_context_default_params());
  whisper_context_params* copy = whisper_context_default_params_by_ref();
  ASSERT_NE(copy, nullptr);
  expect_library_context_defaults(*copy);
  whisper_free_context_params(copy);
}

// Every field in declaration order; the strategy's own block is checked by the caller.
void expect_library_run_defaults(const whisper_full_params& p, whisper_sampling_strategy strategy) {
  const int threads = std::min(4, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(p.strategy, strategy);
  EXPECT_EQ(p.n_threads, threads);
  EXPECT_EQ(p.n_max_text_ctx, 16384);
  EXPECT_EQ(p.offset_ms, 0);
  EXPECT_EQ(p.duration_ms, 0);
  EXPECT_FALSE(p.translate);
  EXPECT_TRUE(p.no_context);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_FALSE(p.single_segment);
  EXPECT_FALSE(p.print_special);
  EXPECT_TRUE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_TRUE(p.print_timestamps);
  EXPECT_FALSE(p.token_timestamps);
  EXPECT_EQ(p.thold_pt, 0.01f);
  EXPECT_EQ(p.thold_ptsum, 0.01f);
  EXPECT_EQ(p.max_len, 0);
  EXPECT_FALSE(p.split_on_word);
  EXPECT_EQ(p.max_tokens, 0);
  EXPECT_FALSE(p.debug_mode);
  EXPECT_EQ(p.audio_ctx, 0);
  EXPECT_FALSE(p.tdrz_enable);
  EXPECT_EQ(p.suppress_regex, nullptr);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_FALSE(p.carry_initial_prompt);
  EXPECT_EQ(p.prompt_tokens, nullptr);
  EXPECT_EQ(p.prompt_n_tokens, 0);
  ASSERT_NE(p.language, nullptr);
  EXPECT_EQ(std::string(p.language), "en");
  EXPECT_FALSE(p.detect_language);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_FALSE(p.suppress_nst);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_EQ(p.max_initial_ts, 1.0f);
  EXPECT_EQ(p.length_penalty, -1.0f);
  EXPECT_EQ(p.temperature_inc, 0.2f);
  EXPECT_EQ(p.entropy_thold, 2.4f);
  EXPECT_EQ(p.logprob_thold, -1.0f);
  EXPECT_EQ(p.no_speech_thold, 0.6f);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.new_segment_callback_user_data, nullptr);
  EXPECT_EQ(p.progress_callback, nullptr);
  EXPECT_EQ(p.progress_callback_user_data, nullptr);
  EXPECT_EQ(p.encoder_begin_callback, nullptr);
  EXPECT_EQ(p.encoder_begin_callback_user_data, nullptr);
  EXPECT_EQ(p.abort_callback, nullptr);
  EXPECT_EQ(p.abort_callback_user_data, nullptr);
  EXPECT_EQ(p.logits_filter_callback, nullptr);
  EXPECT_EQ(p.logits_filter_callback_user_data, nullptr);
  EXPECT_EQ(p.grammar_rules, nullptr);
  EXPECT_EQ(p.n_grammar_rules, 0u);
  EXPECT_EQ(p.i_start_rule, 0u);
  EXPECT_EQ(p.grammar_penalty, 100.0f);
  EXPECT_FALSE(p.vad);
  EXPECT_EQ(p.vad_model_path, nullptr);
  EXPECT_EQ(p.vad_params.threshold, 0.5f);
  EXPECT_EQ(p.vad_params.min_speech_duration_ms, 250);
  EXPECT_EQ(p.vad_params.min_silence_duration_ms, 100);
  EXPECT_EQ(p.vad_params.max_speech_duration_s, FLT_MAX);
  EXPECT_EQ(p.vad_params.speech_pad_ms, 30);
  EXPECT_EQ(p.vad_params.samples_overlap, 0.1f);
}

TEST(WhisperRuntime, RunDefaultsOfBothStrategies) {
  struct Case {
    whisper_sampling_strategy strategy;
    int best_of;
    int beam_size;
  };
  const Case cases[] = {
      {WHISPER_SAMPLING_GREEDY, 5, -1},
      {WHISPER_SAMPLING_BEAM_SEARCH, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy == WHISPER_SAMPLING_GREEDY ? "greedy" : "beam search");
    const whisper_full_params by_value = whisper_full_default_params(c.strategy);
    expect_library_run_defaults(by_value, c.strategy);
    EXPECT_EQ(by_value.greedy.best_of, c.best_of);
    EXPECT_EQ(by_value.beam_search.beam_size, c.beam_size);
    EXPECT_EQ(by_value.beam_search.patience, -1.0f);

    // Allocated by the library at its own size: reading our last field past its end is a
    // heap overflow that AddressSanitizer stops at.
    whisper_full_params* copy = whisper_full_default_params_by_ref(c.strategy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->vad_params.samples_overlap, 0.1f);
    expect_library_run_defaults(*copy, c.strategy);
    whisper_free_params(copy);
  }
}

TEST(WhisperRuntime, EveryFunctionTheServiceCallsIsExported) {
  void* library = dlopen("libwhisper.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the test is linked with the runtime, so it is loaded already";
  void* ggml = dlopen("libggml.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(ggml, nullptr);
  const char* const whisper_symbols[] = {
      "whisper_version",
      "whisper_context_default_params",
      "whisper_init_from_file_with_params_no_state",
      "whisper_free",
      "whisper_init_state",
      "whisper_free_state",
      "whisper_full_default_params",
      "whisper_full_with_state",
      "whisper_full_n_segments_from_state",
      "whisper_full_get_segment_text_from_state",
      "whisper_full_lang_id_from_state",
      "whisper_lang_id",
      "whisper_lang_str",
  };
  for (const char* name : whisper_symbols) EXPECT_NE(dlsym(library, name), nullptr) << name;
  EXPECT_NE(dlsym(ggml, "ggml_backend_load_all_from_path"), nullptr);
  dlclose(ggml);
  dlclose(library);
}

TEST(WhisperRuntime, LanguageTableLookups) {
  struct Case {
    const char* lang;
    int id;
  };
  // Codes and English names, case-sensitive; no regional forms.
  const Case cases[] = {{"en", 0}, {"english", 0}, {"de", 2}, {"german", 2}, {"sw", 59},
                        {"EN", -1}, {"English", -1}, {"en-US", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    EXPECT_EQ(whisper_lang_id(c.lang), c.id);
  }
  EXPECT_EQ(std::string(whisper_lang_str(2)), "de");
  EXPECT_EQ(whisper_lang_str(100000), nullptr);
}

}  // namespace
