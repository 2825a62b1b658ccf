// The shift handoff report over patient files in the data directory: the whole page for an
// empty directory and for a full ward plan (golden), which patients count as active, the ward
// order and the order inside a ward, and each cell's rules.
#include "commands/export/shift_report.hpp"

#include "commands/export/clinical_export.hpp"
#include "commands/patient_store.hpp"
#include "export_test_env.hpp"

namespace kivo::commands::clinical {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;
using testing::parse;

// The fixed opening of the page, byte for byte, up to the title heading. A whole expected page is
// kHead, the Generated line, the wards and kFoot, so a changed style or line break in the page has
// to be made here and in the golden file as well.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Shift Report</title>\n"
    "<style>\n"
    "  *{margin:0;padding:0;box-sizing:border-box}\n"
    "  body{font-family:monospace;font-size:11px;padding:12px;color:#111}\n"
    "  h1{font-size:16px;border-bottom:2px solid #111;padding-bottom:4px;margin-bottom:8px}\n"
    "  h2{font-size:12px;background:#eee;padding:3px 6px;margin:8px 0 4px}\n"
    "  table{width:100%;border-collapse:collapse;margin-bottom:8px}\n"
    "  td,th{border:1px solid #999;padding:2px 4px;text-align:left;font-size:10px}\n"
    "  th{background:#ddd}\n"
    "  @media print{body{padding:0}}\n"
    "</style></head><body>\n"
    "<h1>SHIFT HANDOFF REPORT</h1>\n";
// Begins with the line break that separates it from what precedes. After a ward this break follows
// the closing table tag directly; on the empty page, whose Generated line ends in a break of its
// own, it leaves a blank line.
constexpr std::string_view kFoot =
    "\n<hr><p style=\"text-align:center;font-size:9px;color:#666\">Zurir Iroz — Air-Gapped Triage System — "
    "CONFIDENTIAL</p>\n</body></html>";
// Follows each ward heading with no break between. The column order here is the order of the cells
// in the rows that the Cells test spells out.
constexpr std::string_view kTableHead =
    "<table><tr><th>Name</th><th>Room</th><th>Pri</th><th>Status</th><th>HR/SBP/SpO2</th><th>Meds</th><th>Allergies</th>"
    "<th>Dietary</th></tr>";

// Passes no language; the empty-directory test shows that naming one gives the same page.
std::string report() { return shift_report_html(std::nullopt).value(); }

// The ward headings of a page, in order, as "<key> (<n>)".
std::vector<std::string> wards_of(const std::string& page) {
  std::vector<std::string> wards;
  // The style block also has an h2 rule, but without the angle bracket, so the search meets
  // headings alone. Each turn steps 4 characters on, the length of the tag, so that the same
  // heading is not found again.
  for (std::size_t at = 0; (at = page.find("<h2>", at)) != std::string::npos; at += 4) {
    const std::size_t end = page.find(" patients)</h2>", at);
    // The cut ends before " patients)", which takes the closing bracket with it, so one is put
    // back: the heading "ICU (4 patients)" is cut to "ICU (4" and becomes "ICU (4)".
    wards.push_back(page.substr(at + 4, end - at - 4) + ")");
  }
  return wards;
}

// The names in the rows of a page, in order.
std::vector<std::string> names_of(const std::string& page) {
  std::vector<std::string> names;
  // A patient row opens with a styled cell, while the header row opens with a th cell, so this
  // text finds patients and passes over the table heads.
  for (std::size_t at = 0; (at = page.find("<tr><td style=", at)) != std::string::npos;) {
    // The quote and bracket that end the style attribute are 2 characters; the name starts right
    // after them. It is returned as it stands in the page, still escaped, so tests that compare
    // names use ones without special characters.
    const std::size_t begin = page.find("\">", at) + 2;
    const std::size_t end = page.find("</td>", begin);
    names.push_back(page.substr(begin, end - begin));
    at = end;
  }
  return names;
}

class ShiftReport : public ExportTest {
 protected:
  // The one row of a lone active patient.
  std::string row_of(std::string_view record_json) {
    // Each call stores under the same id, so a loop over cases replaces the last record and the
    // page keeps one patient.
    store("PAT-1", record_json);
    const std::string page = report();
    const std::size_t begin = page.find("<tr><td style=");
    // A marker in place of a row lets a comparison fail with readable text. Passing npos on to
    // substr would throw instead.
    if (begin == std::string::npos) return "<no row>";
    // The 5 is the length of the closing row tag, which belongs to the returned text.
    return page.substr(begin, page.find("</tr>", begin) + 5 - begin);
  }
};

TEST_F(ShiftReport, AnEmptyDataDirectoryIsTheBarePage) {
  // The page carries its time of creation, so the literal minute matches only while the clock is
  // held at 2026-03-05 14:05.
  const std::string expected =
      std::string(kHead) + "<p>Generated: 2026-03-05 14:05 | Active Patients: 0</p>\n" + std::string(kFoot);
  EXPECT_EQ(report(), expected);
  fs::remove_all(data());  // a missing directory reads the same
  EXPECT_EQ(report(), expected);
  EXPECT_EQ(shift_report_html("fr").value(), expected);  // the language changes nothing
}

TEST_F(ShiftReport, GoldenWardPlan) {
  // Covers the filled-in cells at once: escaping in the name and the allergy, a vital with a
  // fraction, and the drug limit. The limit counts entries before nameless ones are dropped, so of
  // the four drugs the first three are looked at and Morphine and Ketamine remain.
  store("PAT-A1", R"({"id":"PAT-A1","name":"Ana <Lima>","wardId":"ICU","roomNumber":"1","status":"critical",
    "triage":{"priority":"T1"},"initialVitals":{"hr":120,"sbp":85.5,"spo2":91},
    "plan":{"drugs":[{"name":"Morphine"},{"dose":"x"},{"name":"Ketamine"},{"name":"Fourth"}]},
    "allergies":["Latex & dust"],
    "dietaryProfile":{"diet":"NPO","texture":"Liquid","foodAllergies":["Nuts"],"feedingAssistance":true}})");
  store("PAT-B2", R"({"id":"PAT-B2","name":"Bo","wardId":"ward-2","status":"stable","triage":{"priority":"T3"}})");
  // Stays on the page, because its capitalised status is not the exact word that removes a
  // patient, and goes under Unassigned for want of a ward. The next two records are left out;
  // PAT-D4 names ICU, so the ICU count must not include it.
  store("PAT-C3", R"({"id":"PAT-C3","name":"Cy","status":"Discharged"})");
  store("PAT-D4", R"({"id":"PAT-D4","name":"Di","status":"discharged","wardId":"ICU"})");
  store("PAT-E5", R"({"id":"PAT-E5","name":"Ed","status":"transferred"})");
  testing::expect_golden("shift_report.html", report());
}

TEST_F(ShiftReport, WhoIsActive) {
  struct Case {
    std::string_view status_json;  // empty: no status
    bool shown;
  };
  // The status has to equal "discharged" or "transferred" exactly to take a patient off the page.
  // Other case, a trailing blank, an empty text, a number or no status at all leaves the patient
  // listed.
  const Case cases[] = {
      {R"("discharged")", false}, {R"("transferred")", false}, {R"("Discharged")", true}, {R"("TRANSFERRED")", true},
      {R"("discharged ")", true}, {R"("active")", true},       {R"("inactive")", true},   {R"("")", true},
      {"7", true},                {"", true},
  };
  for (const Case& c : cases) {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the status. The
    // status brings its own quotes, so the case with 7 really stores a number.
    const std::string record =
        c.status_json.empty() ? std::string(R"({"name":"X"})") : fmt::format(R"({{"name":"X","status":{}}})", c.status_json);
    store("PAT-1", record);
    const std::string page = report();
    // The count in the header line and the rows are checked separately, so a filter applied to one
    // and not the other shows up.
    EXPECT_NE(page.find(c.shown ? "| Active Patients: 1</p>" : "| Active Patients: 0</p>"), std::string::npos) << record;
    EXPECT_EQ(names_of(page), c.shown ? std::vector<std::string>{"X"} : std::vector<std::string>{}) << record;
  }
}

TEST_F(ShiftReport, WardsByKeyThenTriageInsideEach) {
  // Listing order decides ties; the directory's order is the platform's, so the tie case
  // reads it back from the listing itself.
  store("PAT-1", R"({"name":"w2","wardId":"ward-2"})");
  store("PAT-2", R"({"name":"icu-none","wardId":"ICU"})");
  // A ward that is not text counts as no ward. This patient, PAT-8 without a ward and PAT-9 whose
  // ward is literally "Unassigned" share one heading.
  store("PAT-3", R"({"name":"un","wardId":7})");
  store("PAT-4", R"({"name":"icu-t3","wardId":"ICU","triage":{"priority":"T3"}})");
  // An empty text is a ward key of its own, not a missing one. It sorts first and its heading has
  // nothing before the count.
  store("PAT-5", R"({"name":"empty-ward","wardId":""})");
  store("PAT-6", R"({"name":"icu-t1-a","wardId":"ICU","triage":{"priority":"T1"}})");
  store("PAT-7", R"({"name":"icu-t1-b","wardId":"ICU","triage":{"priority":"T1"}})");
  store("PAT-8", R"({"name":"u2"})");
  store("PAT-9", R"({"name":"Ward-lower","wardId":"Unassigned"})");
  const std::string page = report();
  // The four counts, 1, 4, 3 and 1, add up to the 9 active patients of the header line.
  EXPECT_EQ(wards_of(page), (std::vector<std::string>{" (1)", "ICU (4)", "Unassigned (3)", "ward-2 (1)"}));
  EXPECT_NE(page.find("| Active Patients: 9</p>"), std::string::npos);

  std::vector<std::string> t1_order;
  std::vector<std::string> unassigned_order;
  // Listed again after the report was made, which gives the same order as long as the directory is
  // not touched in between. The report has to keep this order among patients of equal priority, so
  // a sort that shuffles ties would fail here.
  for (const fs::path& file : commands::list_patient_files()) {
    const std::string id = file.stem().string();
    if (id == "PAT-6" || id == "PAT-7") t1_order.push_back(id == "PAT-6" ? "icu-t1-a" : "icu-t1-b");
    if (id == "PAT-3" || id == "PAT-8" || id == "PAT-9") {
      unassigned_order.push_back(id == "PAT-3" ? "un" : id == "PAT-8" ? "u2" : "Ward-lower");
    }
  }
  std::vector<std::string> expected = {"empty-ward"};
  expected.insert(expected.end(), t1_order.begin(), t1_order.end());
  // A patient without a priority comes after T3. The three Unassigned patients have none either,
  // so they are all tied and follow the listing.
  expected.insert(expected.end(), {"icu-t3", "icu-none"});
  expected.insert(expected.end(), unassigned_order.begin(), unassigned_order.end());
  expected.push_back("w2");
  EXPECT_EQ(names_of(page), expected);
  EXPECT_NE(page.find("<h2>ward-2 (1 patients)</h2>" + std::string(kTableHead) + "<tr><td style="), std::string::npos);
  // The last row closes its table and the footer follows at once, so nothing may be written
  // between the two.
  EXPECT_TRUE(page.ends_with("</td></tr></table>" + std::string(kFoot)));
}

// The first case, an empty object, shows the defaults: "?" for the name, "--" for the priority, a
// dash for each vital and for the allergies, "Regular / Regular" for the diet, and nothing in
// room, status and medications.
TEST_F(ShiftReport, Cells) {
  struct Case {
    // Wrong types are treated as missing: a name of 7 shows "?", a spo2 given as text shows a
    // dash, and an assistance flag of "true" in quotes adds nothing. An empty texture is a value,
    // though, and leaves a gap after the slash.
    std::string_view record;
    // The border colour follows the exact priority: T2 has its own, while "t1" in lower case is
    // printed as given but gets the default colour. Numbers appear in plain digits, so 120.0 is
    // 120 and 1e21 is written out in full; -0.5 is shown as a dash.
    std::string_view row;
  };
  // Lists drop entries of the wrong type: "x", 1, "y" gives "x, y". An empty allergy list gives an
  // empty cell, whereas a missing one, or one that is no list, gives a dash. Food allergies that
  // hold no text add no part to the diet cell.
  const Case cases[] = {
      {R"({})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td></td><td>—</td><td>Regular / Regular</td></tr>)"},
      {R"({"name":7,"roomNumber":"B<2>","status":"a&b","triage":{"priority":"T2"},"initialVitals":{"hr":88.5,"sbp":120.0,"spo2":"97"}})",
       R"(<tr><td style="border-left:4px solid #f0a500">?</td><td>B&lt;2&gt;</td><td>T2</td><td>a&amp;b</td><td>88.5/120/—</td><td></td><td>—</td><td>Regular / Regular</td></tr>)"},
      {R"({"name":"A & 'B'","triage":{"priority":"t1"},"allergies":[]})",
       R"(<tr><td style="border-left:4px solid #58a6ff">A &amp; &apos;B&apos;</td><td></td><td>t1</td><td></td><td>—/—/—</td><td></td><td></td><td>Regular / Regular</td></tr>)"},
      {R"({"plan":{"drugs":[{"dose":"1"},{"name":"A"},{"name":"B<"},{"name":"C"},{"name":"D"}]},"allergies":["x",1,"y"]})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td>A, B&lt;</td><td>x, y</td><td>Regular / Regular</td></tr>)"},
      {R"({"plan":{"drugs":"A"},"allergies":"x"})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td></td><td>—</td><td>Regular / Regular</td></tr>)"},
      {R"({"dietaryProfile":{"diet":"Soft & wet","texture":"","foodAllergies":["Nuts","Milk<"],"feedingAssistance":true}})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td></td><td>—</td><td>Soft &amp; wet /  / Food allergies: Nuts, Milk&lt; / Feeding assistance</td></tr>)"},
      {R"({"dietaryProfile":{"foodAllergies":[],"feedingAssistance":"true"}})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td></td><td>—</td><td>Regular / Regular</td></tr>)"},
      {R"({"triage":"T1","initialVitals":[1],"dietaryProfile":"soft","plan":{"drugs":[null,"x",{"name":"A"},{"name":"B"}]},"allergies":[null,"x"]})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td>A</td><td>x</td><td>Regular / Regular</td></tr>)"},
      {R"({"initialVitals":{"hr":-0.5,"sbp":1e21,"spo2":99,"rr":30},"plan":[{"name":"A"}],"dietaryProfile":{"diet":7,"texture":"Puree"}})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/1000000000000000000000/99</td><td></td><td>—</td><td>Regular / Puree</td></tr>)"},
      {R"({"dietaryProfile":{"foodAllergies":[1,2]}})",
       R"(<tr><td style="border-left:4px solid #58a6ff">?</td><td></td><td>--</td><td></td><td>—/—/—</td><td></td><td>—</td><td>Regular / Regular</td></tr>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(row_of(c.record), c.row) << c.record;
}

// A shocked T1 admitted by the intake (admission vitals all 0) whose care log then recorded
// vitals and medications: the row shows the newest reading of each value and what was given.
TEST_F(ShiftReport, LatestLoggedVitalsAndGivenMedications) {
  // Each vital is looked up on its own. E5 is newest but its HR is blank, so HR 128 and SBP 84
  // come from E3 while SpO2 95 comes from E5. E2 is a note, so the HR in its summary does not
  // count, and E0 is older than E3.
  const std::string_view record = R"({"name":"Ana","status":"critical","triage":{"priority":"T1"},
    "initialVitals":{"hr":0,"sbp":0,"rr":0,"spo2":0,"gcs":0,"temp":0,"pain":0},
    "plan":{"march":[],"drugs":[],"rx":[],"recovery":[],"escalate":[]},
    "events":[
      {"id":"E5","timestamp":"2026-12-20T01:25:00.000Z","type":"vitals","summary":"SpO2: 95","data":{"HR":"","SpO2":"95"}},
      {"id":"E4","timestamp":"2026-12-20T01:20:00.000Z","type":"medication","summary":"TXA 1g IV",
       "data":{"Drug":"TXA","Dose":"1g","Route":"IV","Given by":"Bea"}},
      {"id":"E3","timestamp":"2026-12-20T01:15:00.000Z","type":"vitals","summary":"HR: 128 | SBP: 84 | SpO2: 93",
       "data":{"HR":"128","SBP":"84","SpO2":"93"}},
      {"id":"E2","timestamp":"2026-12-20T01:10:00.000Z","type":"note","summary":"HR: 40 | Drug given"},
      {"id":"E1","timestamp":"2026-12-20T01:00:00.000Z","type":"medication","summary":"Morphine 5mg IV"},
      {"id":"E0","timestamp":"2026-12-20T00:50:00.000Z","type":"vitals","summary":"HR: 96 | SBP: 122"}]})";
  // Medications run from oldest to newest. E1 has no data and shows its summary; E4 is put
  // together from drug, dose and route, without the name of who gave it.
  EXPECT_EQ(row_of(record),
            R"(<tr><td style="border-left:4px solid #e74c3c">Ana</td><td></td><td>T1</td><td>critical</td><td>128/84/95</td>)"
            R"(<td>Morphine 5mg IV, TXA 1g IV</td><td>—</td><td>Regular / Regular</td></tr>)");

  struct Case {
    std::string_view record;
    std::string_view vitals;
    std::string_view meds;
  };
  // In the last case the planned drug comes first, then the given ones by age. The blanks around "
  // TXA " and "1g " are trimmed before comparing, so the entries at 0 and 1 are the same and make
  // one item, and the entry at 2 follows.
  const Case cases[] = {
      // an admission value stands until the care log records that value
      {R"({"initialVitals":{"hr":110,"sbp":0}})", "110/—/—", ""},
      {R"({"initialVitals":{"hr":110},"events":[{"timestamp":"2026-12-20T01:00:00.000Z","type":"vitals","data":{"SBP":"90"}}]})",
       "110/90/—", ""},
      // a reading of 0 or one that is no number is no reading
      {R"({"events":[{"timestamp":"t","type":"vitals","data":{"HR":"0","SBP":"abc","SpO2":"97.5"}}]})", "—/—/97.5", ""},
      // a medication entry with nothing typed shows its summary; a repeat is listed once
      {R"({"plan":{"drugs":[{"name":"Cefazolin"}]},"events":[{"timestamp":"2","type":"medication","summary":"Drug","data":{}},
          {"timestamp":"1","type":"medication","summary":"TXA 1g","data":{"Drug":"TXA","Dose":"1g"}},
          {"timestamp":"0","type":"medication","summary":"TXA 1g","data":{"Drug":" TXA ","Dose":"1g "}}]})",
       "—/—/—", "Cefazolin, TXA 1g, Drug"},
  };
  for (const Case& c : cases) {
    const std::string row = row_of(c.record);
    // Looks for the two cells side by side, which ties each text to its column; the other cells
    // are left to the Cells test.
    EXPECT_NE(row.find("<td>" + std::string(c.vitals) + "</td><td>" + std::string(c.meds) + "</td>"), std::string::npos)
        << c.record << "\n" << row;
  }
}

TEST_F(ShiftReport, UnreadableFilesAndOtherStoresAreLeftOut) {
  store("PAT-1", R"({"name":"Ana"})");
  // A file that cannot be read drops out by itself and the page is still made from the others.
  testing::put(file("PAT-2"), "garbage that does not decrypt");
  testing::put(data() / "_tasks.json", "[]");
  // Neither a lower-case prefix nor an upper-case extension adds a patient to the page.
  testing::put(data() / "pat-3.json", "{}");
  testing::put(data() / "PAT-4.JSON", "{}");
  store("PAT-5", "[1]");  // no object: every field takes its default
  // Were the link followed, Ana would be listed twice and the count would be 3.
  fs::create_symlink(file("PAT-1"), file("PAT-6"));
  const std::string page = report();
  // The two are PAT-1 and PAT-5, whose array yields a row of defaults under Unassigned.
  EXPECT_NE(page.find("| Active Patients: 2</p>"), std::string::npos) << page;
  EXPECT_EQ(names_of(page).size(), 2u);
  EXPECT_NE(page.find("<h2>Unassigned (2 patients)</h2>"), std::string::npos);
}

}  // namespace
}  // namespace kivo::commands::clinical
