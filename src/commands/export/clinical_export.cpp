/*
 * Fetches a stored patient and hands it to the renderer for the wanted format. The three
 * per-patient exports follow one path: load the record, pass a load error on unchanged, then
 * render with the current time. The clock is read here, so the renderers get their time as an
 * argument. The shift report skips the single load and renders from the list of active patients.
 */
#include "commands/export/clinical_export.hpp"

#include "commands/export/export_fields.hpp"
#include "commands/export/patient_ccda.hpp"
#include "commands/export/patient_html.hpp"
#include "commands/export/patient_pdf.hpp"
#include "commands/export/shift_report.hpp"
#include "platform/clock.hpp"

namespace kivo::commands {

Result<std::vector<std::uint8_t>> export_patient_pdf(std::string_view patient_id) {
  auto record = clinical::load_export_patient(patient_id);
  if (!record) return fail(std::move(record.error()));
  const std::string pdf = clinical::render_patient_pdf(*record, platform::now());
  // The renderer returns the PDF as a string used as a byte container; copying by iterators keeps
  // zero bytes.
  return std::vector<std::uint8_t>(pdf.begin(), pdf.end());
}

Result<std::string> export_patient_ccda(std::string_view patient_id) {
  auto record = clinical::load_export_patient(patient_id);
  if (!record) return fail(std::move(record.error()));
  return clinical::render_patient_ccda(patient_id, *record, platform::now());
}

Result<std::string> export_patient_html(std::string_view patient_id, const std::optional<std::string>& lang) {
  auto record = clinical::load_export_patient(patient_id);
  if (!record) return fail(std::move(record.error()));
  return clinical::render_patient_html(*record, lang.value_or("en"), platform::now(), clinical::service_translator());
}

Result<std::string> shift_report_html(const std::optional<std::string>& /*lang*/) {
  return clinical::render_shift_report(clinical::read_active_patients(), platform::now());
}

}  // namespace kivo::commands
