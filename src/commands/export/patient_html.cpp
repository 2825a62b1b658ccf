/*
 * Builds a printable page as one string, appended from top to bottom. render_patient_html reads
 * fields of the record and feeds them to a Page, which holds the text so far, the target language
 * and the translator. Page::t translates and escapes, Page::esc only escapes, and operator<<
 * writes its argument as it is, so that argument must be markup or text already escaped. Requests
 * go out while the page is written, so moving a statement moves its request too. At the end take
 * hands over the finished string, after which the Page is not used again.
 */
#include "commands/export/patient_html.hpp"

#include <array>

#include "commands/export/export_fields.hpp"
#include "models/nllb_sidecar/nllb_client.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::clinical {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // " — "

// The size is part of the type: a thirteenth rule needs the 12 raised or the array does not
// compile, while a removed rule with the 12 kept leaves an empty view, written as a blank line.
constexpr std::array<std::string_view, 12> kStyleRules = {
    "*{margin:0;padding:0;box-sizing:border-box}",
    "body{font-family:system-ui,-apple-system,sans-serif;font-size:12px;padding:16px;color:#111;max-width:800px;margin:0 auto}",
    "h1{font-size:18px;border-bottom:2px solid #111;padding-bottom:6px;margin-bottom:10px}",
    "h2{font-size:13px;background:#eee;padding:4px 8px;margin:12px 0 6px;text-transform:uppercase;letter-spacing:0.5px}",
    "table{width:100%;border-collapse:collapse;margin-bottom:10px}",
    "td,th{border:1px solid #bbb;padding:4px 6px;text-align:left;font-size:11px}",
    "th{background:#ddd;font-weight:600}",
    ".pri{display:inline-block;padding:3px 10px;color:#fff;font-weight:bold;border-radius:4px;font-size:12px}",
    ".grid{display:grid;grid-template-columns:1fr 1fr;gap:4px}",
    ".grid span{background:#f5f5f5;padding:3px 6px;border:1px solid #ddd;font-size:11px}",
    ".footer{text-align:center;font-size:9px;color:#666;margin-top:16px;padding-top:8px;border-top:1px solid #ddd}",
    "@media print{body{padding:0}}",
};

// The page under construction. Every translated text is asked for at the moment it is
// written, so the requests follow the page's order (function arguments would not: their
// order of evaluation is unspecified, hence one statement per translated text below).
class Page {
 public:
  // Keeps a view and a reference, not copies, so the language text and the translator must outlive
  // the Page. In render_patient_html both are parameters, which do.
  Page(std::string_view lang, const ExportTranslator& translate) : lang_(lang), translate_(translate) {}

  std::string t(std::string_view english) const { return translate_export_text(lang_, english, translate_); }

  // Appends without escaping. In a chain of << the left operand is evaluated before the right one
  // (guaranteed since C++17), so several t calls in one chain still send their requests from left
  // to right.
  Page& operator<<(std::string_view text) {
    out_ += text;
    return *this;
  }
  Page& esc(std::string_view text) {
    append_escaped_xml(text, out_);
    return *this;
  }
  Page& number(double value) {
    append_number(value, out_);
    return *this;
  }
  // One grid line: the label, ": ", then the value.
  Page& grid_line(std::string_view english_label, std::string_view value) {
    // The value arrives finished and escaped, computed before this label is requested. That suits
    // values that need no translation; one that does belongs in the overload below, or its request
    // would go out ahead of its label's.
    const std::string label = t(english_label);
    return *this << "<span>" << label << ": " << value << "</span>";
  }
  // For values that are translated themselves: the callable runs only after the label's request,
  // which keeps the page order. Its result is written as is, so it must return escaped text.
  Page& grid_line(std::string_view english_label, const std::function<std::string()>& value) {
    const std::string label = t(english_label);
    const std::string shown = value();
    return *this << "<span>" << label << ": " << shown << "</span>";
  }

  // Moves the text out, so call it once, as the last step.
  std::string take() { return std::move(out_); }

 private:
  std::string_view lang_;
  const ExportTranslator& translate_;
  std::string out_;
};

// The escaped text items joined, or the (already translated) fallback when that is empty.
std::string join_string_list(const json::Value& value, std::string_view key, std::string fallback) {
  // A missing list and one that joins to nothing both end in the fallback. The fallback is
  // returned as is, so callers pass text that is already escaped, here the result of t.
  auto items = text_list_at(value, key);
  std::string joined = items ? join_escaped(*items) : std::string();
  return joined.empty() ? fallback : joined;
}

std::string escaped_or(const json::Value& value, std::string_view key, std::string_view fallback) {
  return escape_xml(text_or(value, key, fallback));
}

}  // namespace

ExportTranslator service_translator() {
  return [](std::string_view text, std::string_view target) { return models::nllb::translate(text, "en", target); };
}

std::string translate_export_text(std::string_view lang, std::string_view text, const ExportTranslator& translate) {
  // The comparison is exact: a tag such as "en-GB" counts as another language and goes to the
  // translator. Blank text comes back with its white space kept.
  if (lang == "en" || text::trim_white_space(text).empty()) return escape_xml(text);
  // The translator gets the raw text. Escaping before this call would send it entities such as
  // "&amp;" in place of the characters.
  Result<std::string> translated = translate(text, lang);
  return escape_xml(translated ? std::string_view(*translated) : text);
}

std::string render_patient_html(const json::Value& record, std::string_view lang, platform::SystemTime now,
                                const ExportTranslator& translate) {
  const json::Value& triage = group_at(record, "triage");
  const json::Value& vitals = group_at(record, "initialVitals");
  const json::Value& diet = group_at(record, "dietaryProfile");
  // Escaped here once because it is written twice with plain <<, in the title and in the heading.
  // Passing it through esc as well would turn "&amp;" into "&amp;amp;".
  const std::string name = escaped_or(record, "name", "Unknown");
  const auto yes_no = [](bool yes) { return yes ? std::string_view("Yes") : std::string_view("No"); };

  Page page(lang, translate);
  // Requested once and used for both the title element and the heading.
  const std::string title = page.t("PATIENT RECORD");
  page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << title << kDash << name << "</title>\n<style>\n";
  for (std::string_view rule : kStyleRules) page << "  " << rule << "\n";
  page << "</style></head><body>\n";

  page << "<h1>" << title << kDash << name << " <span class=\"pri\" style=\"background:" << priority_colour(record)
       << "\">";
  // The priority is escaped but not translated, so it reads the same in each export language.
  page.esc(text_or(triage, "priority", "--")) << "</span></h1>\n";

  page << "<p>ID: ";
  page.esc(text_or(record, "id", "")) << " | " << page.t("Generated") << ": ";
  page.esc(display_stamp(now)) << " | " << page.t("Status") << ": ";
  // The status is one of the record values that is translated; an empty one makes no request.
  page << page.t(text_or(record, "status", "")) << "</p>\n";

  page << "<h2>" << page.t("DEMOGRAPHICS") << "</h2>\n<div class=\"grid\">\n";
  // A value nobody recorded is a dash, never a 0 that reads as a measurement.
  const std::optional<double> age = recorded_number(record, "age");
  // The test is whether an age was recorded, not whether it is nonzero, so an age of 0 is still
  // shown with its unit.
  page.grid_line("Age", age ? format_number(*age) + " " + escaped_or(record, "ageUnit", "") : number_or_dash(age)) << "\n";
  page.grid_line("Sex", escaped_or(record, "sex", "--")) << "\n";
  page.grid_line("Weight", number_or_dash(recorded_number(record, "weight"), " kg")) << "\n";
  page.grid_line("Pregnant", [&] { return page.t(yes_no(flag_at(record, "pregnant"))); }) << "\n";
  page.grid_line("Language", escaped_or(record, "spokenLanguage", "--")) << "\n";
  page.grid_line("Next of Kin", escaped_or(record, "nextOfKin", "--")) << "\n";
  // Only the label and the words "None known" are translated; the allergy texts themselves are
  // shown as recorded.
  page.grid_line("Allergies", [&] {
    auto allergies = text_list_at(record, "allergies");
    return allergies ? join_escaped(*allergies) : page.t("None known");
  }) << "\n";
  // With ward "3A" and room "12" the English line reads "Ward: 3A / Bed: 12". "Bed" is requested
  // inside the callable so that it follows the request for "Ward".
  page.grid_line("Ward", [&] {
    std::string ward = escaped_or(record, "wardId", "") + " / ";
    ward += page.t("Bed");
    return ward + ": " + escaped_or(record, "roomNumber", "");
  }) << "\n</div>\n";

  page << "<h2>" << page.t("ADMISSION") << "</h2>\n<div class=\"grid\">\n";
  page.grid_line("Admitted", escaped_or(record, "admittedAt", "--")) << "\n";
  page.grid_line("Mechanism", [&] { return page.t(text_or(record, "mechanism", "--")); }) << "\n";
  page.grid_line("Injury Time", escaped_or(record, "injuryTime", "--")) << "\n</div>\n";

  page << "<h2>" << page.t("TRIAGE") << "</h2>\n<div class=\"grid\">\n";
  page.grid_line("Priority", escaped_or(triage, "priority", "--") + " (" + escaped_or(triage, "priorityLabel", "") + ")")
      << "\n";
  page.grid_line("Hemorrhage Class", escaped_or(triage, "hemoClass", "--")) << "\n";
  page << "<span>GCS: " << escaped_or(triage, "gcsCat", "--") << "</span>\n</div>\n";

  page << "<h2>" << page.t("INITIAL VITALS") << "</h2>\n<div class=\"grid\">\n";
  // Reads from the initial vitals only and appends the unit to the number. The labels written by
  // the next statement are fixed abbreviations and cost no request.
  const auto vital = [&](std::string_view key, std::string_view unit) { return number_or_dash(recorded_number(vitals, key), unit); };
  // The degree sign and the "C" are separate literals because C is a hex digit: joined, the escape
  // would read on as \xB0C, which does not fit in a char.
  page << "<span>HR: " << vital("hr", "") << "</span><span>SBP: " << vital("sbp", "") << "</span>\n<span>RR: "
       << vital("rr", "") << "</span><span>SpO2: " << vital("spo2", "%") << "</span>\n<span>GCS: " << vital("gcs", "")
       << "</span><span>Temp: " << vital("temp", "\xC2\xB0" "C") << "</span>\n";
  page.grid_line("Pain", vital("pain", "/10")) << "\n</div>\n";

  page << "<h2>" << page.t("DIETARY / NUTRITION PROFILE") << "</h2><div class=\"grid\">";
  // The stored diet and texture, and the fallback "Regular", stay untranslated; only their labels
  // are requested.
  page.grid_line("Diet", escaped_or(diet, "diet", "Regular"));
  page.grid_line("Texture", escaped_or(diet, "texture", "Regular"));
  // The fallback is an argument, so "None known" is requested before the list is looked at, even
  // when the list has items. The next line does the same with "None".
  page.grid_line("Food allergies", [&] { return join_string_list(diet, "foodAllergies", page.t("None known")); });
  page.grid_line("Restrictions", [&] { return join_string_list(diet, "restrictions", page.t("None")); });
  page.grid_line("Feeding assistance", [&] { return page.t(yes_no(flag_at(diet, "feedingAssistance"))); });
  // text_or picks the note or "None" first and t translates the pick, so the fallback is
  // translated too.
  page.grid_line("Notes", [&] { return page.t(text_or(diet, "notes", "None")); });
  page << "</div>\n";

  // With a missing or empty list the whole section is left out, heading included, and its four
  // label requests are not made.
  if (const json::Array* events = array_at(record, "events"); events && !events->empty()) {
    page << "<h2>" << page.t("TIMELINE EVENTS") << "</h2><table><tr><th>" << page.t("Time") << "</th><th>"
         << page.t("Type") << "</th><th>" << page.t("Summary") << "</th></tr>";
    // Each row makes at most one request, for its summary. With ten events that have summaries,
    // another language costs 4 + 10 = 14 requests for this section.
    for (const json::Value& event : *events) {
      page << "<tr><td>";
      page.esc(text_or(event, "timestamp", "")) << "</td><td>";
      page.esc(text_or(event, "type", "")) << "</td><td>" << page.t(text_or(event, "summary", "")) << "</td></tr>";
    }
    page << "</table>";
  }
  page << "\n";

  if (const json::Array* drugs = array_at(group_at(record, "plan"), "drugs"); drugs && !drugs->empty()) {
    page << "<h2>" << page.t("MEDICATIONS") << "</h2><table><tr><th>" << page.t("Drug") << "</th><th>" << page.t("Dose")
         << "</th><th>" << page.t("Route") << "</th><th>" << page.t("Regimen") << "</th></tr>";
    // Drug cells are escaped only, so a translation cannot alter a name, dose, route or regimen.
    // However many rows there are, the section costs five requests, for its heading and columns.
    for (const json::Value& drug : *drugs) {
      page << "<tr><td>";
      page.esc(text_or(drug, "name", "")) << "</td><td>";
      page.esc(text_or(drug, "dose", "")) << "</td><td>";
      page.esc(text_or(drug, "route", "")) << "</td><td>";
      page.esc(text_or(drug, "regimen", "")) << "</td></tr>";
    }
    page << "</table>";
  }
  page << "\n";

  page << "<h2>" << page.t("NOTES") << "</h2>\n";
  // The notes heading is already written, so a record without entries still shows the section,
  // with the general notes or "None" below it.
  if (const json::Array* entries = array_at(record, "noteEntries")) {
    for (const json::Value& entry : *entries) {
      page << "<div style='margin-bottom:4px'><strong>";
      page.esc(text_or(entry, "author", "")) << "</strong> (";
      // The entry's text is translated, while its author and date are shown as stored.
      page.esc(text_or(entry, "date", "")) << "): " << page.t(text_or(entry, "text", "")) << "</div>";
    }
  }
  page << "<p>" << page.t(text_or(record, "notes", "None")) << "</p>\n";
  // The footer is fixed text outside the translation, the same in each language.
  page << "<div class=\"footer\">Zurir Iroz" << kDash << "Air-Gapped Triage System" << kDash
       << "CONFIDENTIAL</div>\n</body></html>";
  return page.take();
}

}  // namespace kivo::commands::clinical
