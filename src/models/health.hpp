// The readiness report of the four local models: which of them the models directory holds,
// and whether the language-model service has been marked ready by its supervisor. The
// desktop command get_health and the public health routes of the HTTP API answer with it.
//
// get_health reads only directory listings and metadata (never a file's contents), makes no
// network request and never fails: a missing or unreadable models directory reports nothing
// ready. Any thread.
#pragma once

#include <atomic>
#include <filesystem>

#include "records/model_replies.hpp"

namespace kivo::models {

// Set by the language-model supervisor once its service has passed its start-up, cleared
// when the service stops or is switched; false at launch.
extern std::atomic<bool> INFERENCE_READY;

// The command reply writes its keys in the record's declared order; the HTTP answer sorts them.
using HealthReport = records::HealthResponse;

// The report for `models` (a test's folder); the default is storage::models_dir().
HealthReport get_health();
HealthReport get_health(const std::filesystem::path& models);

}  // namespace kivo::models
