// The printable HTML record: byte for byte in English for the id-only and the full record,
// the defaults and fallbacks, and, through a recording translator, which texts are sent for
// translation, in which order, and what a failed or hostile answer leaves on the page.
#include "commands/export/patient_html.hpp"

#include <map>

#include "commands/export/clinical_export.hpp"
#include "export_test_env.hpp"

namespace kivo::commands::clinical {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;
using testing::kFullRecord;
using testing::kIdOnly;
using testing::parse;

// Records every request; answers "<lang>:<text>" unless the text is listed as failing or has a
// canned answer.
struct RecordingTranslator {
  // `asked` and `targets` grow together, one entry in each per call, so index i of both describes
  // the same request.
  std::vector<std::string> asked;
  std::vector<std::string> targets;
  // Keys are matched against the exact English text that is sent. A value can be a replacement
  // text or a failure, and it is returned as it stands, without the language prefix.
  std::map<std::string, Result<std::string>> answers;

  // The returned function captures `this`, so the recorder has to outlive it and must not be moved
  // while it is in use. Functions taken from one recorder all write to the same lists.
  ExportTranslator fn() {
    return [this](std::string_view text, std::string_view target) -> Result<std::string> {
      asked.emplace_back(text);
      targets.emplace_back(target);
      // The request is recorded before this lookup, so a text whose canned answer is a failure
      // still shows up in `asked`.
      if (auto it = answers.find(std::string(text)); it != answers.end()) return it->second;
      return std::string(target) + ":" + std::string(text);
    };
  }
};

// Renders the English page and checks on the way that the translator was not called. The check is
// an EXPECT, so the page is still returned after a failure and the caller's own checks run too.
// The fixed time keeps the "Generated" stamp at 2026-03-05 14:05.
std::string english(std::string_view record_json) {
  RecordingTranslator never;
  std::string page = render_patient_html(parse(record_json), "en", testing::fixed_now(), never.fn());
  EXPECT_EQ(never.asked, std::vector<std::string>{}) << record_json;
  return page;
}

bool has(const std::string& page, std::string_view part) { return page.find(part) != std::string::npos; }

class PatientHtml : public ExportTest {};

// The page is compared with the golden file once, for a call without a language. The second export
// with "en" then has to equal that page, which ties the default language to English.
TEST_F(PatientHtml, GoldenIdOnlyRecord) {
  store("PAT-1", kIdOnly);
  auto html = export_patient_html("PAT-1", std::nullopt);
  ASSERT_TRUE(html) << html.error();
  testing::expect_golden("id_only.html", *html);
  EXPECT_EQ(export_patient_html("PAT-1", "en").value(), *html);
}

TEST_F(PatientHtml, GoldenFullRecord) {
  store("PAT-20260305-140509", kFullRecord);
  auto html = export_patient_html("PAT-20260305-140509", std::nullopt);
  ASSERT_TRUE(html) << html.error();
  testing::expect_golden("full_record.html", *html);
  // The exit code and the error output are checked separately, so a complaint from the HTML parser
  // fails the test even if xmllint still ends with 0.
  const testing::ProgramRun lint = testing::check_document("/usr/bin/xmllint", {"--html", "--noout"}, *html, ".html");
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  EXPECT_EQ(lint.err, "");
}

TEST_F(PatientHtml, DefaultsAndFallbacks) {
  struct Case {
    std::string_view record;
    std::vector<std::string_view> parts;
  };
  // The rows separate a missing or mistyped value from an empty one: the name 42 gives "Unknown",
  // but the name "" stays empty. An empty `allergies` list prints nothing, while an empty
  // `foodAllergies` list prints "None known". Numbers that are 0 for age or weight, negative for
  // pain, or texts such as "hot" print as a dash. Priority colours are matched by case: "T2" gets
  // its own, "t2" the default one. A drug entry that is no object still takes up a row, with empty
  // cells.
  const Case cases[] = {
      {kIdOnly,
       {"<title>PATIENT RECORD — Unknown</title>",
        "<h1>PATIENT RECORD — Unknown <span class=\"pri\" style=\"background:#58a6ff\">--</span></h1>",
        "<p>ID: PAT-1 | Generated: 2026-03-05 14:05 | Status: </p>", "<span>Age: —</span>", "<span>Sex: --</span>",
        "<span>Weight: —</span>", "<span>Pregnant: No</span>", "<span>Language: --</span>",
        "<span>Next of Kin: --</span>", "<span>Allergies: None known</span>", "<span>Ward:  / Bed: </span>",
        "<span>Admitted: --</span>", "<span>Mechanism: --</span>", "<span>Priority: -- ()</span>",
        "<span>HR: —</span><span>SBP: —</span>\n<span>RR: —</span><span>SpO2: —</span>\n<span>GCS: —</span><span>Temp: —</span>\n<span>Pain: —</span>",
        "<span>Diet: Regular</span><span>Texture: Regular</span><span>Food allergies: None known</span><span>Restrictions: "
        "None</span><span>Feeding assistance: No</span><span>Notes: None</span></div>\n\n\n<h2>NOTES</h2>\n<p>None</p>\n"}},
      {R"({"triage":{"priority":"T2"}})", {"style=\"background:#f0a500\">T2</span>"}},
      {R"({"triage":{"priority":"t2"}})", {"style=\"background:#58a6ff\">t2</span>"}},
      {R"({"allergies":[],"dietaryProfile":{"foodAllergies":[],"restrictions":[1]}})",
       {"<span>Allergies: </span>", "<span>Food allergies: None known</span>", "<span>Restrictions: None</span>"}},
      {R"({"allergies":["A&B",3,"C"],"dietaryProfile":{"foodAllergies":["",""]}})",
       {"<span>Allergies: A&amp;B, C</span>", "<span>Food allergies: , </span>"}},
      {R"({"pregnant":"true","dietaryProfile":{"feedingAssistance":true}})",
       {"<span>Pregnant: No</span>", "<span>Feeding assistance: Yes</span>"}},
      {R"({"events":[]})", {"</div>\n\n\n<h2>NOTES</h2>"}},
      {R"({"plan":{"drugs":[]},"events":[{"summary":"s"}]})",
       {"<h2>TIMELINE EVENTS</h2><table><tr><th>Time</th><th>Type</th><th>Summary</th></tr><tr><td></td><td></td><td>s</td></tr></table>\n\n<h2>NOTES</h2>"}},
      {R"({"plan":{"drugs":[3,{"name":"A","dose":"1 < 2"}]}})",
       {"</div>\n\n<h2>MEDICATIONS</h2><table><tr><th>Drug</th><th>Dose</th><th>Route</th><th>Regimen</th></tr><tr><td></td><td></td><td></td><td></td></tr><tr><td>A</td><td>1 &lt; 2</td><td></td><td></td></tr></table>\n<h2>NOTES</h2>"}},
      {R"({"noteEntries":[{"author":"A","timestamp":"T","text":"x"},{"author":"B","date":"D","text":"y"}]})",
       {"<h2>NOTES</h2>\n<div style='margin-bottom:4px'><strong>A</strong> (): x</div><div style='margin-bottom:4px'><strong>B</strong> (D): y</div><p>None</p>"}},
      {R"({"name":42,"sex":"male","age":3,"ageUnit":"months","weight":4.25})",
       {"<title>PATIENT RECORD — Unknown</title>", "<span>Sex: male</span>", "<span>Age: 3 months</span>",
        "<span>Weight: 4.25 kg</span>"}},
      {R"({"name":""})", {"<title>PATIENT RECORD — </title>"}},
      {R"({"initialVitals":{"hr":72.0,"spo2":98.6,"temp":"hot","pain":-1}})",
       {"<span>HR: 72</span>", "<span>SBP: —</span>", "<span>SpO2: 98.6%</span>", "<span>Temp: —</span>", "<span>Pain: —</span>"}},
      {R"({"age":0,"weight":0,"initialVitals":{"temp":36.8,"pain":4}})",
       {"<span>Age: —</span>", "<span>Weight: —</span>", "<span>Temp: 36.8°C</span>", "<span>Pain: 4/10</span>"}},
  };
  // Every part is looked for in one rendering of its record, and `english` adds the check that
  // none of these records reaches the translator.
  for (const Case& c : cases) {
    const std::string page = english(c.record);
    for (std::string_view part : c.parts) EXPECT_TRUE(has(page, part)) << c.record << "\nlacks: " << part << "\n" << page;
  }
  // An empty event list and a value that is no list are treated alike: the heading goes together
  // with the table, not just the rows. The next check holds the same for an empty drug list.
  for (std::string_view none : {R"({"events":[]})", R"({"events":"x"})"}) EXPECT_FALSE(has(english(none), "TIMELINE")) << none;
  EXPECT_FALSE(has(english(R"({"plan":{"drugs":[]}})"), "MEDICATIONS"));
}

// Puts a markup character into each kind of record text on the page: header, spans, table cells,
// note entries and the closing notes. A field printed without escaping would show its raw
// character and miss its part below.
TEST_F(PatientHtml, EveryRecordTextIsEscaped) {
  const std::string page = english(
      R"({"id":"<i>","name":"<script>&","sex":"'","spokenLanguage":"\"","status":"a>b","wardId":"&lt;","mechanism":"<m>",
          "triage":{"priority":"<p>","priorityLabel":"&","hemoClass":"\"","gcsCat":"'"},
          "events":[{"timestamp":"<t>","type":"&","summary":"<s>"}],"plan":{"drugs":[{"name":"<n>","dose":"&","route":"'","regimen":"\""}]},
          "noteEntries":[{"author":"<a>","date":"&","text":"<x>"}],"notes":"</p>"})");
  EXPECT_FALSE(has(page, "<script>"));
  // The ward is stored as "&lt;" and has to appear as "&amp;lt;". Escaping does not try to
  // recognise entities that are already there, so the reader sees exactly the stored characters.
  for (std::string_view part :
       {"PATIENT RECORD — &lt;script&gt;&amp;", "<p>ID: &lt;i&gt; |", "Status: a&gt;b</p>", "<span>Sex: &apos;</span>",
        "<span>Language: &quot;</span>", "<span>Ward: &amp;lt; / Bed: </span>", "<span>Mechanism: &lt;m&gt;</span>",
        ">&lt;p&gt;</span></h1>", "<span>Priority: &lt;p&gt; (&amp;)</span>", "<span>Hemorrhage Class: &quot;</span>",
        "<span>GCS: &apos;</span>", "<td>&lt;t&gt;</td><td>&amp;</td><td>&lt;s&gt;</td>",
        "<td>&lt;n&gt;</td><td>&amp;</td><td>&apos;</td><td>&quot;</td>", "<strong>&lt;a&gt;</strong> (&amp;): &lt;x&gt;",
        "<p>&lt;/p&gt;</p>"}) {
    EXPECT_TRUE(has(page, part)) << part;
  }
}

TEST_F(PatientHtml, EnglishNeverAsksTheTranslator) {
  RecordingTranslator translator;
  const json::Value record = parse(kFullRecord);
  const std::string en = render_patient_html(record, "en", testing::fixed_now(), translator.fn());
  EXPECT_EQ(translator.asked, std::vector<std::string>{});
  // Anything else is a translation request, even forms that mean English to a person.
  for (std::string_view lang : {"EN", "en-US", "", " en"}) {
    RecordingTranslator asked;
    const std::string page = render_patient_html(record, lang, testing::fixed_now(), asked.fn());
    EXPECT_FALSE(asked.asked.empty()) << "[" << lang << "]";
    // Both lists must have the same length and each target must be the language as passed in. "EN"
    // is not lowered, " en" is not trimmed, and the empty string is handed on as an empty target.
    EXPECT_EQ(asked.targets, std::vector<std::string>(asked.asked.size(), std::string(lang))) << lang;
    // The recorder's answers carry a prefix, so the page has to differ from the English one. For
    // the empty language that prefix is just ":".
    EXPECT_NE(page, en) << lang;
  }
}

TEST_F(PatientHtml, TheTextsSentInPageOrder) {
  RecordingTranslator translator;
  const std::string page = render_patient_html(
      parse(R"({"id":"PAT-1","status":"stable","pregnant":true,"mechanism":"Fall","allergies":["Dust"],
                "dietaryProfile":{"foodAllergies":["Nuts"],"feedingAssistance":true,"notes":"Soft food"},
                "events":[{"summary":"Given fluids"},{"summary":"  "}],"plan":{"drugs":[{"name":"A"}]},
                "noteEntries":[{"text":"Calm"},{"text":""}],"notes":"Ward round"})"),
      "es", testing::fixed_now(), translator.fn());
  // Repeated texts are sent again each time: "Yes" is asked for pregnancy and for feeding
  // assistance. "None known" is requested after "Food allergies" although the record lists nuts,
  // and the page then shows "Nuts". The allergies themselves, the patient's name, the diet values
  // and labels such as HR and GCS are not sent. The blank event summary and the empty note text
  // leave no request either.
  const std::vector<std::string> expected = {
      "PATIENT RECORD", "Generated", "Status", "stable", "DEMOGRAPHICS", "Age", "Sex", "Weight", "Pregnant", "Yes",
      "Language", "Next of Kin", "Allergies", "Ward", "Bed", "ADMISSION", "Admitted", "Mechanism", "Fall",
      "Injury Time", "TRIAGE", "Priority", "Hemorrhage Class", "INITIAL VITALS", "Pain",
      "DIETARY / NUTRITION PROFILE", "Diet", "Texture", "Food allergies", "None known", "Restrictions", "None",
      "Feeding assistance", "Yes", "Notes", "Soft food", "TIMELINE EVENTS", "Time", "Type", "Summary", "Given fluids",
      "MEDICATIONS", "Drug", "Dose", "Route", "Regimen", "NOTES", "Calm", "Ward round",
  };
  EXPECT_EQ(translator.asked, expected);
  // These parts show where the answers land. Translated labels and values carry "es:", while
  // "Dust", "Nuts", "Unknown", the GCS and HR spans and the footer stay as they are. The blank
  // summary keeps its two spaces in its cell.
  for (std::string_view part :
       {"<title>es:PATIENT RECORD — Unknown</title>", "<h1>es:PATIENT RECORD — Unknown <span", "es:Generated: 2026-03-05 14:05",
        "es:Status: es:stable</p>", "<span>es:Pregnant: es:Yes</span>", "<span>es:Allergies: Dust</span>",
        "<span>es:Ward:  / es:Bed: </span>", "<span>es:Mechanism: es:Fall</span>", "<span>GCS: --</span>",
        "<span>HR: —</span>", "<span>es:Pain: —</span>", "<span>es:Food allergies: Nuts</span>",
        "<span>es:Restrictions: es:None</span>", "<span>es:Notes: es:Soft food</span>",
        "<td>es:Given fluids</td>", "<td>  </td>", "(): es:Calm</div>", "(): </div>", "<p>es:Ward round</p>",
        "<div class=\"footer\">Zurir Iroz — Air-Gapped Triage System — CONFIDENTIAL</div>\n</body></html>"}) {
    EXPECT_TRUE(has(page, part)) << part << "\n" << page;
  }

  // The id-only record asks for the defaults that are texts: the mechanism's "--" and both notes' "None".
  RecordingTranslator defaults;
  (void)render_patient_html(parse(kIdOnly), "fr", testing::fixed_now(), defaults.fn());
  // With no allergies recorded, "None known" is asked twice, once for each allergy list. The empty
  // status, the "--" of sex, language and priority, and the "Regular" diet values are not sent.
  // Without events and drugs the headings of those two tables are not asked for.
  const std::vector<std::string> expected_defaults = {
      "PATIENT RECORD", "Generated", "Status", "DEMOGRAPHICS", "Age", "Sex", "Weight", "Pregnant", "No", "Language",
      "Next of Kin", "Allergies", "None known", "Ward", "Bed", "ADMISSION", "Admitted", "Mechanism", "--",
      "Injury Time", "TRIAGE", "Priority", "Hemorrhage Class", "INITIAL VITALS", "Pain",
      "DIETARY / NUTRITION PROFILE", "Diet", "Texture", "Food allergies", "None known", "Restrictions", "None",
      "Feeding assistance", "No", "Notes", "None", "NOTES", "None",
  };
  EXPECT_EQ(defaults.asked, expected_defaults);
}

// Sets two failures and two odd answers among otherwise normal ones, to show that each text is
// settled by itself: one failure neither stops the page nor switches the rest back to English.
TEST_F(PatientHtml, FailedTranslationsKeepTheirEnglishOneByOne) {
  RecordingTranslator translator;
  translator.answers.emplace("Generated", fail("NLLB request failed: connection refused"));
  translator.answers.emplace("Status", fail("Unsupported target language code: es"));
  // This answer contains markup. It must come out as visible text in the heading, because escaping
  // is applied to the translated text and not only to the English one.
  translator.answers.emplace("NOTES", std::string("<b>X</b>"));
  translator.answers.emplace("None", std::string("Ninguno & \"más\""));
  const std::string page = render_patient_html(parse(kIdOnly), "es", testing::fixed_now(), translator.fn());
  EXPECT_TRUE(has(page, "<p>ID: PAT-1 | Generated: 2026-03-05 14:05 | Status: </p>"));
  EXPECT_TRUE(has(page, "<h2>&lt;b&gt;X&lt;/b&gt;</h2>"));
  EXPECT_FALSE(has(page, "<b>"));
  EXPECT_TRUE(has(page, "<p>Ninguno &amp; &quot;más&quot;</p>"));
  // A heading requested after the two failures is still translated.
  EXPECT_TRUE(has(page, "<h2>es:DEMOGRAPHICS</h2>"));

  // A translator that fails everything gives the English page.
  RecordingTranslator refusing;
  const json::Value record = parse(kFullRecord);
  // A first rendering with a working translator collects the texts this record sends, so the list
  // of failures needs no upkeep when the page changes. The lambda returns the list by value, and
  // the range loop keeps that copy alive after `probe` is gone.
  for (const std::string& text : [&] {
         RecordingTranslator probe;
         (void)render_patient_html(record, "es", testing::fixed_now(), probe.fn());
         return probe.asked;
       }()) {
    // `emplace` leaves a key alone that is already there, so texts the page asks for more than
    // once do no harm.
    refusing.answers.emplace(text, fail("no"));
  }
  // The whole page is compared, so nothing else on it may depend on the language: markup that
  // named "es" would break this equality.
  EXPECT_EQ(render_patient_html(record, "es", testing::fixed_now(), refusing.fn()), english(kFullRecord));
}

TEST(TranslateExportText, BlankTextsAndEnglishStayHome) {
  struct Case {
    std::string_view lang;
    std::string_view text;
    bool asked;
    std::string_view shown;
  };
  // `shown` is the escaped result. English is escaped too, without a request. For "a&b" the
  // translator answers "es:a&b" and the escaping follows, which gives "es:a&amp;b" with a single
  // "&amp;". The unknown code "zz" is passed to the translator like any other, so this function
  // keeps no list of languages.
  const Case cases[] = {
      {"en", "Status", false, "Status"},
      {"en", "<b>", false, "&lt;b&gt;"},
      {"es", "", false, ""},
      {"es", " \t\n", false, " \t\n"},
      {"es", "\xC2\xA0\xE2\x80\x83", false, "\xC2\xA0\xE2\x80\x83"},  // no-break and em spaces are white space
      {"es", "\xE2\x80\x8B", true, "es:\xE2\x80\x8B"},                  // a zero-width space is not
      {"es", "a&b", true, "es:a&amp;b"},
      {"zz", "Status", true, "zz:Status"},
  };
  for (const Case& c : cases) {
    RecordingTranslator translator;
    EXPECT_EQ(translate_export_text(c.lang, c.text, translator.fn()), c.shown) << c.lang << " [" << c.text << "]";
    // Counts the requests as well, since a blank text that was sent and came back unchanged could
    // not be told from the result alone.
    EXPECT_EQ(translator.asked.size(), c.asked ? 1u : 0u) << c.lang << " [" << c.text << "]";
  }
}

// Neither record is stored. "PAT 1" is refused for its form because of the space, while "PAT-404"
// is well formed and fails only when it is looked up.
TEST_F(PatientHtml, LoadingFailures) {
  EXPECT_EQ(testing::error_of(export_patient_html("PAT 1", std::nullopt)), "Invalid patient ID");
  EXPECT_EQ(testing::error_of(export_patient_html("PAT-404", "es")), "Patient not found");
}

}  // namespace
}  // namespace kivo::commands::clinical
