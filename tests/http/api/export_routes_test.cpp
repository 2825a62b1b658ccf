// The export routes over HTTPS: each answer the document of its export in one member (the PDF
// as the exact standard Base64 of the command's bytes), the loading errors as their statuses,
// the shift report always English, the discharge handoff downloads on a valid credential
// marked "private, no-store", and the exports made on the blocking pool, so requests that wait
// on disk never hold the listener's workers.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/export/clinical_export.hpp"
#include "mesh/handoff_token.hpp"
#include "patient_routes_env.hpp"
#include "platform/fault.hpp"
#include "platform/log.hpp"
#include "text/base64.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;

std::string json_member(std::string_view key, std::string_view text) {
  json::Object answer;
  answer.set(std::string(key), std::string(text));
  return json::write_compact(json::Value(std::move(answer)));
}

class ExportRoutes : public PatientRouteTest {};

TEST_F(ExportRoutes, EachRouteAnswersItsDocument) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana [Lima]","wardId":"ICU","triage":{"priority":"T2"}})");
  const auto pdf = commands::export_patient_pdf("PAT-1").value();
  const Answer got_pdf = call("GET", "/api/patients/PAT-1/pdf");
  expect_answer(got_pdf, 200, kJson, json_member("pdf_base64", text::base64_encode(pdf)), "pdf");
  const json::Value pdf_answer = json::parse(got_pdf.body).value();
  const std::string decoded = text::base64_decode(*pdf_answer.as_object()->find("pdf_base64")->as_string()).value();
  EXPECT_TRUE(decoded.starts_with("%PDF-1.4\n"));
  EXPECT_EQ(decoded, std::string(pdf.begin(), pdf.end()));
  kivo::testing::put(root() / "answer.pdf", decoded);
  const auto checked = kivo::testing::run_program("/usr/bin/qpdf", {"--check", (root() / "answer.pdf").string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  const std::string ccda = commands::export_patient_ccda("PAT-1").value();
  kivo::testing::put(root() / "answer.xml", ccda);
  const auto valid = kivo::testing::run_program(
      "/usr/bin/xmllint", {"--noout", "--nonet", "--schema",
                           std::string(KIVO_TESTDATA_DIR) + "/cda-schema/infrastructure/cda/CDA_SDTC.xsd",
                           (root() / "answer.xml").string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.err;

  expect_answer(call("GET", "/api/patients/PAT-1/ccda", "responder"), 200, kJson, json_member("ccda", ccda), "ccda");

  const std::string english = commands::export_patient_html("PAT-1", std::nullopt).value();
  for (std::string_view path : {"/api/patients/PAT-1/export", "/api/patients/PAT-1/export?lang=en",
                                "/api/patients/PAT-1/export?other=1"}) {
    expect_answer(call("GET", path, "medic"), 200, kJson, json_member("html", english), path);
  }

  const std::string report = commands::shift_report_html(std::nullopt).value();
  EXPECT_NE(report.find("<h2>ICU (1 patients)</h2>"), std::string::npos);
  for (std::string_view path : {"/api/reports/shift", "/api/reports/shift?lang=fr", "/api/reports/shift?x=%zz"}) {
    const Answer got = call("GET", path, "paramedic");
    expect_answer(got, 200, kJson, json_member("html", report), path);
    EXPECT_EQ(got.header("Cache-Control"), std::nullopt) << path;
  }
}

TEST_F(ExportRoutes, LoadingErrorsAsStatuses) {
  kivo::testing::put(patient_file("PAT-3"), "no sealed record");
  struct Case {
    std::string_view id;  // as written in the path
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"pat-1", 400, "Invalid patient ID"},
      {"PAT-1%2Fx", 400, "Invalid patient ID"},
      {"PAT-1.json", 400, "Invalid patient ID"},
      {"PAT-", 404, "Patient not found"},
      {"PAT-9", 404, "Patient not found"},
  };
  for (std::string_view route : {"pdf", "ccda", "export"}) {
    for (const Case& c : cases) {
      const std::string path = fmt::format("/api/patients/{}/{}", c.id, route);
      expect_answer(call("GET", path), c.status, kJson, json_member("error", c.error), path);
    }
    // A file that does not open is the store's own text, with the status its words give.
    const std::string path = fmt::format("/api/patients/PAT-3/{}", route);
    const Answer broken = call("GET", path);
    EXPECT_EQ(broken.status, 500) << path;
    EXPECT_TRUE(broken.body.starts_with(R"({"error":"Failed to decrypt )")) << broken.body;
  }
}

TEST_F(ExportRoutes, HandoffDownloadsOnAValidCredential) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana"})");
  const std::string credential = mesh::sign_handoff_credential("PAT-1").value();
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/api/public/handoff/PAT-1/export?handoff=" + credential,
       json_member("html", commands::export_patient_html("PAT-1", std::nullopt).value())},
      {"/api/public/handoff/PAT-1/export?lang=en&handoff=" + credential,
       json_member("html", commands::export_patient_html("PAT-1", std::nullopt).value())},
      {"/api/public/handoff/PAT-1/ccda?lang=fr&handoff=" + credential,
       json_member("ccda", commands::export_patient_ccda("PAT-1").value())},
  };
  for (const Case& c : cases) {
    const Answer got = call("GET", c.path, "");
    expect_answer(got, 200, kJson, c.body, c.path);
    EXPECT_EQ(got.header("Cache-Control"), "private, no-store") << c.path;
  }
  // The credential still holds after the record is gone: the export's failure is a 404.
  fs::remove(patient_file("PAT-1"));
  for (std::string_view route : {"export", "ccda"}) {
    const std::string path = fmt::format("/api/public/handoff/PAT-1/{}?handoff={}", route, credential);
    const Answer got = call("GET", path, "");
    expect_answer(got, 404, kPlain, "Patient not found", path);
    EXPECT_EQ(got.header("Cache-Control"), std::nullopt) << path;
  }
}

TEST_F(ExportRoutes, TheLanguageOfTheQueryReachesTheTranslation) {
  // No translation model is installed, so each text fails at once and stays English; the
  // client's own log line shows what the route asked for.
  kivo::testing::ScopedEnv models({{"KIVO_MODELS_DIR", (root() / "models").string()}});
  fs::create_directories(root() / "models");
  store("PAT-1", R"({"id":"PAT-1"})");
  const std::string english = commands::export_patient_html("PAT-1", std::nullopt).value();
  for (std::string_view lang : {"de", "zz"}) {
    log::Capture capture;
    const std::string path = fmt::format("/api/patients/PAT-1/export?lang={}", lang);
    expect_answer(call("GET", path), 200, kJson, json_member("html", english), path);
    std::size_t asked = 0;
    for (const auto& line : capture.lines()) {
      asked += line.message.starts_with("[nllb::translate] Requested proxy translation for text length ") &&
               line.message.ends_with(fmt::format(" from en to {}", lang));
    }
    EXPECT_EQ(asked, 38u) << lang << ": each label, value word and default text of the id-only page";
  }
}

// Two exports held inside their file reads: a third request still gets its answer, because the
// exports wait on the blocking pool and not on the listener's two workers.
TEST_F(ExportRoutes, ExportsWaitOffTheListenersWorkers) {
  store("PAT-1", R"({"id":"PAT-1","name":"Ana"})");
  store("PAT-SLOW", R"({"id":"PAT-SLOW"})");
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
  {
    platform::ScopedFault hold([&](platform::Op op, const fs::path& path) {
      if (op != platform::Op::stat || path.filename() != "PAT-SLOW.json") return 0;
      std::unique_lock lock(mutex);
      ++held;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return 0;
    });
    std::vector<Answer> slow(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] { slow[i] = call("GET", i == 0 ? "/api/patients/PAT-SLOW/pdf" : "/api/patients/PAT-SLOW/ccda"); });
    }
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return held >= 2; }));
    }
    const Answer meanwhile = call("GET", "/api/patients/PAT-1");
    EXPECT_EQ(meanwhile.status, 200) << meanwhile.body;
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(slow[0].status, 200) << slow[0].body;
    EXPECT_EQ(slow[1].status, 200) << slow[1].body;
  }
}

}  // namespace
}  // namespace kivo::http::api
