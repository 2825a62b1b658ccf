// kivo-triage's translation client: one POST /translate to kivo_nllb per text (per part of a
// long text), with the
// two-letter codes as the caller gave them, the text unchanged and the service token. Each call
// builds its own client (5 s to connect, 120 s for the whole exchange), so translations may be
// in flight side by side; the service runs them one at a time. The service is started first
// (nllb::ensure) only while NLLB_READY is clear or the port is no longer held by the service
// (nllb_listener_is_ours; a refused connection clears the flag and starts it once more); once it
// is set and the holder checked a translation costs one
// exchange and nothing else. A failed request leaves the flag set.
//
// Log lines under app_lib::models::nllb, each beginning "[nllb::translate] ".
// Blocking; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::models {
namespace nllb {

// Checks, in this order: "Translation text is required" (empty or only white space; nothing
// is sent and nothing started), "Unsupported source language code: " + source,
// "Unsupported target language code: " + target. Then nllb::ensure's texts unchanged;
// "NLLB HTTP client setup failed: ", "NLLB request failed: " + the client's text, "NLLB
// response parse: " + the parser's text; the service's own `error` text unchanged; "NLLB
// completed without producing translated text". The reply's `translated` comes back cleaned:
// split at white space, every word that is one of the 42 NLLB codes in any letter case
// dropped, the rest joined with single spaces. A text over kTranslationChunkBytes goes as
// one request per part (translation_chunks.hpp), the cleaned translations joined in order.
Result<std::string> translate(std::string_view text, std::string_view source, std::string_view target);

}  // namespace nllb

// Each text through nllb::translate in list order, one request after the other; the first
// failure ends the batch with its text (later texts are not sent, earlier results dropped).
// An empty list is an empty list: no request, no start.
Result<std::vector<std::string>> translate_texts(const std::vector<std::string>& texts, std::string_view source,
                                                 std::string_view target);

}  // namespace kivo::models
