/*
 * Assembles one user turn by appending to a string, then opens the model's turn so that generation
 * continues as the reply.
 */
#include "bin/inference/prompt_format.hpp"

namespace kivo::inference {
namespace {
constexpr std::string_view kTurnEnd = "<end_of_turn>\n<start_of_turn>model\n";
}

std::string turn_prompt(std::string_view system, std::string_view prompt) {
  std::string out = "<start_of_turn>user\n";
  if (!system.empty()) {
    out += "SYSTEM: ";
    out += system;
    out += "\n\n";
  }
  out += prompt;
  out += kTurnEnd;
  return out;
}

std::string image_turn_prompt(std::string_view system, std::string_view prompt) {
  // The marker comes before all text, which the default wording "the image above" relies on.
  std::string out = "<start_of_turn>user\n<__media__>\n";
  if (!system.empty()) {
    out += system;
    out += "\n";
  } else {
    out += "Analyze the image above. ";
  }
  out += prompt;
  out += kTurnEnd;
  return out;
}

}  // namespace kivo::inference
