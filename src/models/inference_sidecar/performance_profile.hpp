// The operator's performance profile: "low" (the CPU build, kivo_inference) or "high" (the
// GPU build, kivo_inference_gpu), kept in `.performance_profile` in the models directory as
// exactly "low" or "high", written in place (mode 0600). The supervisor reads it at every
// choice of a program; changing it stops the service this program started and starts
// nothing: the next warm-up starts the build it names. An external service is left running.
// Neither command writes to the event log or the program log. Blocking; any thread.
#pragma once

#include <optional>
#include <string>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::models {

// "high" for that word in any letter case with white space around it; "low" for anything
// else: the word itself, other content, an empty, missing, unreadable or non-UTF-8 file.
std::string read_performance_profile();

// {accelerated, accelerator_available, active, requested}: what the service on port 8000 says
// of itself on /health (`accelerated` when a boolean, else false; `performance_tier` when a
// text, else "stopped"), whether any GPU-build path beside kivo-triage exists, and the stored
// profile. Never fails.
json::Value inference_performance_status();

// `profile` trimmed and lower-cased must be "low" or "high" ("Performance profile must be low
// or high", nothing changed). The file is written ("Could not save performance profile: " and
// the system's text, the service untouched); then the managed child, if any, is killed, the
// ready and accelerated flags are cleared, and the status is returned.
Result<json::Value> set_inference_performance(const std::string& profile);

}  // namespace kivo::models
