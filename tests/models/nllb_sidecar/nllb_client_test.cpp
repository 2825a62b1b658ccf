// The translation client against a stand-in service on 7781 (the flag set, so nothing is
// started): the checks before anything is sent, what is sent, the clean-up of each kind of
// answer, a service that is gone, the batch; and the language table against the service's.
#include "bin/kivo_nllb/nllb_engine.hpp"
#include "models/nllb_sidecar/nllb_fixture.hpp"
#include "models/nllb_sidecar/nllb_language_code.hpp"
#include "models/nllb_sidecar/translation_chunks.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/port_holders.hpp"
#include "platform/self_process.hpp"

#include <cctype>

namespace kivo::models {
namespace {

using namespace kivo::testing;

class NllbClient : public NllbFixture {
 protected:
  void SetUp() override {
    NllbFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one would carry on
    // without the check.
    if (IsSkipped()) return;
    NLLB_READY.store(true);
  }
};

TEST_F(NllbClient, TheChecksComeFirstAndInOrder) {
  NLLB_READY.store(false);  // a start would show in the log
  struct Case {
    std::string text, source, target, error;
  };
  // Rows with several bad fields fix the order of the checks: blank text with "xx" and "yy"
  // reports the text, and "fr-FR" with "zz" reports the source. An ideographic space counts as
  // blank. Codes must match exactly, and the message repeats them untrimmed.
  const Case cases[] = {
      {"   ", "xx", "yy", "Translation text is required"},
      {"", "en", "es", "Translation text is required"},
      {"\u3000\t\n", "en", "es", "Translation text is required"},
      {"Hello", "auto", "es", "Unsupported source language code: auto"},
      {"Hello", "EN", "es", "Unsupported source language code: EN"},
      {"Hello", "", "es", "Unsupported source language code: "},
      {"Hello", "fr-FR", "zz", "Unsupported source language code: fr-FR"},
      {"Hello", "en", "xx", "Unsupported target language code: xx"},
      {"Hello", "en", " es", "Unsupported target language code:  es"},
  };
  FakeInferenceService service(7781);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.source + "|" + c.target);
    EXPECT_EQ(outcome(nllb::translate(c.text, c.source, c.target)), "error: " + c.error);
  }
  EXPECT_TRUE(service.seen().empty());
  // One kind of line is allowed: the request is logged before the checks, with the length of the
  // text and not the text itself. A line about sending or starting would fail here.
  for (const auto& line : lines_of(capture_, kNllbLog)) {
    EXPECT_TRUE(line.starts_with("INFO [nllb::translate] Requested proxy translation for text length ")) << line;
  }
}

TEST_F(NllbClient, TheRequestAndItsLogLines) {
  FakeInferenceService service(7781);
  service.on("/translate", [](const SeenRequest&) { return CannedReply{200, R"({"translated":"spa_Latn Hola"})"}; });
  EXPECT_EQ(outcome(nllb::translate(" Hello\n", "en", "es")), "ok: Hola");
  const auto seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /translate");
  // The text goes out with its outer blanks, although they are ignored when deciding whether it is
  // empty. The \n is a JSON escape here, since the string is raw.
  EXPECT_EQ(seen[0].body, R"({"source":"en","target":"es","text":" Hello\n"})");
  EXPECT_EQ(seen[0].authorization, std::optional<std::string>(bearer()));
  EXPECT_EQ(seen[0].content_type, std::optional<std::string>("application/json"));
  auto lines = lines_of(capture_, kNllbLog);
  ASSERT_EQ(lines.size(), 4u);
  // The length is that of the text as given: one space, five letters and a newline make 7. The 4
  // in the last line is "Hola", counted after the language tag has been removed.
  EXPECT_EQ(lines[0], "INFO [nllb::translate] Requested proxy translation for text length 7 from en to es");
  EXPECT_EQ(lines[1], "INFO [nllb::translate] Sending POST to kivo-nllb:7781...");
  EXPECT_TRUE(lines[2].starts_with("INFO [nllb::translate] Received HTTP response in ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("ms. Status: 200 OK")) << lines[2];
  EXPECT_EQ(lines[3], "INFO [nllb::translate] Success. Returning translated text length 4.");
}

TEST_F(NllbClient, EachKindOfAnswer) {
  struct Case {
    CannedReply reply;
    std::string outcome;
  };
  // Language tags are dropped as whole words in any letter case and at any place; "spa_Latn," with
  // its comma is a different word and stays. Runs of blanks, tabs and no-break spaces become one
  // space. An error that is a string wins over a translation, one that is a number is ignored. The
  // body decides and not the status: the empty 401 is reported as a parse error.
  const Case cases[] = {
      {{200, R"({"translated":"spa_Latn Hola  mundo"})"}, "ok: Hola mundo"},
      {{200, R"({"translated":"SPA_LATN Hola\tmundo\u00a0fin"})"}, "ok: Hola mundo fin"},
      {{200, R"({"translated":"spa_Latn, Hola"})"}, "ok: spa_Latn, Hola"},
      {{200, R"({"translated":"Hola eng_Latn khm_Khmr ZHO_HANS adiós"})"}, "ok: Hola adiós"},
      {{200, R"({"translated":"eng_Latn"})"}, "error: NLLB completed without producing translated text"},
      {{200, R"({"source_lang":"eng_Latn"})"}, "error: NLLB completed without producing translated text"},
      {{200, R"({"translated":5})"}, "error: NLLB completed without producing translated text"},
      {{200, R"(["Hola"])"}, "error: NLLB completed without producing translated text"},
      {{200, R"({"error":42,"translated":"Hola"})"}, "ok: Hola"},
      {{503, R"({"error":"Translator not loaded"})"}, "error: Translator not loaded"},
      {{400, R"({"error":"Unsupported language code: xx","translated":"Hola"})"}, "error: Unsupported language code: xx"},
      {{401, ""}, "error: NLLB response parse: EOF while parsing a value at line 1 column 0"},
  };
  FakeInferenceService service(7781);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // Each row replaces the handler of the one before. The reply is copied into the lambda, so the
    // handler does not depend on the loop variable.
    service.on("/translate", [reply = c.reply](const SeenRequest&) { return reply; });
    EXPECT_EQ(outcome(nllb::translate("Hello", "en", "es")), c.outcome);
  }
  // A service that answers, even with an error, is still there, so none of these answers lowers
  // the flag.
  EXPECT_TRUE(NLLB_READY.load());
}

TEST_F(NllbClient, AnUnreadableTokenIsSentEmptyAndRefused) {
  fs::remove(data_ / ".sidecar_token");
  FakeInferenceService service(7781);
  // Both spellings are accepted because blanks at the end of a header value may be trimmed on the
  // way. If any token came along, the reply would be "wrong" and the outcome would begin with
  // "ok:".
  service.on("/translate", [](const SeenRequest& request) {
    return request.authorization == std::optional<std::string>("Bearer") ||
                   request.authorization == std::optional<std::string>("Bearer ")
               ? CannedReply{401, ""}
               : CannedReply{200, R"({"translated":"wrong"})"};
  });
  EXPECT_EQ(outcome(nllb::translate("Hello", "en", "es")),
            "error: NLLB response parse: EOF while parsing a value at line 1 column 0");
}

// Seen ready once is no reason to send the token and the text again: a service that is gone
// is started again at the next request (here a stand-in program that ends at once).
TEST_F(NllbClient, AServiceThatIsGoneIsStartedAgainAtTheNextRequest) {
  // The program adds a line to a file each time it runs, so the starts can be counted after it has
  // ended.
  write_program(exe_dir_ / "kivo_nllb", "#!/bin/sh\necho started >> '" + (temp_ / "starts").string() + "'\nexit 1\n");
  for (int i = 0; i < 2; ++i) {
    // The failed start lowers the flag, so it is raised again for the second round to present the
    // same false claim of readiness.
    NLLB_READY.store(true);
    auto result = nllb::translate("Hello", "en", "es");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("kivo_nllb subprocess exited prematurely: ")) << result.error();
    EXPECT_FALSE(NLLB_READY.load());
  }
  // Two requests, two starts: one per request. A failed start is not repeated within a request,
  // and it does not block the next one.
  EXPECT_EQ(slurp(temp_ / "starts"), "started\nstarted\n");
}

// A program that took 7781 and answers /health as kivo_nllb is not the service: it gets no
// token and no text, and the flag falls. The holder is read from a process table of the test's
// own; the same table with kivo_nllb of this account as the holder lets the request through.
TEST_F(NllbClient, AProgramThatTookThePortGetsNeitherTheTokenNorTheText) {
  FakeInferenceService service(7781);
  service.set_health({200, R"({"ready":true,"service":"kivo_nllb"})"});
  service.on("/translate", [](const SeenRequest&) { return CannedReply{200, R"({"translated":"Hola"})"}; });
  write_program(exe_dir_ / "kivo_nllb", "#!/bin/sh\nexit 1\n");
  const std::string uid = std::to_string(platform::effective_user_id());
  auto table = [&](const std::string& name, const std::string& program) {
    const fs::path root = temp_ / name;
    fs::create_directories(root / "net");
    fs::create_directories(root / "4245" / "fd");
    put(root / "net" / "tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1E65 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0 100 0 0 10 0\n");
    // The link may point to a program that does not exist; its target text is what matters.
    fs::create_symlink(program, root / "4245" / "exe");
    fs::create_symlink("socket:[777]", root / "4245" / "fd" / "3");
    put(root / "4245" / "status", "Name:\tx\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
    return root;
  };
  {
    platform::ScopedProcRoot stranger(table("stranger", "/usr/bin/python3"));
    const auto result = nllb::translate("Hello", "en", "es");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("kivo_nllb subprocess exited prematurely: ")) << result.error();
    EXPECT_FALSE(NLLB_READY.load());
  }
  // Checked before the second table is put in place, because after that a request with the token
  // and the text is expected.
  for (const auto& request : service.seen()) {
    EXPECT_EQ(request.target, "/health");
    EXPECT_EQ(request.authorization, std::nullopt);
  }
  {
    platform::ScopedProcRoot own(table("own", "/opt/kivo/kivo_nllb"));
    // The flag is down at this point, so the request first has to find the running service
    // acceptable. Starting the program would fail, as it exits at once.
    EXPECT_EQ(outcome(nllb::translate("Hello", "en", "es")), "ok: Hola");
    EXPECT_TRUE(NLLB_READY.load());
  }
  EXPECT_EQ(service.seen().back().authorization, std::optional<std::string>(bearer()));
}

TEST_F(NllbClient, ABatchStopsAtItsFirstFailure) {
  FakeInferenceService service(7781);
  service.on("/translate", [](const SeenRequest& request) {
    return CannedReply{200, request.body.find("World") != std::string::npos ? R"({"translated":"Mundo"})"
                                                                             : R"({"translated":"Hola"})"};
  });
  // The empty text in the middle fails before sending. "Hello" has gone out by then, "World" has
  // not, and the caller gets the error without the finished first translation.
  auto failed = translate_texts({"Hello", "", "World"}, "en", "es");
  EXPECT_EQ(failed ? std::string("no error") : failed.error(), "Translation text is required");
  EXPECT_EQ(service.seen_targets(), (std::vector<std::string>{"POST /translate"}));

  auto both = translate_texts({"Hello", "World"}, "en", "es");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (std::vector<std::string>{"Hola", "Mundo"}));

  NLLB_READY.store(false);  // an empty list neither sends nor starts anything
  auto none = translate_texts({}, "en", "es");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One request from the failed batch and two from the full one make 3, so the empty list added
  // none.
  EXPECT_EQ(service.seen().size(), 3u);
}

TEST_F(NllbClient, ALongTextGoesInPartsAndEverySentenceIsTranslated) {
  // The stand-in "translates" by upper-casing ASCII letters, so each part's answer shows
  // which text it was.
  FakeInferenceService service(7781);
  service.on("/translate", [](const SeenRequest& request) {
    auto body = json::parse(request.body);
    std::string text = *body->as_object()->find("text")->as_string();
    // The cast to unsigned char is needed because toupper is undefined for the negative values a
    // plain char can have.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    json::Object answer;
    answer.set("translated", text);
    return CannedReply{200, json::write_compact(json::Value(std::move(answer)))};
  });
  std::string note;
  for (int i = 1; i <= 40; ++i) note += "Sentence " + std::to_string(i) + " of the clinical note is here. ";
  note += "Last line without a full stop";
  // Guards the test itself: the note has 9 * 41 + 31 * 42 + 29 = 1700 bytes, and this fails if the
  // limit is ever raised so far that the text no longer needs several parts.
  ASSERT_GT(note.size(), 2 * kTranslationChunkBytes);
  auto translated = nllb::translate(note, "en", "es");
  ASSERT_TRUE(translated) << translated.error();
  std::string expected;
  for (int i = 1; i <= 40; ++i) expected += "SENTENCE " + std::to_string(i) + " OF THE CLINICAL NOTE IS HERE. ";
  expected += "LAST LINE WITHOUT A FULL STOP";
  // Comparing the whole text shows that no sentence is lost, doubled or moved, and that the blank
  // between two sentences appears once where the parts are joined.
  EXPECT_EQ(*translated, expected);
  const auto seen = service.seen();
  ASSERT_GT(seen.size(), 1u);
  for (const auto& request : seen) {
    const std::string text = *json::parse(request.body)->as_object()->find("text")->as_string();
    EXPECT_LE(text.size(), kTranslationChunkBytes);
    EXPECT_TRUE(text.starts_with("Sentence ") || text.starts_with("Last line")) << text;  // cut at sentence ends
  }

  // A text within the limit is one request, sent as it is.
  const std::string short_note(kTranslationChunkBytes - 2, 'a');
  // The two characters added bring the text to exactly kTranslationChunkBytes, so the limit itself
  // still counts as fitting. The blank at the end must reach the service untrimmed.
  ASSERT_TRUE(nllb::translate(short_note + ". ", "en", "es"));
  EXPECT_EQ(service.seen().back().body, R"({"source":"en","target":"es","text":")" + short_note + R"(. "})");
  EXPECT_EQ(service.seen().size(), seen.size() + 1);
}

// The client and the service have separate tables, and a code known to just one of them would pass
// the client's check and then be refused, or the reverse. The rows are compared in order, and the
// equal sizes are asserted first so that the index stays in range.
TEST(NllbLanguageCode, TheSameTableAsTheService) {
  const auto rows = nllb_language_rows();
  const auto service_rows = ::kivo::nllb::nllb_language_rows();
  ASSERT_EQ(service_rows.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, service_rows[i].code) << i;
    EXPECT_EQ(rows[i].second, service_rows[i].nllb_code) << i;
  }
  const auto table = nllb_language_code();
  // The lookup table is keyed by code, so this counts distinct codes.
  EXPECT_EQ(table.size(), 42u);
  EXPECT_EQ(rows.front(), (LanguageCodeRow{"en", "eng_Latn"}));
  EXPECT_EQ(rows.back(), (LanguageCodeRow{"km", "khm_Khmr"}));
  EXPECT_EQ(table.at("jw"), "jav_Latn");
  // The lookup is exact: no folding of case, trimming or cutting off of a region. Javanese is
  // listed as "jw", and "jv" is not accepted in its place.
  for (const char* absent : {"auto", "", "EN", "en-US", " en", "jv"}) EXPECT_FALSE(table.contains(absent)) << absent;
}

}  // namespace
}  // namespace kivo::models
