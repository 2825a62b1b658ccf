// The patient record as one self-contained, printable HTML page, in English or machine-
// translated from English into the export language: every fixed label, the value words and
// a few free texts (status, mechanism, summaries, note texts, the notes) go one at a time to
// the translation service, in page order, while the page is built. Nothing is cached: a word
// used twice is asked for twice. A translation that fails leaves that one text in English and
// the page goes on; translation never fails the export. Every text is escaped after it is
// translated, so whatever the service answers is shown as text, never taken as markup.
// Blocking while it translates (each request waits for its answer or its time limit); any
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace kivo::commands::clinical {

// English text and target language to the translation, or an error.
using ExportTranslator = std::function<Result<std::string>(std::string_view text, std::string_view target)>;

// The translation service's client, source language "en".
ExportTranslator service_translator();

// The text translated into `lang` and escaped: the language "en" and blank texts (empty or
// white space only) never reach the translator; a failed translation keeps the text.
std::string translate_export_text(std::string_view lang, std::string_view text, const ExportTranslator& translate);

// The page for `lang` ("en" writes it in English without a single request) at `now`.
std::string render_patient_html(const json::Value& record, std::string_view lang, platform::SystemTime now,
                                const ExportTranslator& translate);

}  // namespace kivo::commands::clinical
