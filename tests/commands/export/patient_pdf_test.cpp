// The patient PDF: its text lines, the 90-byte cut, PDF string escaping, the page split and
// the byte offsets of the cross-reference table, with every file through qpdf --check and
// poppler's text extraction.
#include "commands/export/patient_pdf.hpp"

#include <regex>

#include "commands/export/clinical_export.hpp"
#include "export_test_env.hpp"

namespace kivo::commands::clinical {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;
using testing::kFullRecord;
using testing::kIdOnly;
using testing::parse;

// Copies byte for byte, zero bytes included, so positions in the string equal offsets in the file.
// The cross-reference checks depend on that.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The cross-reference table read back: every entry 20 bytes, every offset at "<n> 0 obj",
// startxref at "xref", the trailer's size one more than the objects. Returns the offsets.
std::vector<std::size_t> expect_consistent_xref(const std::string& pdf) {
  // The entry at index i belongs to object i + 1, as object 0 is checked separately and not added.
  std::vector<std::size_t> offsets;
  // Searches from the end, so the same word inside a page's text cannot be taken for the real one.
  const std::size_t startxref = pdf.rfind("startxref\n");
  EXPECT_NE(startxref, std::string::npos);
  // EXPECT does not stop the function. Without this return, npos + 10 would wrap round to 9 and a
  // number would be read from the start of the file.
  if (startxref == std::string::npos) return offsets;
  // 10 is the length of "startxref\n". `stoul` stops at the line break after the digits.
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  EXPECT_EQ(pdf.compare(xref, 5, "xref\n"), 0) << "startxref " << xref;
  std::size_t at = xref + 5;
  const std::size_t line_end = pdf.find('\n', at);
  const std::string header = pdf.substr(at, line_end - at);  // "0 N+1"
  EXPECT_TRUE(header.starts_with("0 ")) << header;
  // The count includes object 0, so a header of "0 6" means objects 1 to 5, and the loop below
  // runs while n is less than 6.
  const std::size_t count = std::stoul(header.substr(2));
  at = line_end + 1;
  // Object 0 is the head of the list of free objects and has this fixed entry. With the space
  // before the line break it is 20 bytes long, the width that lets a reader jump straight to any
  // entry.
  EXPECT_EQ(pdf.substr(at, 20), "0000000000 65535 f \n");
  at += 20;
  for (std::size_t n = 1; n < count; ++n, at += 20) {
    const std::string entry = pdf.substr(at, 20);
    EXPECT_TRUE(std::regex_match(entry, std::regex("[0-9]{10} 00000 n \n"))) << entry;
    const std::size_t offset = std::stoul(entry.substr(0, 10));
    // Compares the digits of n plus the 6 bytes of " 0 obj", so for object 5 it is the 7 bytes "5
    // 0 obj". An offset that is off by a single byte fails here.
    EXPECT_EQ(pdf.compare(offset, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << "object " << n;
    offsets.push_back(offset);
  }
  // After the loop `at` stands just behind the last entry. Comparing all the rest of the file also
  // proves that nothing sits between table and trailer or after "%%EOF".
  EXPECT_EQ(pdf.substr(at), fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", count, xref));
  return offsets;
}

// Each content stream's /Length against the bytes between "stream\n" and "\nendstream".
void expect_stream_lengths(const std::string& pdf) {
  static const std::regex stream(R"(<< /Length ([0-9]+) >>\nstream\n)");
  std::size_t streams = 0;
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), stream); it != std::sregex_iterator(); ++it, ++streams) {
    // The match ends with "stream\n", so this is the first byte of the content.
    const std::size_t begin = static_cast<std::size_t>(it->position(0) + it->length(0));
    // The line break before "endstream" belongs to the file structure and is not counted in
    // /Length. Searching for it as part of the keyword puts `end` right behind the last content
    // byte.
    const std::size_t end = pdf.find("\nendstream\n", begin);
    EXPECT_EQ(end - begin, std::stoul((*it)[1].str())) << "stream " << streams;
  }
  // Without this, a changed dictionary layout that the expression no longer matches would let the
  // function pass with nothing checked.
  EXPECT_GT(streams, 0u);
}

// The common check for a finished file. The project's own checks come before qpdf, so a wrong
// offset or length is reported with its object or stream number and not only as a complaint from
// the tool.
void expect_sound_pdf(const std::string& pdf, std::string_view what) {
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n")) << what;
  (void)expect_consistent_xref(pdf);
  expect_stream_lengths(pdf);
  testing::expect_qpdf_clean(pdf, what);
}

// A record with `events` timeline entries of short texts.
std::string record_with_events(std::size_t events) {
  // Each event becomes one short line that is not cut, so the number of events sets the number of
  // lines in the PDF exactly. The doubled braces are fmt's way of writing a single one.
  std::string list;
  for (std::size_t i = 0; i < events; ++i) {
    list += fmt::format(R"({}{{"type":"t","timestamp":"{}","summary":"s"}})", i == 0 ? "" : ",", i);
  }
  return fmt::format(R"({{"id":"PAT-1","events":[{}]}})", list);
}

TEST(PdfTextLines, AnIdOnlyRecordGivesTheTwentyFourDefaultLines) {
  const std::vector<std::string> expected = {
      "PATIENT RECORD — Unknown",
      "ID: PAT-1  |  Generated: 2026-03-05 14:05",
      "",
      "DEMOGRAPHICS",
      "  Name: Unknown  |  Age: —  |  Sex: --",
      "  Weight: —  |  Pregnant: No",
      "  Allergies: None known",
      "",
      "DIETARY / NUTRITION PROFILE",
      "  Diet: Regular  |  Texture: Regular  |  Feeding assistance: No",
      "  Food allergies: None known",
      "  Restrictions: None",
      "",
      "ADMISSION",
      "  Admitted: --  |  Mechanism: --",
      "  Ward: Unassigned  |  Room: None  |  Status: --",
      "",
      "TRIAGE",
      "  Priority: -- ()  |  Hemo: --  |  GCS: --",
      "",
      "INITIAL VITALS",
      "  HR: —  |  SBP: —  |  RR: —  |  SpO2: —  |  GCS: —",
      "",
      "Notes: None",
  };
  // The time is passed in as finished text, so this test needs neither a clock nor a stored
  // record.
  EXPECT_EQ(pdf_text_lines(parse(kIdOnly), "2026-03-05 14:05"), expected);
  // A file holding no object at all reads the same, without even the id.
  std::vector<std::string> no_object = expected;
  // The empty id leaves the space after "ID:" next to the two spaces before the bar, which makes
  // three in a row.
  no_object[1] = "ID:   |  Generated: 2026-03-05 14:05";
  EXPECT_EQ(pdf_text_lines(parse("[\"PAT-1\"]"), "2026-03-05 14:05"), no_object);
}

TEST(PdfTextLines, TheFullRecordAsStored) {
  // The time "S" shows that the text is copied without being parsed. Characters such as &, <,
  // quotes and the backslash stay as stored, because PDF escaping is a separate, later step. The
  // dietary "Notes" line and the timeline block are there only because this record has them.
  const std::vector<std::string> expected = {
      "PATIENT RECORD — Maria de la Cruz",
      "ID: PAT-20260305-140509  |  Generated: S",
      "",
      "DEMOGRAPHICS",
      "  Name: Maria de la Cruz  |  Age: 34 years  |  Sex: F",
      "  Weight: 61.5 kg  |  Pregnant: Yes",
      "  Allergies: Penicillin, Latex & dust",
      "",
      "DIETARY / NUTRITION PROFILE",
      "  Diet: Diabetic  |  Texture: Soft  |  Feeding assistance: Yes",
      "  Food allergies: Peanuts, Shellfish",
      "  Restrictions: No pork",
      "  Notes: Small meals <4h apart",
      "",
      "ADMISSION",
      "  Admitted: 2026-03-05T14:05:09.123Z  |  Mechanism: Fall > 3 m \"scaffold\"",
      "  Ward: ICU  |  Room: B-12  |  Status: critical",
      "",
      "TRIAGE",
      "  Priority: T1 (Immediate)  |  Hemo: II  |  GCS: Mild",
      "",
      "INITIAL VITALS",
      "  HR: 112  |  SBP: 92  |  RR: 24  |  SpO2: 94.5%  |  GCS: 14",
      "",
      "TIMELINE EVENTS",
      "  [vitals] 2026-03-05T14:10:00.000Z — HR 110 (stable)",
      "  [drug] 14:20 — Morphine 5 mg \\ IV",
      "",
      "Notes: Family informed; O'Neil at bedside",
  };
  EXPECT_EQ(pdf_text_lines(parse(kFullRecord), "S"), expected);
}

TEST(PdfTextLines, ListsFlagsAndOptionalLines) {
  struct Case {
    std::string_view record;
    std::vector<std::string> present;  // lines that must be there
    std::vector<std::string> absent;   // lines that must not
  };
  // The two allergy lists fall back differently. `allergies` gives "None known" only when it is no
  // list; a list without usable texts prints nothing. For `foodAllergies` and `restrictions` the
  // joined text decides: one empty string joins to nothing and gives the default, but two join to
  // ", ", which is printed. In the intake vitals a number written as text ("12") counts as not
  // recorded, whereas the logged vitals are read from texts such as "93".
  const Case cases[] = {
      {R"({"allergies":[],"dietaryProfile":{"foodAllergies":[],"restrictions":[]}})",
       {"  Allergies: ", "  Food allergies: None known", "  Restrictions: None"}, {}},
      {R"({"allergies":[1,null],"dietaryProfile":{"foodAllergies":[2],"restrictions":[""]}})",
       {"  Allergies: ", "  Food allergies: None known", "  Restrictions: None"}, {}},
      {R"({"allergies":"Penicillin","dietaryProfile":{"foodAllergies":["", ""]}})",
       {"  Allergies: None known", "  Food allergies: , "}, {}},
      {R"({"pregnant":"true","dietaryProfile":{"feedingAssistance":1}})",
       {"  Weight: —  |  Pregnant: No", "  Diet: Regular  |  Texture: Regular  |  Feeding assistance: No"}, {}},
      {R"({"dietaryProfile":{"notes":""}})", {}, {"  Notes: "}},
      {R"({"dietaryProfile":{"notes":"x"}})", {"  Notes: x"}, {}},
      {R"({"events":[]})", {}, {"TIMELINE EVENTS"}},
      {R"({"events":{"type":"x"}})", {}, {"TIMELINE EVENTS"}},
      {R"({"events":[7, {"type":1}]})", {"TIMELINE EVENTS", "  []  — "}, {}},
      {R"({"name":"","ageUnit":"months","age":3.5})", {"PATIENT RECORD — ", "  Name:   |  Age: 3.5 months  |  Sex: --"}, {}},
      {R"({"wardId":"","roomNumber":"","status":""})", {"  Ward:   |  Room:   |  Status: "}, {}},
      {R"({"initialVitals":{"hr":72.0,"sbp":-3,"rr":"12","spo2":0.5,"gcs":true,"temp":39,"pain":9}})",
       {"  HR: 72  |  SBP: —  |  RR: —  |  SpO2: 0.5%  |  GCS: —"}, {}},
      // nothing recorded prints as a dash, never as a 0 that reads as a measurement
      {R"({"age":0,"ageUnit":"years","weight":0})", {"  Name: Unknown  |  Age: —  |  Sex: --", "  Weight: —  |  Pregnant: No"}, {}},
      {R"({"age":3,"ageUnit":"years","weight":12})", {"  Name: Unknown  |  Age: 3 years  |  Sex: --", "  Weight: 12 kg  |  Pregnant: No"}, {}},
      // the care log's vitals after intake, each value at its newest reading
      {R"({"initialVitals":{"hr":0},"events":[
          {"timestamp":"2026-12-20T01:25:00.000Z","type":"vitals","summary":"SpO2: 93","data":{"SpO2":"93"}},
          {"timestamp":"2026-12-20T01:15:00.000Z","type":"vitals","summary":"HR: 128 | SBP: 84","data":{"HR":"128","SBP":"84"}}]})",
       {"INITIAL VITALS", "  HR: —  |  SBP: —  |  RR: —  |  SpO2: —  |  GCS: —", "LATEST LOGGED VITALS",
        "  HR: 128  |  SBP: 84  |  RR: —  |  SpO2: 93%  |  GCS: —"},
       {}},
      {R"({"events":[{"type":"note","summary":"HR: 40"}]})", {}, {"LATEST LOGGED VITALS"}},
  };
  for (const Case& c : cases) {
    const auto lines = pdf_text_lines(parse(c.record), "S");
    for (const std::string& line : c.present) {
      // Compares whole lines, not parts of them, so trailing spaces and empty values count: "
      // Allergies: " must not match "  Allergies: None known".
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << c.record << " lacks [" << line << "]";
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end()) << c.record << " has [" << line << "]";
    }
  }
  // No event list: the "Notes: " line follows the empty line after the vitals directly.
  const auto none = pdf_text_lines(parse(R"({"events":[]})"), "S");
  // An ASSERT, because the two lines below index up to 23 and would read past the end of a shorter
  // list.
  ASSERT_EQ(none.size(), 24u);
  EXPECT_EQ(none[22], "");
  EXPECT_EQ(none[23], "Notes: None");
}

TEST(PdfWrap, NinetyBytesAPieceNeverInsideACharacter) {
  // After 89 single-byte letters the next character begins at byte 90, the last one a piece can
  // hold. A character of two or more bytes then has to move to the next piece as a whole.
  const std::string a89(89, 'a');
  struct Case {
    std::string line;
    std::vector<std::size_t> pieces;  // their lengths in bytes
  };
  // A piece can be shorter than 90 but not longer. With 88 letters and "é" the character ends
  // exactly at 90 and stays; with 89 letters it would end at 91, so the pieces are 89 and 2. In
  // the case of the em dash followed by "x", the second piece holds 3 + 1 = 4 bytes. The empty
  // line gives one empty piece and does not vanish.
  const Case cases[] = {
      {"", {0}},
      {"x", {1}},
      {std::string(89, 'x'), {89}},
      {std::string(90, 'x'), {90}},
      {std::string(91, 'x'), {90, 1}},
      {std::string(180, 'x'), {90, 90}},
      {std::string(181, 'x'), {90, 90, 1}},
      {std::string(90, ' '), {90}},  // nothing is trimmed
      {a89 + "é", {89, 2}},               // byte 90 is the first of two
      {std::string(88, 'a') + "é", {90}},  // the two bytes end at 90
      {a89 + "—x", {89, 4}},              // an em dash over the edge
      {std::string(88, 'a') + "—", {88, 3}},
      {std::string(87, 'a') + "—", {90}},
      {a89 + "\xF0\x9F\xA9\xBA", {89, 4}},  // a four-byte character
      {a89 + "\xE2\x80", {89, 2}},           // a broken sequence is kept whole, as a character is
  };
  for (const Case& c : cases) {
    const auto wrapped = wrap_pdf_lines({c.line});
    std::vector<std::size_t> lengths;
    std::string joined;
    for (const std::string& piece : wrapped) {
      lengths.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(lengths, c.pieces) << c.line;
    // The lengths alone would not notice a lost or changed byte. Joining the pieces must give back
    // the line exactly, so no hyphen or space is added at a cut.
    EXPECT_EQ(joined, c.line);
  }
  // Each line is cut on its own; empty lines stay.
  EXPECT_EQ(wrap_pdf_lines({std::string(91, 'b'), "", "c"}),
            (std::vector<std::string>{std::string(90, 'b'), "b", "", "c"}));
}

TEST(PdfStringEscaping, BackslashesFirstThenParentheses) {
  struct Case {
    std::string_view line;
    std::string_view escaped;
  };
  // The row "\(" shows why the order matters. Backslashes first gives two backslashes and then an
  // escaped parenthesis. The other way round, the backslash just added for the parenthesis would
  // be doubled as well, and the parenthesis would stand unescaped and upset the nesting of the PDF
  // string.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a(b)\\c", "a\\(b\\)\\\\c"},
      {"\\(", "\\\\\\("},
      {"))((", "\\)\\)\\(\\("},
      {"\\\\", "\\\\\\\\"},
      {"— é \x01\r", "— é \x01\r"},  // other bytes, control characters too, as they are
      {"<>&\"'%", "<>&\"'%"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_pdf_string(c.line), c.escaped) << c.line;
}

TEST(PdfLayout, OneEmptyLineIsOnePageAndTheObjectsAreInOrder) {
  const std::string pdf = write_pdf({"A(1)"});
  // The ' operator moves down by the leading set with TL and then shows the string. The first line
  // therefore stands at 750 - 12 = 738, and the 55th line of a full page at 750 - 55 × 12 = 90.
  const std::string content = "BT\n/F1 9 Tf\n50 750 Td\n12 TL\n(A\\(1\\)) '\nET";
  // The catalog, page tree and font always take numbers 1 to 3, and each page adds its content
  // stream and then its page object. The page tree is written before the pages it names, so their
  // numbers have to be known in advance.
  const std::string expected_objects =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [5 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>\nendobj\n"
      "4 0 obj\n<< /Length 41 >>\nstream\n" + content + "\nendstream\nendobj\n"
      "5 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> >> >>\nendobj\n";
  // Guards the 41 written into the expected /Length above. Whoever changes the content has to
  // change that number and the offset of object 5 as well.
  ASSERT_EQ(content.size(), 41u);
  // The first object starts at 9, right after the 9 bytes of "%PDF-1.4\n". Object 1 is 49 bytes
  // long, so object 2 starts at 58, and so on.
  const std::string xref = "xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n0000000058 00000 n \n"
                           "0000000115 00000 n \n0000000183 00000 n \n0000000274 00000 n \n";
  // The table follows the objects directly, so its offset equals their total size.
  EXPECT_EQ(pdf, expected_objects + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" +
                     std::to_string(expected_objects.size()) + "\n%%EOF\n");
  expect_sound_pdf(pdf, "one line");
}

TEST(PdfLayout, FiftyFiveLinesAPage) {
  struct Case {
    std::size_t lines;
    std::string_view kids;
    std::size_t size;
  };
  // Page k is object 3 + 2k, which gives 5, 7 and 9. The /Size is 4 + 2 × pages: three fixed
  // objects, two for each page, and entry 0. The line counts lie on both sides of each page edge:
  // 55 and 56, 110 and 111.
  const Case cases[] = {
      {1, "[5 0 R] /Count 1", 6},
      {55, "[5 0 R] /Count 1", 6},
      {56, "[5 0 R 7 0 R] /Count 2", 8},
      {110, "[5 0 R 7 0 R] /Count 2", 8},
      {111, "[5 0 R 7 0 R 9 0 R] /Count 3", 10},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.lines; ++i) lines.push_back(fmt::format("line {}", i + 1));
    const std::string pdf = write_pdf(lines);
    const std::string what = fmt::format("{} lines", c.lines);
    EXPECT_NE(pdf.find(fmt::format("<< /Type /Pages /Kids {} >>", c.kids)), std::string::npos) << what;
    EXPECT_NE(pdf.find(fmt::format("<< /Size {} /Root 1 0 R >>", c.size)), std::string::npos) << what;
    // The last line of a full page closes it; the next page starts again at the top.
    const std::size_t last = pdf.find(fmt::format("(line {}) '\nET", std::min<std::size_t>(c.lines, 55)));
    EXPECT_NE(last, std::string::npos) << what;
    if (c.lines > 55) {
      // Each page has its own content stream, and text position and leading do not carry over from
      // the one before. Without these operators repeated, the lines of page two would not start at
      // the top.
      EXPECT_NE(pdf.find("50 750 Td\n12 TL\n(line 56) '"), std::string::npos) << what;
    }
    expect_sound_pdf(pdf, what);
  }
}

// Only the tests that export by patient ID need this fixture and its stored records. The suites
// above call the line, wrap, escape and layout functions directly.
class PatientPdf : public ExportTest {};

TEST_F(PatientPdf, GoldenIdOnlyRecord) {
  store("PAT-1", kIdOnly);
  auto pdf = export_patient_pdf("PAT-1");
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string bytes = as_text(*pdf);
  testing::expect_golden("id_only.pdf", bytes);
  // 37, 80, 68 and 70 are the ASCII codes of "%PDF". They are checked on the returned bytes
  // themselves, before any conversion to a string.
  EXPECT_EQ(std::vector<std::uint8_t>(pdf->begin(), pdf->begin() + 4), (std::vector<std::uint8_t>{37, 80, 68, 70}));
  const std::vector<std::size_t> offsets = expect_consistent_xref(bytes);
  // Must be an ASSERT, as the next line takes `begin() + 4` of this list.
  ASSERT_EQ(offsets.size(), 5u);
  // Objects 1 to 3 have the same text in every one-page file, so these four offsets do not depend
  // on the record. Object 5 is left out because it comes after the content stream and moves with
  // its length.
  EXPECT_EQ(std::vector<std::size_t>(offsets.begin(), offsets.begin() + 4), (std::vector<std::size_t>{9, 58, 115, 183}));
  EXPECT_NE(bytes.find("2 0 obj\n<< /Type /Pages /Kids [5 0 R] /Count 1 >>\nendobj\n3 0 obj"), std::string::npos);
  EXPECT_NE(bytes.find("<< /Size 6 /Root 1 0 R >>"), std::string::npos);
  expect_sound_pdf(bytes, "id only");
  const std::string text = testing::pdf_text(bytes);
  for (std::string_view line : {"ID: PAT-1 | Generated: 2026-03-05 14:05", "Notes: None", "Allergies: None known",
                                "Ward: Unassigned | Room: None | Status: --", "Priority: -- () | Hemo: -- | GCS: --"}) {
    // poppler shows a run of spaces in fixed-width text as it is; compare with single ones
    std::string squeezed = std::regex_replace(text, std::regex(" +"), " ");
    EXPECT_NE(squeezed.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(PatientPdf, GoldenFullRecord) {
  store("PAT-20260305-140509", kFullRecord);
  auto pdf = export_patient_pdf("PAT-20260305-140509");
  ASSERT_TRUE(pdf) << pdf.error();
  const std::string bytes = as_text(*pdf);
  testing::expect_golden("full_record.pdf", bytes);
  expect_sound_pdf(bytes, "full record");
  const std::string text = testing::pdf_text(bytes);
  EXPECT_NE(text.find("Maria de la Cruz"), std::string::npos) << text;
  // The stored text has one backslash and the file holds it doubled. Finding a single one in the
  // extracted text shows that a PDF reader undoes the escaping.
  EXPECT_NE(text.find("Morphine 5 mg \\ IV"), std::string::npos) << text;
  EXPECT_NE(text.find("HR 110 (stable)"), std::string::npos) << text;
}

TEST_F(PatientPdf, RecordsOverThePageEdge) {
  // 24 lines of an id-only record, the heading, the events and the empty line after them.
  struct Case {
    std::size_t events;
    std::string_view kids;
    std::string_view size;
    std::string_view pages;
  };
  // The total is 24 + 1 + events + 1 lines. 29 events give 55, which just fills one page, and 30
  // give 56, which opens a second.
  const Case cases[] = {
      {29, "[5 0 R] /Count 1", "/Size 6", "Pages: 1\n"},
      {30, "[5 0 R 7 0 R] /Count 2", "/Size 8", "Pages: 2\n"},
  };
  for (const Case& c : cases) {
    store("PAT-1", record_with_events(c.events));
    auto pdf = export_patient_pdf("PAT-1");
    ASSERT_TRUE(pdf) << pdf.error();
    const std::string bytes = as_text(*pdf);
    EXPECT_NE(bytes.find(c.kids), std::string::npos) << c.events;
    EXPECT_NE(bytes.find(c.size), std::string::npos) << c.events;
    expect_sound_pdf(bytes, fmt::format("{} events", c.events));
    const auto info = testing::check_document("/usr/bin/pdfinfo", {}, bytes, ".pdf");
    // pdfinfo pads its labels with spaces to line up the values, so runs of spaces are reduced to
    // one before comparing.
    const std::string fields = std::regex_replace(info.out, std::regex(" +"), " ");
    EXPECT_NE(fields.find(c.pages), std::string::npos) << info.out;
    // At 72 points to the inch, 612 x 792 is 8.5 by 11 inches, and pdfinfo names that size itself.
    EXPECT_NE(fields.find("Page size: 612 x 792 pts (letter)\n"), std::string::npos) << info.out;
  }
  // The 56th line, alone on the second page, is the notes line.
  const std::string two_pages = as_text(export_patient_pdf("PAT-1").value());
  EXPECT_NE(two_pages.find("12 TL\n(Notes: None) '\nET"), std::string::npos);
}

TEST_F(PatientPdf, EscapedNamesAndLengthsAndLongLines) {
  const std::string long_mechanism(160, 'm');
  // The raw string leaves two backslashes in the JSON, which parse to one, so the stored name is
  // a(b)\c.
  store("PAT-1", fmt::format(R"({{"id":"PAT-1","name":"a(b)\\c","mechanism":"{}"}})", long_mechanism));
  const std::string bytes = as_text(export_patient_pdf("PAT-1").value());
  EXPECT_NE(bytes.find("(PATIENT RECORD — a\\(b\\)\\\\c) '\n"), std::string::npos);
  // The name is printed in the title and again under the demographics, and both places must be
  // escaped.
  EXPECT_NE(bytes.find("(  Name: a\\(b\\)\\\\c  |  Age: —  |  Sex: --) '\n"), std::string::npos);
  // "  Admitted: --  |  Mechanism: " is 30 bytes: the line of 190 is cut 90, 90, 10.
  EXPECT_NE(bytes.find("(  Admitted: --  |  Mechanism: " + std::string(60, 'm') + ") '\n(" + std::string(90, 'm') +
                       ") '\n(" + std::string(10, 'm') + ") '\n"),
            std::string::npos);
  expect_sound_pdf(bytes, "escaped name");
  // Extracting the text again shows that the escaped name reads back as it was stored.
  const std::string text = testing::pdf_text(bytes);
  EXPECT_NE(text.find("a(b)\\c"), std::string::npos) << text;
}

TEST_F(PatientPdf, LoadingFailuresAreTheOnlyErrors) {
  // A lower-case prefix and a slash are refused by the form of the ID. "PAT-" with nothing after
  // the dash passes that check and fails only because no such record exists.
  EXPECT_EQ(testing::error_of(export_patient_pdf("pat-1")), "Invalid patient ID");
  EXPECT_EQ(testing::error_of(export_patient_pdf("PAT-1/x")), "Invalid patient ID");
  EXPECT_EQ(testing::error_of(export_patient_pdf("PAT-")), "Patient not found");
  // All of these are valid JSON in the wrong shape: no object at all, or fields of the wrong type.
  // Each must still give a complete PDF built from the defaults, since only an invalid ID or a
  // missing record is expected to fail here.
  for (std::string_view odd : {"[]", "null", "\"text\"", R"({"id":7,"name":null,"triage":[],"events":"x"})"}) {
    store("PAT-1", odd);
    auto pdf = export_patient_pdf("PAT-1");
    ASSERT_TRUE(pdf) << odd;
    expect_sound_pdf(as_text(*pdf), odd);
  }
}

}  // namespace
}  // namespace kivo::commands::clinical
