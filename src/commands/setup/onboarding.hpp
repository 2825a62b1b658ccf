// The first-run onboarding: the marker ".onboarding_complete" in the data directory, which
// carries the state to the next launch, and ONBOARDING_COMPLETE, which holds it for this
// one. Only load_onboarding_receipt turns the file into the flag, once per launch; the
// commands below set and clear both. The marker is one line of compact JSON,
// {"language":<code>,"version":1}, replaced whole by an atomic write.
//
// No lock: the flag is atomic, and of two overlapping complete/reset calls the last one
// decides the file. Any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::setup {

// False at launch. While it is false the start-up ends awaiting onboarding instead of
// warming the models, and the language-model paths refuse requests.
extern std::atomic<bool> ONBOARDING_COMPLETE;

// At start-up: sets the flag when the marker exists (its content is not read); otherwise
// leaves it. Logs which of the two it found. Never fails.
void load_onboarding_receipt();

// {complete: the flag, language: the marker's language text, else "en"}. Never fails.
json::Value onboarding_status();

// Writes the marker with `language` when it is at most 16 bytes of ASCII letters, digits
// and "-" (the empty code included), else with "en"; sets the flag and publishes the
// start-up phase "ready". {"status":"complete"}, or "Could not write onboarding marker: "
// and the error, with nothing changed.
Result<json::Value> onboarding_complete(const std::optional<std::string>& language);

// Clears the flag first, then removes the marker. {"status":"reset"}, or "Could not remove
// onboarding marker: " and the error (the flag stays cleared, the file stays).
Result<json::Value> reset_onboarding();

}  // namespace kivo::setup
