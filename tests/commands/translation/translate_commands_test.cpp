// The translation commands against a stand-in service on 7781 (the flag set unless a case
// clears it): their records, prefixes and log lines, and the status flag.
#include "commands/translation/translate_commands.hpp"
#include "json/json_write.hpp"
#include "models/nllb_sidecar/nllb_fixture.hpp"

namespace kivo::commands {
namespace {

using namespace kivo::testing;

class TranslateCommands : public NllbFixture {
 protected:
  void SetUp() override {
    NllbFixture::SetUp();
    // The base may have skipped the test, and its return does not end this function; going on
    // would start a service for a test that never runs.
    if (IsSkipped()) return;
    models::NLLB_READY.store(true);
    service_.emplace(7781);
    service_->set_health({200, std::string(kNllbReadyHealth)});
    // The reply depends on the request body, so a batch can show that its results keep the order
    // of its texts. The answer for World carries the language token spa_Latn in front, and the
    // batch test expects plain "Mundo", so the token has to be removed on the way back.
    service_->on("/translate", [](const SeenRequest& request) {
      return CannedReply{200, request.body.find("World") != std::string::npos ? R"({"translated":"spa_Latn Mundo"})"
                                                                               : R"({"translated":"Hola"})"};
    });
  }
  std::optional<FakeInferenceService> service_;
};

TEST_F(TranslateCommands, ATextTranslatedWithItsLogLines) {
  auto result = translate_text({"Hello", "en", "es"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(records::translate_response_to_json(*result), R"({"translated":"Hola","source":"en","target":"es"})");
  EXPECT_EQ(lines_of(capture_, "app_lib::commands::translate"),
            (std::vector<std::string>{
                "INFO [api::translate_text] Received native command request: source=en target=es",
                "DEBUG [api::translate_text] Delegating to blocking nllb::translate...",
                "INFO [api::translate_text] Threadpool join complete. Formatting result...",
                "INFO [api::translate_text] Fully resolved. Dispatched translation of length 4."}));
}

TEST_F(TranslateCommands, FailuresCarryTheirPrefix) {
  struct Case {
    records::TranslateRequest request;
    std::string error;
  };
  // Each row has one thing wrong, so the message names that fault alone. White space counts as no
  // text, and "fr-FR" is refused as it stands, not cut down to "fr".
  const Case cases[] = {
      {{"   ", "en", "es"}, "NLLB native translate failed: Translation text is required"},
      {{"Hello", "fr-FR", "es"}, "NLLB native translate failed: Unsupported source language code: fr-FR"},
      {{"Hello", "en", "xx"}, "NLLB native translate failed: Unsupported target language code: xx"},
  };
  for (const Case& c : cases) {
    auto result = translate_text(c.request);
    EXPECT_EQ(result ? std::string("no error") : result.error(), c.error);
  }
  // Both are needed for this case: the flag is cleared so that the service no longer counts as
  // ready, and the model folder is removed so that the search for it fails.
  models::NLLB_READY.store(false);
  fs::remove(models_ / "nllb-200-distilled-600M-ct2");
  auto missing = translate_text({"Hello", "en", "es"});
  EXPECT_EQ(missing ? std::string("no error") : missing.error(), "NLLB native translate failed: NLLB model not found in MODELS_DIR");
  // Covers all four calls above: none of the failures got as far as a request.
  EXPECT_EQ(service_->seen_targets(), std::vector<std::string>{});
}

TEST_F(TranslateCommands, ABatchIsAllOrNothing) {
  auto both = translate_batch({{"Hello", "World"}, "en", "es"});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(records::batch_translate_response_to_json(*both), R"({"translations":["Hola","Mundo"],"source":"en","target":"es"})");

  // The texts go out one at a time. "Hello" is sent, the empty text then fails the batch, and
  // "World" is never sent. The translation already made for "Hello" is dropped, and the caller
  // gets only the error.
  auto failed = translate_batch({{"Hello", "", "World"}, "en", "es"});
  EXPECT_EQ(failed ? std::string("no error") : failed.error(), "NLLB batch translation failed: Translation text is required");
  EXPECT_EQ(service_->seen_targets().size(), 3u);  // two for the first batch, one for the second

  // An empty batch succeeds even with the flag cleared, since there is nothing to translate, and
  // the request count stays at 3.
  models::NLLB_READY.store(false);
  auto empty = translate_batch({{}, "en", "es"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(records::batch_translate_response_to_json(*empty), R"({"translations":[],"source":"en","target":"es"})");
  EXPECT_EQ(service_->seen_targets().size(), 3u);
  EXPECT_TRUE(lines_of(capture_, "app_lib::commands::translate").empty());  // the batch logs nothing of its own
}

TEST_F(TranslateCommands, TheStatusIsTheFlag) {
  EXPECT_EQ(json::write_compact(translate_status()), R"({"ready":true})");
  models::NLLB_READY.store(false);
  EXPECT_EQ(json::write_compact(translate_status()), R"({"ready":false})");
  // Neither status call sent a request, so the answer comes from the flag alone and says nothing
  // about whether the service would respond.
  EXPECT_TRUE(service_->seen().empty());
}

}  // namespace
}  // namespace kivo::commands
