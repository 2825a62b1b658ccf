// The HTML record translated by the translation client against a recording stand-in for the
// translation service on 7781 (its own network namespace): what is sent, one request per text
// with the service token, and what the service's answers and failures leave on the page.
#include <gtest/gtest.h>

#include "commands/export/clinical_export.hpp"
#include "export_test_env.hpp"
#include "json/json_parse.hpp"
#include "models/nllb_sidecar/nllb_fixture.hpp"
#include "storage/install_key.hpp"

namespace kivo::commands {
namespace {

using namespace kivo::testing;

class ExportTranslation : public NllbFixture {
 protected:
  void SetUp() override {
    NllbFixture::SetUp();
    if (IsSkipped()) return;
    models::NLLB_READY.store(true);
    service_.emplace(7781);
    service_->set_health({200, std::string(kNllbReadyHealth)});
    ASSERT_TRUE(storage::write_json_secure(data_ / "PAT-1.json", json::parse(R"({"id":"PAT-1","status":"stable"})").value()));
  }

  // The texts of the translation requests, in order, each with its target.
  std::vector<std::string> sent() const {
    std::vector<std::string> texts;
    for (const SeenRequest& request : service_->seen()) {
      if (request.target != "/translate") continue;
      const json::Value body = json::parse(request.body).value();
      const json::Object& fields = *body.as_object();
      texts.push_back(*fields.find("source")->as_string() + ">" + *fields.find("target")->as_string() + " " +
                      *fields.find("text")->as_string());
      EXPECT_EQ(request.authorization, bearer());
    }
    return texts;
  }

  storage::ScopedKeyCell key_cell_;
  platform::ScopedClock clock_{[] { return testing::fixed_now(); }};
  storage::testing::ScopedUtc utc_;
  std::optional<FakeInferenceService> service_;
};

TEST_F(ExportTranslation, EnglishAndUnknownCodesSendNothing) {
  service_->on("/translate", [](const SeenRequest&) { return CannedReply{200, R"({"translated":"nope"})"}; });
  const std::string english = export_patient_html("PAT-1", std::nullopt).value();
  EXPECT_EQ(export_patient_html("PAT-1", "en").value(), english);
  // A code the client does not know fails each text before any request: the page is English.
  EXPECT_EQ(export_patient_html("PAT-1", "zz").value(), english);
  EXPECT_EQ(export_patient_html("PAT-1", "EN").value(), english);
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(ExportTranslation, AnswersAreEscapedAfterTranslation) {
  service_->on("/translate", [](const SeenRequest&) { return CannedReply{200, R"({"translated":"<b>X</b>"})"}; });
  const std::string page = export_patient_html("PAT-1", "es").value();
  EXPECT_NE(page.find("<h2>&lt;b&gt;X&lt;/b&gt;</h2>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<title>&lt;b&gt;X&lt;/b&gt; — Unknown</title>"), std::string::npos);
  const std::vector<std::string> texts = sent();
  ASSERT_EQ(texts.size(), 39u);  // the id-only defaults plus the status
  EXPECT_EQ(texts.front(), "en>es PATIENT RECORD");
  EXPECT_EQ(texts[3], "en>es stable");
  EXPECT_EQ(texts.back(), "en>es None");
}

TEST_F(ExportTranslation, AFailingServiceLeavesEachTextInEnglish) {
  // Every other request fails, so translated and English texts sit side by side.
  auto count = std::make_shared<std::atomic<int>>(0);
  service_->on("/translate", [count](const SeenRequest& request) {
    if (count->fetch_add(1) % 2 == 1) return CannedReply{500, R"({"error":"model crashed"})"};
    const std::string text = *json::parse(request.body).value().as_object()->find("text")->as_string();
    return CannedReply{200, R"({"translated":"ES )" + text + "\"}"};
  });
  const std::string page = export_patient_html("PAT-1", "es").value();
  EXPECT_NE(page.find("<title>ES PATIENT RECORD — Unknown</title>"), std::string::npos) << page;
  EXPECT_NE(page.find(" | Generated: 2026-03-05 14:05 | ES Status: stable</p>"), std::string::npos) << page;
  EXPECT_EQ(sent().size(), 39u);

  // A service that is gone: every text stays English and the page is still made.
  service_.reset();
  EXPECT_EQ(export_patient_html("PAT-1", "es").value(), export_patient_html("PAT-1", "en").value());
}

}  // namespace
}  // namespace kivo::commands
