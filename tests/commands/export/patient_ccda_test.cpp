// The C-CDA document: byte for byte for the id-only and the full record, every document the
// tests make valid against the CDA schema, and its values read back with XPath the way a
// receiving system reads them.
#include "commands/export/patient_ccda.hpp"

#include "commands/export/clinical_export.hpp"
#include "export_test_env.hpp"

namespace kivo::commands::clinical {
namespace {

namespace fs = std::filesystem;
using testing::ExportTest;
using testing::kFullRecord;
using testing::kIdOnly;
using testing::parse;
using testing::xpath_count;
using testing::xpath_string;

// The document of a record given as JSON, rendered at the fixed time, checked by the schema.
std::string ccda_of(std::string_view record_json, std::string_view id = "PAT-1") {
  // Renders directly, without the store, so the patient id comes from the argument and not from
  // the record; that is why even "{}" yields a document for PAT-1. Since the schema check sits
  // here, each record passed through this helper is validated as well, whatever its test is about.
  std::string document = render_patient_ccda(id, parse(record_json), testing::fixed_now());
  testing::expect_cda_valid(document, record_json);
  return document;
}

// XPath positions count from 1 and follow the order of the sections in the body. The tests below
// write the others out: 1 allergies, 2 medications, 3 vital signs, 5 events. Moving or inserting a
// section shifts these paths and the literal ones together.
constexpr std::string_view kAssessment = "//component/structuredBody/component[4]/section/text";
constexpr std::string_view kNotes = "//component/structuredBody/component[6]/section/text";
constexpr std::string_view kEncounter = "//component/structuredBody/component[7]/section/text";

class PatientCcda : public ExportTest {};

TEST_F(PatientCcda, GoldenIdOnlyRecord) {
  store("PAT-1", kIdOnly);
  auto ccda = export_patient_ccda("PAT-1");
  ASSERT_TRUE(ccda) << ccda.error();
  // A mismatch here does not end the test: the helper's assertions return only from the helper, so
  // the schema check below still runs and tells a merely changed document from an invalid one.
  testing::expect_golden("id_only.ccda.xml", *ccda);
  testing::expect_cda_valid(*ccda, "id only");
}

TEST_F(PatientCcda, GoldenFullRecord) {
  // Stored under the same id that the record carries, and exported through the loader, so reading,
  // rendering and the fixed clock are all covered by the comparison.
  store("PAT-20260305-140509", kFullRecord);
  auto ccda = export_patient_ccda("PAT-20260305-140509");
  ASSERT_TRUE(ccda) << ccda.error();
  testing::expect_golden("full_record.ccda.xml", *ccda);
  testing::expect_cda_valid(*ccda, "full record");
}

// Pins the default of each field when the record has nothing but its id. The document id is put
// together from a prefix, the patient id and the compact stamp: KIVO-PAT-1-20260305140509.
TEST_F(PatientCcda, TheIdOnlyRecordReadBack) {
  const std::string doc = ccda_of(kIdOnly);
  struct Case {
    std::string_view path;
    std::string_view value;
  };
  // XPath's string() gives an empty text both for an empty element and for one that does not
  // exist, so the rows expecting "" do not tell the two apart.
  const Case cases[] = {
      {"/ClinicalDocument/id/@extension", "KIVO-PAT-1-20260305140509"},
      {"/ClinicalDocument/effectiveTime/@value", "20260305140509"},
      {"/ClinicalDocument/languageCode/@code", "en"},
      {"//recordTarget/patientRole/id/@extension", "PAT-1"},
      {"//patient/name/given", "Unknown"},
      {"//patient/name/family", ""},
      {"//patient/administrativeGenderCode/@code", "UN"},
      {"//patient/administrativeGenderCode/@displayName", "Undifferentiated"},
      {"//patient/languageCommunication/languageCode/@code", "en"},
      {"/ClinicalDocument/author/time/@value", "20260305140509"},
      {"//informant/relatedEntity/relatedPerson/name", ""},
      {"//serviceEvent/effectiveTime/low/@nullFlavor", "UNK"},
      {"//serviceEvent/effectiveTime/high/@value", "20260305140509"},
      {"//component/structuredBody/component[1]/section/text", "No known allergies"},
      {"//component/structuredBody/component[1]/section/entry/act/entryRelationship/observation/value/@code",
       "160244002"},
      {"//component/structuredBody/component[2]/section/entry/substanceAdministration/consumable/manufacturedProduct/"
       "manufacturedMaterial/code/originalText",
       "No medications prescribed"},
      {"//component/structuredBody/component[2]/section/entry/substanceAdministration/statusCode/@code", "completed"},
      {"//component/structuredBody/component[3]/section/text",
       "HR: 0 | SBP: 0 | RR: 0 | SpO2: 0% | GCS: 0 | Temp: 0°C | Pain: 0/10"},
      {"//organizer/effectiveTime/@value", "20260305140509"},
      {kAssessment,
       "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg"},
      {kNotes, "No notes."},
      {kEncounter,
       "\nPatient ID: PAT-1\nStatus: active\nWard:  / Bed: \nAdmitted: \nAge: 0 years\nWeight: 0 kg\n          "},
  };
  for (const Case& c : cases) EXPECT_EQ(xpath_string(doc, c.path), c.value) << c.path;
  EXPECT_EQ(xpath_count(doc, "//organizer/component/observation"), "7");
  // Vital signs that were not recorded are written as 0 and not left out: all seven observations
  // are present, each with the value 0.
  EXPECT_EQ(xpath_count(doc, "//organizer/component/observation/value[@value='0']"), "7");
  // The two kinds of empty section differ: no allergies still yields one entry, which states that
  // none are known, while no events yields no entry at all.
  EXPECT_EQ(xpath_count(doc, "//component/structuredBody/component[1]/section/entry"), "1");
  EXPECT_EQ(xpath_count(doc, "//component/structuredBody/component[5]/section/entry"), "0");
  EXPECT_EQ(xpath_count(doc, "//component/structuredBody/component/section"), "7");
}

TEST_F(PatientCcda, VitalSignsInTheirOrderWithTheirUnits) {
  // Two values test the conversion: 72.0 must lose its fraction, and the pain score is the text
  // "7", which is not a number and therefore comes out as 0.
  const std::string doc = ccda_of(R"({"initialVitals":{"hr":72.0,"sbp":118,"rr":16,"spo2":98.5,"gcs":15,"temp":36.6,"pain":"7"}})");
  // The columns are code, display name, value and unit, and the rows stand in document order.
  const std::string_view expected[][4] = {
      {"8867-4", "Heart rate", "72", "/min"},        {"8480-6", "Systolic blood pressure", "118", "mm[Hg]"},
      {"9279-1", "Respiratory rate", "16", "/min"},  {"2708-6", "Oxygen saturation", "98.5", "%"},
      {"9269-2", "Glasgow coma score", "15", "{score}"}, {"8310-5", "Body temperature", "36.6", "Cel"},
      {"72514-3", "Pain severity", "0", "{score}"},
  };
  for (int i = 0; i < 7; ++i) {
    // The table counts from 0 and XPath from 1, hence i + 1.
    const std::string at = fmt::format("//organizer/component[{}]/observation", i + 1);
    EXPECT_EQ(xpath_string(doc, at + "/code/@code"), expected[i][0]) << i;
    EXPECT_EQ(xpath_string(doc, at + "/code/@displayName"), expected[i][1]) << i;
    EXPECT_EQ(xpath_string(doc, at + "/value/@value"), expected[i][2]) << i;
    EXPECT_EQ(xpath_string(doc, at + "/value/@unit"), expected[i][3]) << i;
  }
  // The readable line takes the same numbers but spells its units for people: "°C" where the coded
  // value says "Cel", "/10" where it says "{score}".
  EXPECT_EQ(xpath_string(doc, "//component/structuredBody/component[3]/section/text"),
            "HR: 72 | SBP: 118 | RR: 16 | SpO2: 98.5% | GCS: 15 | Temp: 36.6°C | Pain: 0/10");
}

TEST_F(PatientCcda, NamesSplitOnceAtTheFirstSpace) {
  struct Case {
    std::string_view name_json;
    std::string_view given;
    std::string_view family;
  };
  // Only the plain space U+0020 splits, and only the first one. "A  B" gives "A" and " B", with
  // the second space left in the family name; a tab or a no-break space stays inside the given
  // name. A leading space leaves the given name empty. An empty name stays empty, while 42 is not
  // a text and takes the default "Unknown".
  const Case cases[] = {
      {R"("Maria de la Cruz")", "Maria", "de la Cruz"},
      {R"("Ana")", "Ana", ""},
      {R"("Ana ")", "Ana", ""},
      {R"(" Ana")", "", "Ana"},
      {R"("A  B")", "A", " B"},
      {R"("Ana\tLima")", "Ana\tLima", ""},
      {R"("Ana\u00a0Lima")", "Ana\u00a0Lima", ""},
      {R"("<Bo> & 'Jo'")", "<Bo>", "& 'Jo'"},
      {R"("")", "", ""},
      {"42", "Unknown", ""},
  };
  for (const Case& c : cases) {
    const std::string doc = ccda_of(fmt::format(R"({{"name":{}}})", c.name_json));
    EXPECT_EQ(xpath_string(doc, "//patient/name/given"), c.given) << c.name_json;
    EXPECT_EQ(xpath_string(doc, "//patient/name/family"), c.family) << c.name_json;
  }
  // XPath hands back decoded text, so it cannot show how the characters were written. The raw
  // document is searched to see that both halves are escaped.
  EXPECT_NE(ccda_of(R"({"name":"<Bo> & 'Jo'"})").find("<given>&lt;Bo&gt;</given><family>&amp; &apos;Jo&apos;</family>"),
            std::string::npos);
}

TEST_F(PatientCcda, GenderCodes) {
  struct Case {
    std::string_view sex_json;  // empty: absent
    std::string_view code;
    std::string_view display;
  };
  // Only the exact texts "M" and "F" have codes of their own; lower case, whole words and a
  // trailing space all fall to "UN".
  const Case cases[] = {
      {R"("M")", "M", "Male"},         {R"("F")", "F", "Female"},       {R"("m")", "UN", "Undifferentiated"},
      {R"("f")", "UN", "Undifferentiated"}, {R"("Male")", "UN", "Undifferentiated"}, {R"("U")", "UN", "Undifferentiated"},
      {R"("M ")", "UN", "Undifferentiated"}, {R"("")", "UN", "Undifferentiated"}, {"1", "UN", "Undifferentiated"},
      {"", "UN", "Undifferentiated"},
  };
  for (const Case& c : cases) {
    // An empty sex_json leaves the key out altogether, which is not the row whose JSON is a pair
    // of quotes, a present but empty text.
    const std::string doc = ccda_of(c.sex_json.empty() ? std::string("{}") : fmt::format(R"({{"sex":{}}})", c.sex_json));
    EXPECT_EQ(xpath_string(doc, "//patient/administrativeGenderCode/@code"), c.code) << c.sex_json;
    EXPECT_EQ(xpath_string(doc, "//patient/administrativeGenderCode/@displayName"), c.display) << c.sex_json;
  }
}

TEST_F(PatientCcda, AllergiesAndMedications) {
  // The number 42 is no text and is dropped, so three elements make two entries and a section text
  // of two names joined by ", ".
  const std::string listed = ccda_of(R"({"allergies":["Penicillin","Latex & dust",42]})");
  EXPECT_EQ(xpath_count(listed, "//component/structuredBody/component[1]/section/entry"), "2");
  EXPECT_NE(listed.find("<text>Penicillin, Latex &amp; dust</text>"), std::string::npos);
  EXPECT_EQ(xpath_string(listed, "//component/structuredBody/component[1]/section/entry[2]//originalText"), "Latex & dust");
  // The allergen is free text without a code of its own: the value carries the null flavour OTH,
  // and the name goes into originalText.
  EXPECT_EQ(xpath_string(listed, "//component/structuredBody/component[1]/section/entry[1]//value/@nullFlavor"), "OTH");
  // The code for "no known allergies" must not appear beside listed ones, or the document would
  // contradict itself.
  EXPECT_EQ(xpath_count(listed, "//value[@code='160244002']"), "0");
  // The next entry starts on its own line, unindented.
  EXPECT_NE(listed.find("          </entry>\n<entry>\n            <act classCode=\"ACT\""), std::string::npos);

  // What decides is the number of texts left after filtering: [1,null] has none, and a bare
  // "Penicillin" is not a list, so both read as no known allergies.
  for (std::string_view none : {R"({"allergies":[]})", R"({"allergies":[1,null]})", R"({"allergies":"Penicillin"})"}) {
    const std::string doc = ccda_of(none);
    EXPECT_EQ(xpath_count(doc, "//value[@code='160244002']"), "1") << none;
    EXPECT_EQ(xpath_string(doc, "//component/structuredBody/component[1]/section/text"), "No known allergies") << none;
  }
  // Empty texts count like any other.
  EXPECT_EQ(xpath_count(ccda_of(R"({"allergies":["",""]})"), "//component/structuredBody/component[1]/section/entry"), "2");

  struct Case {
    std::string_view record;
    std::string_view entries;
    std::string_view no_medication;
  };
  // Unlike allergies, an empty drug list is not the same as a missing one. [] gives no entry at
  // all, while an absent list, one of another type or a plan that is no object gives a single
  // entry saying "No medications prescribed". Elements are not filtered either: 7 counts as a
  // drug, so [7, {"name":"A"}] makes two entries.
  const Case cases[] = {
      {R"({"plan":{"drugs":[]}})", "0", "0"},
      {R"({"plan":{}})", "1", "1"},
      {R"({"plan":{"drugs":"Morphine"}})", "1", "1"},
      {R"({"plan":"none"})", "1", "1"},
      {R"({"plan":{"drugs":[7, {"name":"A"}]}})", "2", "0"},
  };
  for (const Case& c : cases) {
    const std::string doc = ccda_of(c.record);
    EXPECT_EQ(xpath_count(doc, "//component/structuredBody/component[2]/section/entry"), c.entries) << c.record;
    EXPECT_EQ(xpath_count(doc, "//originalText[.='No medications prescribed']"), c.no_medication) << c.record;
  }
  // The entries follow the section's text on the next line; none leaves that line blank.
  EXPECT_NE(ccda_of(R"({"plan":{"drugs":[]}})").find("<text>See structured entries.</text>\n          \n        </section>"),
            std::string::npos);

  // The 7 comes first so that entry 1 shows the defaults of an element that is no object, and
  // entry 2 shows that it does not disturb the drug after it.
  const std::string drugs = ccda_of(R"({"plan":{"drugs":[7,{"name":"Mo<r>","dose":"5 & 5","route":"IV","regimen":"q4h"}]}})");
  const std::string first = "//component/structuredBody/component[2]/section/entry[1]/substanceAdministration";
  const std::string second = "//component/structuredBody/component[2]/section/entry[2]/substanceAdministration";
  EXPECT_EQ(xpath_string(drugs, first + "//manufacturedMaterial/code/originalText"), "Unknown");
  EXPECT_EQ(xpath_string(drugs, first + "/text"), "");
  EXPECT_EQ(xpath_string(drugs, second + "//manufacturedMaterial/code/originalText"), "Mo<r>");
  // The dose is the administration's text; route and regimen have elements of their own.
  EXPECT_EQ(xpath_string(drugs, second + "/text"), "5 & 5");
  EXPECT_EQ(xpath_string(drugs, second + "/routeCode/originalText"), "IV");
  EXPECT_EQ(xpath_string(drugs, second + "/entryRelationship/act/text"), "q4h");
  // A listed drug is "active", whereas the placeholder entry of the id-only record is "completed".
  EXPECT_EQ(xpath_string(drugs, second + "/statusCode/@code"), "active");
}

TEST_F(PatientCcda, TimeDigits) {
  struct Case {
    std::string_view timestamp;
    std::string_view digits;  // the event's effectiveTime value; empty: the null flavour
  };
  // Event times need at least 8 digits, a full date, and are cut at 14, the seconds. "14:20" has 4
  // digits and "1234567" has 7, so both give nothing. "2026-03-05T14:10" has 12 and is kept whole.
  // The row with microseconds and an offset has 24 digits; the cut drops the fraction and the
  // offset, and the time is not converted to another zone.
  const Case cases[] = {
      {"2026-03-05", "20260305"},
      {"14:20", ""},
      {"1234567", ""},
      {"12345678", "12345678"},
      {"2026-03-05T14:10", "202603051410"},
      {"2026-03-05T14:10:00.000Z", "20260305141000"},
      {"2026-03-05T14:10:00.123456+01:00", "20260305141000"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The helper is checked alone and then through the document, so a failure tells whether the
    // digits or their place on the page are wrong.
    EXPECT_EQ(ccda_event_digits(c.timestamp), c.digits) << c.timestamp;
    const std::string doc = ccda_of(fmt::format(R"({{"events":[{{"type":"t","timestamp":"{}"}}]}})", c.timestamp));
    const std::string at = "//component/structuredBody/component[5]/section/entry/act/effectiveTime";
    EXPECT_EQ(xpath_string(doc, at + "/@value"), c.digits) << c.timestamp;
    // The element has either a value or the null flavour, never both; an absent attribute reads as
    // "".
    EXPECT_EQ(xpath_string(doc, at + "/@nullFlavor"), c.digits.empty() ? "UNK" : "") << c.timestamp;
  }
  // The admission time keeps every digit, the ones past the seconds after a point.
  struct Admission {
    std::string_view admitted;
    std::string_view value;
    std::string_view null_flavor;
  };
  // The event rule of 8 digits does not hold here: "14:05" becomes "1405", and only a text without
  // any digit, such as "soon", turns into the null flavour. 17 digits are split after the
  // fourteenth: 20260305140509 and then .123.
  const Admission admissions[] = {
      {"2026-03-05T14:05:09.123Z", "20260305140509.123", ""},
      {"2026-03-05T14:05:09Z", "20260305140509", ""},
      {"2026-03-05T14:05", "202603051405", ""},
      {"14:05", "1405", ""},
      {"", "", "UNK"},
      {"soon", "", "UNK"},
  };
  for (const Admission& a : admissions) {
    const std::string doc = ccda_of(fmt::format(R"({{"admittedAt":"{}"}})", a.admitted));
    EXPECT_EQ(xpath_string(doc, "//serviceEvent/effectiveTime/low/@value"), a.value) << a.admitted;
    EXPECT_EQ(xpath_string(doc, "//serviceEvent/effectiveTime/low/@nullFlavor"), a.null_flavor) << a.admitted;
    // The encounter text shows the admission time as it was stored, so "soon" stays readable there
    // although the coded time is unknown. The ten spaces at the end are the indentation before the
    // closing tag, which belongs to the element's text.
    EXPECT_EQ(xpath_string(doc, kEncounter),
              fmt::format("\nPatient ID: PAT-1\nStatus: active\nWard:  / Bed: \nAdmitted: {}\nAge: 0 years\nWeight: 0 kg\n  "
                          "        ",
                          a.admitted))
        << a.admitted;
  }
  // No event list, an empty one or one of another type: no entry.
  for (std::string_view none : {"{}", R"({"events":[]})", R"({"events":{"type":"x"}})"}) {
    EXPECT_EQ(xpath_count(ccda_of(none), "//component/structuredBody/component[5]/section/entry"), "0") << none;
  }
  const std::string two = ccda_of(R"({"events":[{"type":"a<b","summary":"x & y","timestamp":"2026-03-05"}, 5]})");
  // The 5 is no object but still makes an entry, just as a stray element does among the drugs.
  EXPECT_EQ(xpath_count(two, "//component/structuredBody/component[5]/section/entry"), "2");
  EXPECT_EQ(xpath_string(two, "//component/structuredBody/component[5]/section/entry[1]/act/code/originalText"), "a<b");
  EXPECT_EQ(xpath_string(two, "//component/structuredBody/component[5]/section/entry[1]/act/text"), "x & y");
}

TEST_F(PatientCcda, AssessmentText) {
  struct Case {
    std::string_view record;
    std::string_view text;
  };
  // The five lines that are present for any record; a case that expects just this shows that its
  // fields added nothing.
  const std::string_view head = "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg";
  // Optional lines appear only when they have something to say. A MARCH step needs at least one
  // text among its actions: [] and [1] are skipped, ["",""] counts and gives "C: ; ", a missing
  // label stays empty, and the element 3 is ignored. Escalation and recovery follow the same rule,
  // so [""] yields "Recovery: " with nothing after it. Findings leave out empty texts, and flags
  // need a real true, not the text "true".
  const Case cases[] = {
      {R"({"triage":{"priority":"T2","priorityLabel":"Delayed","hemoClass":"I","gcsCat":"Severe"},"mechanism":"Blast","weight":80.25})",
       "Triage Priority: T2 (Delayed)\nHemorrhage Class: I\nGCS Category: Severe\nMechanism: Blast\nWeight: 80.25 kg"},
      {R"({"pregnant":true})", "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg\nPregnancy: YES"},
      {R"({"pregnant":"true"})", head},
      {R"({"plan":{"march":[{"label":"Airway","actions":[]},{"label":"B","actions":[1]},{"label":"C","actions":["",""]},{"actions":["x"]},3]}})",
       "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg\nMARCH — C: ; \nMARCH — : x"},
      {R"({"plan":{"escalate":["ICU","Surgery"],"recovery":[""]}})",
       "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg\nEscalation: ICU; Surgery\nRecovery: "},
      {R"({"plan":{"escalate":[],"recovery":[4]}})", head},
      {R"({"findings":{"bleeding":"Severe","airway":"","breathing":"Laboured","tensionPneumo":true,"openChest":true,"suspectedSpinal":true,"hypothermiaSigns":true}})",
       "Triage Priority: -- ()\nHemorrhage Class: --\nGCS Category: --\nMechanism: Unknown\nWeight: 0 kg\nClinical Findings: Bleeding: "
       "Severe; Breathing: Laboured; Tension Pneumothorax: SUSPECTED; Open Chest Wound: YES; Suspected Spinal Injury: YES; "
       "Hypothermia Signs: YES"},
      {R"({"findings":{"airway":"","openChest":false,"tensionPneumo":"true"}})", head},
      {R"({"findings":"none"})", head},
  };
  for (const Case& c : cases) EXPECT_EQ(xpath_string(ccda_of(c.record), kAssessment), c.text) << c.record;

  // Escaped once, as a whole: "<" and "&" each become one entity.
  const std::string doc = ccda_of(R"({"mechanism":"a < b & c"})");
  EXPECT_NE(doc.find("\nMechanism: a &lt; b &amp; c\n"), std::string::npos);
  EXPECT_EQ(doc.find("&amp;lt;"), std::string::npos);
  // Pregnancy follows " kg" in the encounter text as well.
  EXPECT_EQ(xpath_string(ccda_of(R"({"pregnant":true,"weight":3})"), kEncounter),
            "\nPatient ID: PAT-1\nStatus: active\nWard:  / Bed: \nAdmitted: \nAge: 0 years\nWeight: 3 kg\nPregnancy: YES\n  "
            "        ");
}

TEST_F(PatientCcda, NotesAndHeaderTexts) {
  struct Case {
    std::string_view record;
    std::string_view notes;
  };
  // The notes text comes first, and each entry then adds a line feed of its own, so a record with
  // entries alone starts with an empty line. "No notes." appears only when both are lacking. An
  // entry's date wins over its timestamp whenever it is a text, even an empty one, which gives
  // "[]"; the number 7 is not a text, so the timestamp T is used.
  const Case cases[] = {
      {R"({"notes":""})", "No notes."},
      {R"({"notes":"Seen <b>"})", "Seen <b>"},
      {R"({"noteEntries":[{"author":"A","date":"D","timestamp":"T","text":"x"}]})", "\n[D] A — x"},
      {R"({"noteEntries":[{"author":"A","timestamp":"T","text":"x"}]})", "\n[T] A — x"},
      {R"({"noteEntries":[{"date":7,"timestamp":"T"}]})", "\n[T]  — "},
      {R"({"noteEntries":[5]})", "\n[]  — "},
      {R"({"notes":"N","noteEntries":[{"author":"A","date":"","text":"x"},{"author":"B","text":"y"}]})", "N\n[] A — x\n[] B — y"},
  };
  for (const Case& c : cases) EXPECT_EQ(xpath_string(ccda_of(c.record), kNotes), c.notes) << c.record;

  struct Language {
    std::string_view record;
    std::string_view code;
    std::string_view null_flavor;
  };
  // The spoken language is passed on as the code without translation, so "English" stays
  // "English". A text with a space cannot serve as a code and becomes the null flavour, as does an
  // empty one. The default "en" is for a field that is absent or not a text.
  const Language languages[] = {
      {"{}", "en", ""},
      {R"({"spokenLanguage":"English"})", "English", ""},
      {R"({"spokenLanguage":"es"})", "es", ""},
      {R"({"spokenLanguage":""})", "", "UNK"},
      {R"({"spokenLanguage":"Haitian Creole"})", "", "UNK"},
      {R"({"spokenLanguage":"Tok & Pisin"})", "", "UNK"},
      {R"({"spokenLanguage":3})", "en", ""},
  };
  for (const Language& l : languages) {
    const std::string doc = ccda_of(l.record);
    // The document's own language and the patient's come from the same field and have to agree.
    for (std::string_view at : {"/ClinicalDocument/languageCode", "//languageCommunication/languageCode"}) {
      EXPECT_EQ(xpath_string(doc, std::string(at) + "/@code"), l.code) << l.record << " " << at;
      EXPECT_EQ(xpath_string(doc, std::string(at) + "/@nullFlavor"), l.null_flavor) << l.record << " " << at;
    }
  }

  const std::string doc =
      ccda_of(R"({"status":"stable","wardId":"W&1","roomNumber":"<3>","age":70.5,"ageUnit":"months","nextOfKin":"O'Hara"})");
  // Read back through XPath the characters are plain again; the searches in the raw text after it
  // show that they were escaped on the way.
  EXPECT_EQ(xpath_string(doc, kEncounter),
            "\nPatient ID: PAT-1\nStatus: stable\nWard: W&1 / Bed: <3>\nAdmitted: \nAge: 70.5 months\nWeight: 0 kg\n          ");
  EXPECT_NE(doc.find("<name>O&apos;Hara</name>"), std::string::npos);
  EXPECT_NE(doc.find("\nWard: W&amp;1 / Bed: &lt;3&gt;\n"), std::string::npos);
}

TEST_F(PatientCcda, SameSecondSameDocument) {
  store("PAT-1", kFullRecord);
  const std::string first = export_patient_ccda("PAT-1").value();
  {
    // 9.250 s plus 700 ms is 9.950 s, still the same second, so the document must not change. The
    // braces end this clock before the next one is installed.
    platform::ScopedClock later([] { return testing::fixed_now() + std::chrono::milliseconds(700); });
    EXPECT_EQ(export_patient_ccda("PAT-1").value(), first);
  }
  // One full second later the stamp ends in 10 instead of 09, the smallest change the document can
  // show.
  platform::ScopedClock next_second([] { return testing::fixed_now() + std::chrono::seconds(1); });
  const std::string second = export_patient_ccda("PAT-1").value();
  EXPECT_NE(second, first);
  std::string expected = first;
  // The closing quote in the search matters. It limits the match to attribute values that end with
  // the stamp, the document id among them, and passes over the record's admission time,
  // 20260305140509.123, which must not move. Replacing 14 characters leaves the quote in place,
  // and since the new text no longer matches, the loop ends.
  for (std::size_t at; (at = expected.find("20260305140509\"")) != std::string::npos;) expected.replace(at, 14, "20260305140510");
  EXPECT_EQ(second, expected);  // only the time slots and the document id moved
}

TEST_F(PatientCcda, LoadingFailures) {
  // The trailing space is not trimmed away: the id is refused although it differs from a valid one
  // by that alone.
  EXPECT_EQ(testing::error_of(export_patient_ccda("PAT-1 ")), "Invalid patient ID");
  EXPECT_EQ(testing::error_of(export_patient_ccda("PAT-")), "Patient not found");
  store("PAT-9", "[1]");
  auto odd = export_patient_ccda("PAT-9");
  ASSERT_TRUE(odd) << odd.error();
  // A record that is an array is no error for the export: no field is found in it, so the result
  // equals the document of an empty object, with the id taken from the call.
  EXPECT_EQ(*odd, render_patient_ccda("PAT-9", parse("{}"), testing::fixed_now()));
}

}  // namespace
}  // namespace kivo::commands::clinical
