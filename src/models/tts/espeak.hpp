// espeak-ng, the external program that gives the pronunciation of a text as IPA. One run per
// utterance: the text goes to it through a private temporary file (it can hold patient text,
// and the temporary folder is shared with other accounts), the IPA comes back on its standard
// output. The program is looked for as runtime/espeak-ng/espeak-ng beside this program, then
// in a development checkout, else by the bare name "espeak-ng" on PATH.
// Blocking (run_espeak_ipa waits for the program, without a time limit); any thread, any
// number at once: every run has its own temporary file and its own child.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kivo::models::tts {

inline constexpr std::string_view kPhonemizerLogTarget = "app_lib::models::phonemizer";

// The espeak-ng voice that speaks a language: the 42 codes of the language table, several
// borrowing another language's voice (ps fa, so ar, km th, tl/jw/mg id, ha/ig/yo/xh/zu sw);
// any other text, and any code not exactly two bytes long, gets "en-us".
std::string_view espeak_voice_for_lang(std::string_view lang);

// <install dir>/runtime/espeak-ng/espeak-ng when it exists; else, for a program run from a
// build folder (a folder holding CMakeCache.txt, or a folder named "kivo", on the way up from
// the program), <that folder>/../../runtime/espeak-ng/espeak-ng when it exists; else none.
std::optional<std::string> locate_espeak();

// The IPA of the whole text, trimmed of white space. The temporary file is
// <temp>/kivo_espeak_<pid>_<uuid>.txt, created new (never through a planted file or link;
// another UUID when the name is taken) with mode 0600, and removed once the program has
// ended, whether it succeeded, failed or could not be started.
// Errors: "Failed to write espeak temp file: " + the system's text; "espeak-ng failed to
// execute: " + the system's text; "espeak-ng error: " + the program's standard error (as UTF-8,
// not trimmed) when it ends with a code other than 0.
Result<std::string> run_espeak_ipa(std::string_view text, std::string_view lang);

}  // namespace kivo::models::tts
