// The four export commands through the application's own dispatcher and table: their
// arguments, their reply forms (the PDF as a JSON array of bytes, the documents as JSON
// strings) and their refusals, the HTML record answered from the task pool.
#include <future>
#include <thread>

#include "../../app/fake_app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "commands/export/clinical_export.hpp"
#include "export_test_env.hpp"
#include "json/json_write.hpp"

namespace kivo::commands {
namespace {

// One command's reply exactly as the channel delivered it: the JSON is kept as unparsed text so
// that tests compare the encoded form, and the thread id is that of the thread on which the reply
// callback ran.
struct Answer {
  bool ok = false;
  std::string json;
  std::thread::id replied_on;
};

// Expected replies go through the project's own JSON writer, so a whole document with quotes and
// line feeds is compared in its encoded form, with its surrounding quotes.
std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

class ExportCommands : public testing::ExportTest {
 protected:
  // Turns the callback reply into a blocking call. The callback captures the local promise by
  // reference, so the wait on the future has to stay in this function: it keeps the promise alive
  // until the answer arrives, from whichever thread that is. A promise accepts one value only, so
  // a command must reply exactly once.
  Answer call(std::string name, std::string_view args_json) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    app::ReplyChannel channel([&promise](bool ok, std::string json) {
      promise.set_value(Answer{ok, std::move(json), std::this_thread::get_id()});
    });
    app::Payload payload;
    payload.arguments = testing::parse(args_json);
    EXPECT_TRUE(dispatcher_.dispatch_ipc_command(app::Invocation{name, std::move(payload), channel})) << name;
    return future.get();
  }

  // Must stay declared before the dispatcher, whose initializer uses it: members are built in
  // declaration order.
  app::testing::FakeApp app_;
  app::Dispatcher dispatcher_{app::app_commands(), app_};
};

TEST_F(ExportCommands, RepliesCarryTheDocuments) {
  store("PAT-1", testing::kIdOnly);
  const Answer pdf = call("export_patient_pdf", R"({"patientId":"PAT-1"})");
  ASSERT_TRUE(pdf.ok) << pdf.json;
  std::string bytes_json = "[";
  // A second, direct export is the expectation. It can match the command's bytes because the
  // fixture fixes the clock, so both runs carry the same time.
  const std::vector<std::uint8_t> bytes = export_patient_pdf("PAT-1").value();
  for (std::uint8_t byte : bytes) {
    // The opening bracket makes the length 1, so the comma is skipped for the first byte alone:
    // "[", "[37", "[37,80".
    if (bytes_json.size() > 1) bytes_json += ',';
    bytes_json += std::to_string(byte);
  }
  bytes_json += ']';
  EXPECT_EQ(pdf.json, bytes_json);
  testing::expect_qpdf_clean(std::string(bytes.begin(), bytes.end()), "the command's PDF");
  EXPECT_TRUE(pdf.json.starts_with("[37,80,68,70,45,49,46,52,10,")) << pdf.json.substr(0, 40);  // "%PDF-1.4\n"

  const Answer ccda = call("export_patient_ccda", R"({"patientId":"PAT-1"})");
  EXPECT_TRUE(ccda.ok);
  const std::string document = export_patient_ccda("PAT-1").value();
  EXPECT_EQ(ccda.json, json_string(document));
  testing::expect_cda_valid(document, "the command's C-CDA");

  // One document stands for three argument forms: no language, "en" and an explicit null must all
  // give the same page.
  const std::string english = export_patient_html("PAT-1", std::nullopt).value();
  for (std::string_view args : {R"({"patientId":"PAT-1"})", R"({"patientId":"PAT-1","lang":"en"})",
                                R"({"patientId":"PAT-1","lang":null})"}) {
    const Answer html = call("export_patient_html", args);
    EXPECT_TRUE(html.ok) << args;
    EXPECT_EQ(html.json, json_string(english)) << args;
    // The calling thread is blocked in call() meanwhile, so a reply made inline would carry this
    // thread's id.
    EXPECT_NE(html.replied_on, std::this_thread::get_id()) << "the HTML record is made on the task pool";
  }

  const std::string report = shift_report_html(std::nullopt).value();
  for (std::string_view args : {"{}", R"({"lang":"en"})", R"({"lang":"de"})"}) {
    const Answer shift = call("shift_report_html", args);
    EXPECT_TRUE(shift.ok) << args;
    EXPECT_EQ(shift.json, json_string(report)) << args;
  }
}

TEST_F(ExportCommands, RefusalsAndLoadingErrors) {
  struct Case {
    std::string command;
    std::string args;
    std::string rejection;
  };
  // The positional {0} puts the command's name in both places.
  const std::string missing = "invalid args `patientId` for command `{0}`: command {0} missing required key patientId";
  // The rows follow the order of the checks: a missing key first (keys are case-sensitive, so
  // "patientid" does not count), then the id's form, then the lookup. "PAT-" passes the form check
  // and fails only as not found.
  const Case cases[] = {
      {"export_patient_pdf", "{}", json_string(fmt::format(fmt::runtime(missing), "export_patient_pdf"))},
      {"export_patient_ccda", R"({"patientid":"PAT-1"})", json_string(fmt::format(fmt::runtime(missing), "export_patient_ccda"))},
      {"export_patient_html", R"({"lang":"en"})", json_string(fmt::format(fmt::runtime(missing), "export_patient_html"))},
      {"export_patient_pdf", R"({"patientId":"pat-1"})", R"("Invalid patient ID")"},
      {"export_patient_pdf", R"({"patientId":"PAT-1/x"})", R"("Invalid patient ID")"},
      {"export_patient_ccda", R"({"patientId":"PAT-"})", R"("Patient not found")"},
      {"export_patient_html", R"({"patientId":"PAT-2","lang":"es"})", R"("Patient not found")"},
  };
  for (const Case& c : cases) {
    const Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_EQ(answer.json, c.rejection) << c.command << " " << c.args;
  }
  // A mistyped argument is the record reader's refusal, before any export runs.
  for (std::string_view args : {R"({"patientId":1})", R"({"patientId":"PAT-1","lang":5})"}) {
    const Answer answer = call("export_patient_html", args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_TRUE(answer.json.starts_with("\"invalid args `")) << answer.json;
  }
  // The language may be left out, as "{}" above shows, but a value of the wrong type is still
  // refused rather than treated as absent.
  const Answer shift = call("shift_report_html", R"({"lang":false})");
  EXPECT_FALSE(shift.ok);
  EXPECT_TRUE(shift.json.starts_with("\"invalid args `lang` for command `shift_report_html`")) << shift.json;
}

}  // namespace
}  // namespace kivo::commands
