/*
 * Turns a record into a PDF file in three steps, with the PDF syntax written by hand.
 * pdf_text_lines lays the record out as plain English lines, wrap_pdf_lines cuts them to a byte
 * limit, and write_pdf escapes them, spreads them over pages and adds the table of byte offsets
 * that readers use to find objects. The order matters: write_pdf does not check line length, and
 * escaping before wrapping would count the added backslashes and could split an escape pair.
 * render_patient_pdf runs the chain, and the functions share no mutable state.
 */
#include "commands/export/patient_pdf.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "commands/export/export_fields.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands::clinical {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // " — "

std::string_view yes_no(bool yes) { return yes ? "Yes" : "No"; }

// The text items joined when that gives any text, else the fallback.
std::string joined_or(const json::Value& value, std::string_view key, std::string_view fallback) {
  // The items are joined unescaped, because write_pdf escapes whole lines later. A missing list
  // and one that joins to nothing both give the fallback.
  auto items = text_list_at(value, key);
  std::string joined = items ? join_plain(*items, ", ") : std::string();
  return joined.empty() ? std::string(fallback) : joined;
}

std::string number(double value) { return format_number(value); }

// Used for both the initial and the logged vitals, so the two lines have the same columns and can
// be compared.
std::string vitals_line(std::optional<double> hr, std::optional<double> sbp, std::optional<double> rr,
                        std::optional<double> spo2, std::optional<double> gcs) {
  return fmt::format("  HR: {}  |  SBP: {}  |  RR: {}  |  SpO2: {}  |  GCS: {}", number_or_dash(hr), number_or_dash(sbp),
                     number_or_dash(rr), number_or_dash(spo2, "%"), number_or_dash(gcs));
}

}  // namespace

// The stamp comes in as text and no clock is read here, so the lines depend on the arguments
// alone.
std::vector<std::string> pdf_text_lines(const json::Value& record, std::string_view stamp) {
  const json::Value& diet = group_at(record, "dietaryProfile");
  const json::Value& triage = group_at(record, "triage");
  const json::Value& vitals = group_at(record, "initialVitals");
  const std::string_view name = text_or(record, "name", "Unknown");

  std::vector<std::string> lines;
  // Only a capacity hint. A record without events gives 24 to 28 lines, and a timeline adds two
  // plus one per event, so the vector may grow past 32 from the third event on.
  lines.reserve(32);
  lines.push_back(fmt::format("PATIENT RECORD{}{}", kDash, name));
  lines.push_back(fmt::format("ID: {}  |  Generated: {}", text_or(record, "id", ""), stamp));
  lines.emplace_back();
  lines.emplace_back("DEMOGRAPHICS");
  // A value nobody recorded prints as a dash, never as a 0 that reads as a measurement.
  const std::optional<double> age = recorded_number(record, "age");
  // Tests whether an age is present, so a recorded 0 prints with its unit.
  lines.push_back(fmt::format("  Name: {}  |  Age: {}  |  Sex: {}", name,
                              age ? fmt::format("{} {}", number(*age), text_or(record, "ageUnit", "")) : number_or_dash(age),
                              text_or(record, "sex", "--")));
  lines.push_back(fmt::format("  Weight: {}  |  Pregnant: {}", number_or_dash(recorded_number(record, "weight"), " kg"),
                              yes_no(flag_at(record, "pregnant"))));
  auto allergies = text_list_at(record, "allergies");
  lines.push_back("  Allergies: " + (allergies ? join_plain(*allergies, ", ") : std::string("None known")));
  lines.emplace_back();
  lines.emplace_back("DIETARY / NUTRITION PROFILE");
  lines.push_back(fmt::format("  Diet: {}  |  Texture: {}  |  Feeding assistance: {}", text_or(diet, "diet", "Regular"),
                              text_or(diet, "texture", "Regular"), yes_no(flag_at(diet, "feedingAssistance"))));
  lines.push_back("  Food allergies: " + joined_or(diet, "foodAllergies", "None known"));
  lines.push_back("  Restrictions: " + joined_or(diet, "restrictions", "None"));
  // Empty dietary notes leave the line out, unlike the general notes at the end, which print
  // "None".
  if (const std::string* notes = text_at(diet, "notes"); notes && !notes->empty()) lines.push_back("  Notes: " + *notes);
  lines.emplace_back();
  lines.emplace_back("ADMISSION");
  lines.push_back(fmt::format("  Admitted: {}  |  Mechanism: {}", text_or(record, "admittedAt", "--"),
                              text_or(record, "mechanism", "--")));
  lines.push_back(fmt::format("  Ward: {}  |  Room: {}  |  Status: {}", text_or(record, "wardId", "Unassigned"),
                              text_or(record, "roomNumber", "None"), text_or(record, "status", "--")));
  lines.emplace_back();
  lines.emplace_back("TRIAGE");
  lines.push_back(fmt::format("  Priority: {} ({})  |  Hemo: {}  |  GCS: {}", text_or(triage, "priority", "--"),
                              text_or(triage, "priorityLabel", ""), text_or(triage, "hemoClass", "--"),
                              text_or(triage, "gcsCat", "--")));
  lines.emplace_back();
  lines.emplace_back("INITIAL VITALS");
  // Printed even when no initial value was recorded, whereas the logged block below appears only
  // if it has a reading.
  lines.push_back(vitals_line(recorded_number(vitals, "hr"), recorded_number(vitals, "sbp"), recorded_number(vitals, "rr"),
                              recorded_number(vitals, "spo2"), recorded_number(vitals, "gcs")));
  lines.emplace_back();
  // what the care log recorded since admission, each value at its newest reading
  if (const RecordedVitals logged = logged_vitals(record); logged.any()) {
    lines.emplace_back("LATEST LOGGED VITALS");
    lines.push_back(vitals_line(logged.hr, logged.sbp, logged.rr, logged.spo2, logged.gcs));
    lines.emplace_back();
  }
  if (const json::Array* events = array_at(record, "events"); events && !events->empty()) {
    lines.emplace_back("TIMELINE EVENTS");
    for (const json::Value& event : *events) {
      // An event of type "VITALS" at "08:00" with summary "stable" prints as "  [VITALS] 08:00 —
      // stable".
      lines.push_back(fmt::format("  [{}] {}{}{}", text_or(event, "type", ""), text_or(event, "timestamp", ""), kDash,
                                  text_or(event, "summary", "")));
    }
    lines.emplace_back();
  }
  lines.push_back(fmt::format("Notes: {}", text_or(record, "notes", "None")));
  return lines;
}

// Cuts by bytes, not at spaces, so a word may be split. A line of ASCII text twice the limit plus
// 5 bytes long gives two full pieces and one of 5 bytes. Courier at 9 points is 5.4 points wide
// per character, so from x = 50 on a 612-point page a limit above 104 could run off the right
// edge.
std::vector<std::string> wrap_pdf_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> wrapped;
  wrapped.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string_view rest = line;
    while (rest.size() > kPdfLineBytes) {
      std::string_view piece = text::cut_to_bytes(rest, kPdfLineBytes);
      // Guarantees progress: an empty piece would remove nothing from the rest and the loop would
      // not end.
      if (piece.empty()) piece = rest.substr(0, kPdfLineBytes);  // cannot happen: a character has at most 4 bytes
      wrapped.emplace_back(piece);
      rest.remove_prefix(piece.size());
    }
    // Runs for short lines too, so an empty line stays as one empty piece and the blank lines
    // between sections survive.
    wrapped.emplace_back(rest);
  }
  return wrapped;
}

// Parentheses delimit a PDF string and the backslash is its escape sign, so "Dose (5 mg)" becomes
// "Dose \(5 mg\)". Going byte by byte is fine for UTF-8, whose multi-byte characters contain no
// ASCII bytes.
std::string escape_pdf_string(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

// The object at index i has the number i + 1, and references are built on that. Adding an object
// ahead of the pages means changing the fixed references to 1, 2 and 3.
std::string write_pdf(const std::vector<std::string>& wrapped) {
  std::vector<std::string> objects;
  objects.emplace_back("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj");
  objects.emplace_back();  // the page tree, once the pages are known
  objects.emplace_back("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj");

  std::string kids;
  // A record always gives lines; an empty list would still make one (empty) page.
  const std::size_t pages = std::max<std::size_t>(1, (wrapped.size() + kPdfLinesPerPage - 1) / kPdfLinesPerPage);
  for (std::size_t k = 0; k < pages; ++k) {
    // The page count above rounds up, so two full pages and one line give three pages, the last
    // holding one line.
    const std::size_t first = k * kPdfLinesPerPage;
    // The ' operator moves down 12 points before it shows its text, so the first baseline is at
    // 738 and line n sits at 750 - 12n. More than 62 lines per page would fall below the bottom
    // edge.
    std::string content = "BT\n/F1 9 Tf\n50 750 Td\n12 TL";
    const std::size_t end = std::min(first + kPdfLinesPerPage, wrapped.size());
    for (std::size_t i = first; i < end; ++i) {
      content += "\n(";
      content += escape_pdf_string(wrapped[i]);
      content += ") '";
    }
    content += "\nET";
    // Each page takes two numbers, content first: 4 and 5 for the first page, 6 and 7 for the
    // second, which makes the kids "5 0 R 7 0 R".
    const std::size_t stream = objects.size() + 1;
    // The length counts the content's bytes after escaping, without the line break before
    // endstream.
    objects.push_back(fmt::format("{} 0 obj\n<< /Length {} >>\nstream\n{}\nendstream\nendobj", stream, content.size(), content));
    const std::size_t page = stream + 1;
    objects.push_back(fmt::format(
        "{} 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R /Resources << /Font << /F1 3 0 R "
        ">> >> >>\nendobj",
        page, stream));
    if (k > 0) kids += ' ';
    kids += fmt::format("{} 0 R", page);
  }
  // Fills the slot reserved at index 1, so the page tree keeps the number 2 that the catalog and
  // the pages refer to.
  objects[1] = fmt::format("2 0 obj\n<< /Type /Pages /Kids [{}] /Count {} >>\nendobj", kids, pages);

  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  offsets.reserve(objects.size());
  for (const std::string& object : objects) {
    // Taken before the object is appended, so it points at its first byte; the first is 9, the
    // length of the header line. Changing text in out after this would make the offsets wrong.
    offsets.push_back(out.size());
    out += object;
    out += '\n';
  }
  const std::size_t xref = out.size();
  // The count is one higher than the objects because entry 0 is the head of the free list: one
  // page gives 5 objects and "0 6".
  fmt::format_to(std::back_inserter(out), "xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // An entry must be exactly 20 bytes, so the ten-digit padding and the space before the line
  // break are both required.
  for (std::size_t offset : offsets) fmt::format_to(std::back_inserter(out), "{:010} 00000 n \n", offset);
  fmt::format_to(std::back_inserter(out), "trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                 xref);
  return out;
}

std::string render_patient_pdf(const json::Value& record, platform::SystemTime now) {
  return write_pdf(wrap_pdf_lines(pdf_text_lines(record, display_stamp(now))));
}

}  // namespace kivo::commands::clinical
