// The clinical documents made from stored patient records: one patient as a PDF, as a C-CDA
// document or as a printable HTML record (optionally machine-translated), and the shift
// report of every active patient. The desktop export commands and the HTTP export and
// discharge handoff routes call these.
//
// Each call reads the record files as they are at that moment, builds the whole document in
// memory and hands it back: nothing is written, named, cached or logged, and no record
// changes. The per-patient exports fail only while loading the record ("Invalid patient ID"
// before any file is touched, "Patient not found", or the store's reading or decryption
// text); once it is loaded, every missing or mistyped field takes its default. The shift
// report never fails. The local time zone (TZ) decides the times shown.
//
// Blocking (file reads and decryption; the HTML record also waits on the translation
// service for a language other than "en"); any thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::commands {

// The PDF file's bytes.
Result<std::vector<std::uint8_t>> export_patient_pdf(std::string_view patient_id);

// The C-CDA XML document.
Result<std::string> export_patient_ccda(std::string_view patient_id);

// The printable HTML record; `lang` absent means "en", the only language that is never sent to
// the translation service.
Result<std::string> export_patient_html(std::string_view patient_id, const std::optional<std::string>& lang);

// The shift report of all active patients as one HTML page, always in English: `lang` is
// accepted and changes nothing. Never fails.
Result<std::string> shift_report_html(const std::optional<std::string>& lang);

}  // namespace kivo::commands
