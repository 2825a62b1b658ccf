// Fixtures of the clinical export tests: a data directory of the test's own, the clock fixed at
// 2026-03-05T14:05:09.250Z and the time zone pinned (UTC unless a test names another), two
// records (one holding only its id, one with every field the documents show, awkward
// characters included), golden files, and the outside checkers a receiving reader would
// trust: qpdf and poppler for PDFs, xmllint with the CDA schema for C-CDA documents.
//
// Golden files live in tests/commands/export/golden. A test only compares with them; they are
// rewritten only when KIVO_REGENERATE_GOLDEN=1 is set (the kivo_export_golden target does
// that), and such a run fails each comparison it rewrote, so a regeneration is never taken
// for a pass.
#pragma once

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../patient_test_env.hpp"
#include "platform/clock.hpp"
#include "support/test_support.hpp"

namespace kivo::commands::testing {

using kivo::testing::ProgramRun;
using kivo::testing::run_program;
using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

// 2026-03-05T14:05:09.250Z.
inline platform::SystemTime fixed_now() {
  using namespace std::chrono;
  return platform::SystemTime(sys_days(year(2026) / March / 5).time_since_epoch() + hours(14) + minutes(5) +
                              seconds(9) + milliseconds(250));
}

// TZ set for the holder's lifetime (tzset on the way in and out).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(std::string zone) {
    env_.emplace(kivo::testing::EnvChanges{{"TZ", std::move(zone)}});
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

inline constexpr std::string_view kIdOnly = R"({"id":"PAT-1"})";

// Every field the four documents read, with characters each of them must treat with care:
// the five XML specials, PDF string delimiters, a backslash, an em dash and other non-ASCII.
inline constexpr std::string_view kFullRecord = R"json({
  "id": "PAT-20260305-140509",
  "name": "Maria de la Cruz",
  "age": 34,
  "ageUnit": "years",
  "sex": "F",
  "weight": 61.5,
  "pregnant": true,
  "allergies": ["Penicillin", "Latex & dust", 42],
  "dietaryProfile": {
    "diet": "Diabetic",
    "texture": "Soft",
    "foodAllergies": ["Peanuts", "Shellfish"],
    "restrictions": ["No pork"],
    "feedingAssistance": true,
    "notes": "Small meals <4h apart"
  },
  "admittedAt": "2026-03-05T14:05:09.123Z",
  "injuryTime": "2026-03-05T13:40",
  "mechanism": "Fall > 3 m \"scaffold\"",
  "wardId": "ICU",
  "roomNumber": "B-12",
  "status": "critical",
  "triage": {"priority": "T1", "priorityLabel": "Immediate", "hemoClass": "II", "gcsCat": "Mild"},
  "initialVitals": {"hr": 112, "sbp": 92.0, "rr": 24, "spo2": 94.5, "gcs": 14, "temp": 36.6, "pain": 7},
  "plan": {
    "march": [
      {"label": "Massive hemorrhage", "actions": ["Tourniquet L thigh", "Pressure"]},
      {"label": "Airway", "actions": []},
      {"label": "Respiration", "actions": [1, 2]}
    ],
    "drugs": [
      {"name": "Morphine", "dose": "5 mg", "route": "IV", "regimen": "q4h PRN"},
      {"name": "Ceftriaxone", "dose": "1 g", "route": "IV", "regimen": "daily"}
    ],
    "escalate": ["Surgery consult"],
    "recovery": ["Physio"]
  },
  "findings": {"bleeding": "Controlled", "airway": "", "tensionPneumo": true, "openChest": false},
  "events": [
    {"id": "E1", "timestamp": "2026-03-05T14:10:00.000Z", "type": "vitals", "summary": "HR 110 (stable)"},
    {"id": "E2", "timestamp": "14:20", "type": "drug", "summary": "Morphine 5 mg \\ IV"}
  ],
  "notes": "Family informed; O'Neil at bedside",
  "noteEntries": [
    {"author": "Dr. Ode", "date": "2026-03-05", "text": "Stable after fluids"},
    {"author": "RN Ivo", "timestamp": "2026-03-05T15:00", "text": "Pain 4/10"}
  ],
  "nextOfKin": "Jose de la Cruz (husband)",
  "spokenLanguage": "es"
})json";

class ExportTest : public PatientStoreTest {
 protected:
  platform::ScopedClock clock_{[] { return fixed_now(); }};
  storage::testing::ScopedUtc utc_;
};

// ---- golden files

inline fs::path golden_path(std::string_view name) { return fs::path(KIVO_EXPORT_GOLDEN_DIR) / std::string(name); }

inline bool regenerating_golden() {
  const char* flag = std::getenv("KIVO_REGENERATE_GOLDEN");
  return flag != nullptr && std::string_view(flag) == "1";
}

// The whole text against the golden file `name`, or the file rewritten when regenerating.
inline void expect_golden(std::string_view name, std::string_view got) {
  if (regenerating_golden()) {
    kivo::testing::put(golden_path(name), got);
    ADD_FAILURE() << "rewrote " << golden_path(name) << "; run again without KIVO_REGENERATE_GOLDEN";
    return;
  }
  ASSERT_TRUE(fs::exists(golden_path(name))) << golden_path(name);
  EXPECT_EQ(got, kivo::testing::slurp(golden_path(name))) << "golden file " << name;
}

// ---- outside checkers

// The program's run over the document written to a file of its own; the file's path is the
// last argument unless `file_at` says where it goes.
inline ProgramRun check_document(const std::string& program, std::vector<std::string> args, std::string_view document,
                                 std::string_view suffix, int file_at = -1) {
  TempFolder scratch;
  const fs::path file = scratch.path() / ("document" + std::string(suffix));
  kivo::testing::put(file, document);
  if (file_at < 0) {
    args.push_back(file.string());
  } else {
    args.insert(args.begin() + file_at, file.string());
  }
  return run_program(program, args);
}

// qpdf --check over the bytes: exit status 0 and no warning.
inline void expect_qpdf_clean(std::string_view pdf, std::string_view what) {
  TempFolder scratch;
  const fs::path file = scratch.path() / "document.pdf";
  kivo::testing::put(file, pdf);
  const ProgramRun run = run_program("/usr/bin/qpdf", {"--check", file.string()});
  EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.out << run.err;
  EXPECT_EQ(run.err, "") << what;
  EXPECT_EQ(run.out.find("WARNING"), std::string::npos) << what << "\n" << run.out;
  EXPECT_NE(run.out.find("No syntax or stream encoding errors found"), std::string::npos) << what << "\n" << run.out;
}

// The text poppler reads from the PDF, page breaks as form feeds.
inline std::string pdf_text(std::string_view pdf) {
  return check_document("/usr/bin/pdftotext", {"-layout", "-enc", "UTF-8", "-"}, pdf, ".pdf", 3).out;
}

inline std::string cda_schema() { return std::string(KIVO_TESTDATA_DIR) + "/cda-schema/infrastructure/cda/CDA_SDTC.xsd"; }

// xmllint --schema over the document: valid, nothing else said.
inline void expect_cda_valid(std::string_view ccda, std::string_view what) {
  const ProgramRun run = check_document("/usr/bin/xmllint", {"--noout", "--nonet", "--schema", cda_schema()}, ccda, ".xml");
  EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.err;
  // Its one line of verdict, after the file's path.
  EXPECT_TRUE(run.err.ends_with("/document.xml validates\n") && run.err.find('\n') == run.err.size() - 1)
      << what << "\n" << run.err;
}

// An element path written with plain names ("//section[3]/text", "/ClinicalDocument/id/@root")
// as XPath over the document's HL7 namespace, which xmllint's --xpath cannot bind to a prefix.
inline std::string hl7_path(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      out += '/';
      ++at;
      continue;
    }
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(at, end - at);
    if (step.front() == '@' || step.front() == '.' || step.find('(') != std::string_view::npos) {
      out += step;
    } else {
      const std::size_t predicate = step.find('[');
      out += "*[local-name()='" + std::string(step.substr(0, predicate)) + "']";
      if (predicate != std::string_view::npos) out += step.substr(predicate);
    }
    at = end;
  }
  return out;
}

// The value of an XPath expression (string(...), count(...)) over the document.
inline std::string xpath(std::string_view ccda, const std::string& expression) {
  const ProgramRun run = check_document("/usr/bin/xmllint", {"--nonet", "--xpath", expression}, ccda, ".xml");
  EXPECT_EQ(run.exit_code, 0) << expression << "\n" << run.err;
  // xmllint ends what it prints with a line feed of its own.
  return run.out.ends_with('\n') ? run.out.substr(0, run.out.size() - 1) : run.out;
}
inline std::string xpath_string(std::string_view ccda, std::string_view path) {
  return xpath(ccda, "string(" + hl7_path(path) + ")");
}
inline std::string xpath_count(std::string_view ccda, std::string_view path) {
  return xpath(ccda, "count(" + hl7_path(path) + ")");
}

}  // namespace kivo::commands::testing
