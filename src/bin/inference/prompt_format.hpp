// The turn prompts the model is given. System and prompt are inserted byte for byte: no
// trimming, no escaping, no removal of marker texts a user may type. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace kivo::inference {

// "<start_of_turn>user\nSYSTEM: " + system + "\n\n" + prompt + "<end_of_turn>\n<start_of_turn>model\n",
// or without the SYSTEM part when system is empty (a system text of blanks is not empty).
std::string turn_prompt(std::string_view system, std::string_view prompt);

// The same turn with the media marker, for an image: "<start_of_turn>user\n<__media__>\n" +
// system + "\n" + prompt + ..., or "Analyze the image above. " + prompt without a system.
std::string image_turn_prompt(std::string_view system, std::string_view prompt);

}  // namespace kivo::inference
