// The translation commands over the translation client (models/nllb_sidecar), for the desktop
// commands translate_text, translate_batch (both asynchronous: they run on a worker of the
// application's task pool and send no desktop event) and translate_status, and for the HTTP
// routes that share their steps.
//
// A fault inside the translation work itself (an exception out of it) is caught and answered
// as "Task paniced: " (translate_text) or "Task panicked: " (translate_batch) with its
// description.
// Blocking (translate_status excepted); any thread. No state, no lock of their own.
#pragma once

#include "json/json_value.hpp"
#include "platform/result.hpp"
#include "records/speech_requests.hpp"

namespace kivo::commands {

// The translation with the request's codes echoed as received. Errors: "NLLB native
// translate failed: " + nllb::translate's text. Log lines under app_lib::commands::translate,
// each beginning "[api::translate_text] ".
Result<records::TranslateResponse> translate_text(const records::TranslateRequest& request);

// One translation per text, in order, or "NLLB batch translation failed: " + the first
// failure's text (no partial result). Logs nothing of its own.
Result<records::BatchTranslateResponse> translate_batch(const records::BatchTranslateRequest& request);

// {"ready": NLLB_READY}; never probes, never starts.
json::Value translate_status();

}  // namespace kivo::commands
