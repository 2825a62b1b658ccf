// The model command replies, byte for byte as the front end receives them, and their HTTP
// value forms.
#include "records/model_replies.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json_write.hpp"

namespace kivo::records {
namespace {

// The reply's status is derived from llm_ready alone: "ready" when it is true, "waiting"
// otherwise. The second case shows that a known model name is not enough.
TEST(ModelReplies, HealthStatesAndTheStatusThatFollowsReadiness) {
  struct Case {
    bool llm_ready;
    // An empty optional is written as an explicit null, so the llm_model key is present in either
    // case.
    std::optional<std::string> llm_model;
    std::string expected;
  };
  const Case cases[] = {
      {false, std::nullopt,
       R"({"status":"waiting","models_dir":"C:\\m","llm_ready":false,"llm_model":null,"tts_ready":true,)"
       R"("stt_ready":false,"translation_ready":true})"},
      {false, "medgemma-4b.gguf",
       R"({"status":"waiting","models_dir":"C:\\m","llm_ready":false,"llm_model":"medgemma-4b.gguf","tts_ready":true,)"
       R"("stt_ready":false,"translation_ready":true})"},
      {true, "medgemma-4b.gguf",
       R"({"status":"ready","models_dir":"C:\\m","llm_ready":true,"llm_model":"medgemma-4b.gguf","tts_ready":true,)"
       R"("stt_ready":false,"translation_ready":true})"},
  };
  for (const auto& c : cases) {
    // stt_ready stays false in each case, yet the third still reports "ready": the other engines'
    // flags do not hold the status back.
    HealthResponse health = make_health_response("C:\\m", c.llm_ready, c.llm_model, true, false, true);
    EXPECT_EQ(*write_health_response(health), c.expected);
    // A status set by hand that disagrees with the readiness is not what goes out.
    health.status = c.llm_ready ? "waiting" : "ready";
    EXPECT_EQ(*write_health_response(health), c.expected);
  }
  // The value form applies the same rule: the record is built with status "ready" and llm_ready
  // false, and "waiting" comes out. Its keys are sorted, unlike the declaration order of the
  // direct text.
  EXPECT_EQ(json::write_compact(health_response_to_value(HealthResponse{"ready", "/m", false, std::nullopt, false, true, false})),
            R"({"llm_model":null,"llm_ready":false,"models_dir":"/m","status":"waiting","stt_ready":true,)"
            R"("translation_ready":false,"tts_ready":false})");
}

TEST(ModelReplies, TranscriptionAndCompletion) {
  struct Case {
    TranscriptionResult result;
    std::string expected;
  };
  // Durations are written as the shortest text that identifies the float, with ".0" kept on whole
  // numbers. NaN has no JSON number, so it becomes null. Quotes, backslashes and newlines are
  // escaped while é passes through as it is.
  const Case cases[] = {
      {{"", "en", 0.0f}, R"({"text":"","language":"en","duration_seconds":0.0})"},
      {{"a", "es", 1.5f}, R"({"text":"a","language":"es","duration_seconds":1.5})"},
      {{"a", "es", 3.0f}, R"({"text":"a","language":"es","duration_seconds":3.0})"},
      {{"a", "es", 0.7f}, R"({"text":"a","language":"es","duration_seconds":0.7})"},
      {{"a", "es", std::numeric_limits<float>::quiet_NaN()}, R"({"text":"a","language":"es","duration_seconds":null})"},
      {{"say \"hi\"\\\nnow é", "fr", 2.5f}, R"({"text":"say \"hi\"\\\nnow é","language":"fr","duration_seconds":2.5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*write_transcription_result(c.result), c.expected);
  // Here the float is widened to a double before it is written, so 0.7f shows its nearest double,
  // 0.699999988079071, where the direct text gives 0.7.
  EXPECT_EQ(json::write_compact(transcription_result_to_value({"a", "es", 0.7f})),
            R"({"duration_seconds":0.699999988079071,"language":"es","text":"a"})");

  EXPECT_EQ(*write_inference_complete_response({"", 0, "unknown"}), R"({"text":"","tokens_generated":0,"model":"unknown"})");
  // 4294967295 is the largest unsigned 32-bit value; a writer going through a signed int would
  // print -1.
  EXPECT_EQ(*write_inference_complete_response({"ok", 4294967295u, "medgemma"}),
            R"({"text":"ok","tokens_generated":4294967295,"model":"medgemma"})");
}

}  // namespace
}  // namespace kivo::records
