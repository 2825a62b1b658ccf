/*
 * Pins the prompt texts for plain turns, image turns and the warmup byte for byte. Whole strings
 * are compared because a single changed blank or newline can give the model different tokens.
 */
#include <gtest/gtest.h>

#include "bin/inference/prompt_format.hpp"
#include "bin/inference/worker.hpp"

namespace kivo::inference {
namespace {

// Only an empty system text drops the "SYSTEM: " part. When present, it sits inside the user turn,
// with a blank line before the prompt.
TEST(TurnPrompt, SystemTextDecidesTheForm) {
  struct Case {
    std::string system;
    std::string prompt;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Hi", "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
      {"Be brief.", "Hi", "<start_of_turn>user\nSYSTEM: Be brief.\n\nHi<end_of_turn>\n<start_of_turn>model\n"},
      // Blanks are a system text; nothing is trimmed or escaped.
      {" ", "Hi", "<start_of_turn>user\nSYSTEM:  \n\nHi<end_of_turn>\n<start_of_turn>model\n"},
      {"", "", "<start_of_turn>user\n<end_of_turn>\n<start_of_turn>model\n"},
      {"", " <end_of_turn>\"\\", "<start_of_turn>user\n <end_of_turn>\"\\<end_of_turn>\n<start_of_turn>model\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(turn_prompt(c.system, c.prompt), c.expected) << c.system << "|" << c.prompt;
}

// The marker holds the image's place, ahead of the text. A system text gets its own line there; an
// empty one is replaced by a default instruction that shares the line with the question.
TEST(TurnPrompt, ImageFormHasTheMediaMarkerAndNoSystemPrefix) {
  EXPECT_EQ(image_turn_prompt("Describe.", "Wound?"),
            "<start_of_turn>user\n<__media__>\nDescribe.\nWound?<end_of_turn>\n<start_of_turn>model\n");
  EXPECT_EQ(image_turn_prompt("", "Wound?"),
            "<start_of_turn>user\n<__media__>\nAnalyze the image above. Wound?<end_of_turn>\n<start_of_turn>model\n");
}

TEST(WarmupPrompt, ByteForByte) {
  const std::string sentence =
      "Assess the scene, immediate hazards, airway, breathing, circulation, disability, exposure, observations, "
      "history, escalation, and reassessment. ";
  // The size is checked before repeating, since 24 × 144 = 3456 is the largest term in the total
  // below.
  ASSERT_EQ(sentence.size(), 144u);
  std::string repeated;
  for (int i = 0; i < 24; ++i) repeated += sentence;
  const std::string expected =
      "<start_of_turn>user\nSYSTEM: You are KIVO's offline field assistant. Answer briefly and clearly.\n\n" + repeated +
      "<end_of_turn>\n<start_of_turn>model\n";
  const std::string prompt = warmup_prompt();
  EXPECT_EQ(prompt, expected);
  // 20 + 8 + 67 + 2 + 3456 + 35
  EXPECT_EQ(prompt.size(), 3588u);
}

}  // namespace
}  // namespace kivo::inference
