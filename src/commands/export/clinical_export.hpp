// The clinical documents made from stored patient records: one patient as a PDF, as a
// printable HTML record or as a C-CDA document, and the shift report of every patient. The
// HTTP export and handoff routes and the desktop export commands call these.
//
// This build has no document writers: every export fails with kExportUnavailable, whose
// "unavailable" the HTTP layer answers as 503, so callers keep their final shape and their
// failure paths are live until the writers replace these bodies. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::commands {

inline constexpr std::string_view kExportUnavailable = "Clinical export is unavailable in this build";

// The PDF file's bytes.
inline Result<std::vector<std::uint8_t>> export_patient_pdf(std::string_view /*patient_id*/) {
  return fail(std::string(kExportUnavailable));
}

// The C-CDA XML document.
inline Result<std::string> export_patient_ccda(std::string_view /*patient_id*/) {
  return fail(std::string(kExportUnavailable));
}

// The printable HTML record; `lang` absent means "en".
inline Result<std::string> export_patient_html(std::string_view /*patient_id*/,
                                               const std::optional<std::string>& /*lang*/) {
  return fail(std::string(kExportUnavailable));
}

// The shift report of all patients as one HTML page; `lang` absent means "en".
inline Result<std::string> shift_report_html(const std::optional<std::string>& /*lang*/) {
  return fail(std::string(kExportUnavailable));
}

}  // namespace kivo::commands
