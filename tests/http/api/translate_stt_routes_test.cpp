// The translation and speech-to-text routes behind the field session, against stand-in
// services on 7781 and 7783 in the test's own network (both flags set, so nothing is started):
// the body defaults, the fixed 400 answers, what reaches the services, and the form's parts.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"
#include "http/api/session_slots.hpp"
#include "http/api/stt_routes.hpp"
#include "json/json_parse.hpp"
#include "models/inference_sidecar/sidecar_test_env.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"
#include "storage/service_token.hpp"

namespace kivo::http::api {
namespace {

using namespace testing;
using kivo::testing::CannedReply;
using kivo::testing::FakeInferenceService;
using kivo::testing::ScopedEnv;
using kivo::testing::SeenRequest;
namespace fs = std::filesystem;

class LanguageRoutes : public ::testing::Test {
 protected:
  // A skip returns at once and leaves the three optionals empty, yet TearDown still runs; that is
  // why TearDown touches nothing but the flags.
  void SetUp() override {
    if (!kivo::testing::enter_private_network()) GTEST_SKIP() << "no network namespace of the test's own";
    kivo::testing::put(temp_ / "data" / ".sidecar_token", std::string(64, 'b'));
    models::NLLB_READY.store(true);
    models::WHISPER_READY.store(true);
    nllb_.emplace(7781);
    // "<text>-<target>", or the service's own failure for the text "fail".
    nllb_->on("/translate", [](const SeenRequest& request) {
      // Both members are dereferenced without a check, so this handler relies on the route filling
      // in text and target before it forwards a body.
      const json::Value body = json::parse(request.body).value();
      const std::string text = *body.as_object()->find("text")->as_string();
      if (text == "fail") return CannedReply{503, R"({"error":"Translator not loaded"})"};
      return CannedReply{200, R"({"translated":")" + text + "-" + *body.as_object()->find("target")->as_string() + R"("})"};
    });
    whisper_.emplace(7783);
    // Each handler is registered under its full target, query included, so the languages stand
    // here as they look once percent-encoded: "%20de" is " de" and "%C3%A9" is é in UTF-8. A new
    // language in the listen test needs an entry here too.
    for (const char* lang : {"auto", "%20de", "en", "%C3%A9", "x"}) {
      whisper_->on("/listen?lang=" + std::string(lang) + "&fast=false", [lang](const SeenRequest& request) {
        if (request.body == "not audio") return CannedReply{400, R"({"error":"Probe: Invalid data found when processing input"})"};
        // The language is echoed still encoded, so the client's answer also shows which query
        // reached the service. The body comes back as the text, which tells apart the audio parts
        // of a form.
        return CannedReply{200, R"({"duration_seconds":1.5,"language":")" + std::string(lang) + R"(","text":")" + request.body + R"("})"};
      });
    }
    served_.emplace(build_router());
  }
  // The flags are globals that outlive the fixture; left set, they would tell a later test in the
  // same process that the models are ready.
  void TearDown() override {
    models::NLLB_READY.store(false);
    models::WHISPER_READY.store(false);
  }

  Answer post_json(std::string_view path, std::string body) {
    return fetch({"-X", "POST", "-H", bearer(session_for("medic")), "-H", "Content-Type: application/json",
                  "--data-binary", std::move(body), served_->url(path)});
  }
  Answer get(std::string_view path, std::string_view role = "patient") {
    // The patient role's session carries the record PAT-1; the other roles get none.
    return fetch({"-H", bearer(session_for(role, "dev-7", role == "patient" ? std::optional<std::string>("PAT-1") : std::nullopt)),
                  served_->url(path)});
  }
  // POST /stt/listen with curl's form arguments.
  Answer listen(std::vector<std::string> form) {
    std::vector<std::string> args = {"-X", "POST", "-H", bearer(session_for("responder"))};
    // The case's arguments go between the credential and the address, so a case can send form
    // parts or replace them with its own content type and raw body.
    args.insert(args.end(), form.begin(), form.end());
    args.push_back(served_->url("/stt/listen"));
    return fetch(std::move(args));
  }
  std::vector<std::string> translate_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : nllb_->seen()) {
      // Keeps translations alone, in order of arrival; listen_targets() has no such filter, so an
      // unexpected request to that service would show in its list.
      if (request.target == "/translate") bodies.push_back(request.body);
    }
    return bodies;
  }
  std::vector<std::string> listen_targets() const {
    std::vector<std::string> targets;
    // Target and body are joined in one string, as in "/listen?lang=x&fast=false [not audio]", so
    // one comparison checks the query and the audio together.
    for (const auto& request : whisper_->seen()) targets.push_back(request.target + " [" + request.body + "]");
    return targets;
  }
  fs::path file(std::string name, std::string_view bytes) {
    kivo::testing::put(temp_ / name, bytes);
    return temp_ / name;
  }

  // Must stay declared before env_, whose initialiser builds both folder paths from it.
  TempFolder temp_;
  ScopedEnv env_{{{"KIVO_DATA_DIR", (temp_ / "data").string()}, {"KIVO_MODELS_DIR", (temp_ / "models").string()}}};
  storage::ScopedTokenCell token_cell_;
  // Optional because the ports may be bound only after SetUp has entered the private network; a
  // plain member would bind them before that.
  std::optional<FakeInferenceService> nllb_;
  std::optional<FakeInferenceService> whisper_;
  // Declared last, so it is destroyed first and the router goes away before the services it calls.
  std::optional<ServedHandler> served_;
};

TEST_F(LanguageRoutes, TranslationBodiesAndTheirDefaults) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // A target that isn't a string, such as 5, counts as absent and becomes "en". A body that is an
  // array counts as one without text. In a batch, entries that aren't strings are dropped, so
  // ["a",5,null,"b"] gives two translations, and texts that is no array gives an empty list with
  // 200.
  const Case cases[] = {
      {"/api/translate", R"({"text":"hello"})", 200, R"({"source":"en","target":"en","translated":"hello-en"})"},
      {"/api/translate", R"({"text":"hola","source":"es","target":5})", 200,
       R"({"source":"es","target":"en","translated":"hola-en"})"},
      {"/api/translate", R"(["hello","en","es"])", 400,
       R"({"error":"NLLB native translate failed: Translation text is required"})"},
      {"/api/translate", R"({"text":"hello","source":"fr-FR"})", 400,
       R"({"error":"NLLB native translate failed: Unsupported source language code: fr-FR"})"},
      {"/api/translate", R"({"text":"fail","target":"es"})", 503,
       R"({"error":"NLLB native translate failed: Translator not loaded"})"},
      {"/api/translate/batch", R"({"texts":["a",5,null,"b"],"target":"de"})", 200,
       R"({"source":"en","target":"de","translations":["a-de","b-de"]})"},
      {"/api/translate/batch", R"({"texts":"a"})", 200, R"({"source":"en","target":"en","translations":[]})"},
      {"/api/translate/batch", R"({"texts":["a","fail","b"]})", 503,
       R"({"error":"NLLB batch translation failed: Translator not loaded"})"},
      {"/api/translate/batch", R"({"texts":["a","  "]})", 400,
       R"({"error":"NLLB batch translation failed: Translation text is required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Answer answer = post_json(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // Nine cases make eight calls. The array body, the fr-FR source and the texts that is no array
  // make none. A batch sends its texts one by one and stops at the first failure: after "fail" the
  // "b" is never sent, while "a" has already gone out when the blank text is refused.
  EXPECT_EQ(translate_bodies(), (std::vector<std::string>{
                                    R"({"source":"en","target":"en","text":"hello"})",
                                    R"({"source":"es","target":"en","text":"hola"})",
                                    R"({"source":"en","target":"es","text":"fail"})",
                                    R"({"source":"en","target":"de","text":"a"})",
                                    R"({"source":"en","target":"de","text":"b"})",
                                    R"({"source":"en","target":"en","text":"a"})",
                                    R"({"source":"en","target":"en","text":"fail"})",
                                    R"({"source":"en","target":"en","text":"a"})",
                                }));
}

// A translation service that answers nothing until the test lets it: the calls stay in flight.
class HeldTranslations {
 public:
  CannedReply answer() {
    std::unique_lock lock(mutex_);
    // The predicate also covers a release that came before the wait. Once released, later calls
    // return at once, which the last call of the test depends on.
    released_cv_.wait(lock, [this] { return released_; });
    return CannedReply{200, R"({"translated":"held"})"};
  }
  void release() {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep; several calls may be waiting, hence notify_all.
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Model calls used to share two threads with the emergency route: two slow translations held
// an emergency until they ended. Now they have their own pool, and one device has a bounded
// number of them in flight.
TEST_F(LanguageRoutes, ModelCallsHoldUpNoEmergencyAndEachDeviceHasItsShare) {
  // Shared with the handler, which keeps its own copy, so a late call never finds the object gone.
  auto held = std::make_shared<HeldTranslations>();
  nllb_->on("/translate", [held](const SeenRequest&) { return held->answer(); });
  const std::string device = bearer(session_for("medic", "dev-7"));
  auto translate = [this](std::string credential) {
    return fetch({"-X", "POST", "-H", credential, "-H", "Content-Type: application/json", "--data-binary",
                  R"({"text":"hello","target":"de"})", served_->url("/api/translate")});
  };
  // A future from std::async waits for its call when destroyed. Both future variables must
  // therefore be declared before release_at_exit: locals go in reverse order, so the release comes
  // first.
  std::vector<std::future<Answer>> in_flight;
  std::future<Answer> other;
  // Whatever ends the test first, the held calls are answered before their futures are waited for.
  const std::unique_ptr<HeldTranslations, void (*)(HeldTranslations*)> release_at_exit(held.get(),
                                                                                      [](HeldTranslations* h) { h->release(); });
  // Both wait, at the service or for the client's connection, each holding a thread as they
  // held the two of the old shared pool.
  for (int i = 0; i < 2; ++i) in_flight.push_back(std::async(std::launch::async, translate, device));
  // Slots are counted under "device", a line break and the device id. One translation seen at the
  // service is enough here, since the second may still be waiting for the connection while it
  // holds its slot.
  ASSERT_TRUE(kivo::testing::wait_until(
      [&] { return !translate_bodies().empty() && model_call_slots().held("device\ndev-7") == 2; },
      std::chrono::seconds(60)));

  // Bounded only so that a build that queues it behind the translations fails instead of hanging.
  const Answer emergency = fetch({"--max-time", "60", "-X", "POST", "-H", device, "-H", "Content-Type: application/json",
                                  "--data-binary", R"({"ward":"W2","bed":"1","notes":"Cardiac"})",
                                  served_->url("/api/mesh/emergency")});
  EXPECT_EQ(emergency.status, 200);
  EXPECT_NE(emergency.body.find(R"("type":"emergency")"), std::string::npos) << emergency.body;

  for (int i = 0; i < 2; ++i) in_flight.push_back(std::async(std::launch::async, translate, device));
  // Four is the whole share. Waiting until all four are held makes sure the next call is the
  // fifth, and not one that overtook an earlier one.
  ASSERT_TRUE(kivo::testing::wait_until([] { return model_call_slots().held("device\ndev-7") == 4; }, std::chrono::seconds(60)));
  const Answer refused = translate(device);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body,
            R"({"error":"Too many translation or transcription requests from this device at once; wait for one to finish"})");
  // The batch counts against the same share; another device still has its own.
  EXPECT_EQ(post_json("/api/translate/batch", R"({"texts":["a"]})").status, 429);
  other = std::async(std::launch::async, translate, bearer(session_for("medic", "dev-8")));
  ASSERT_TRUE(kivo::testing::wait_until([] { return model_call_slots().held("device\ndev-8") == 1; }, std::chrono::seconds(60)));

  held->release();
  for (auto& call : in_flight) EXPECT_EQ(call.get().status, 200);
  EXPECT_EQ(other.get().status, 200);
  // Every slot is given back with its answer.
  EXPECT_EQ(model_call_slots().held("device\ndev-7"), 0u);
  // With all slots back, the same device that got 429 is served again.
  EXPECT_EQ(translate(device).status, 200);
}

TEST_F(LanguageRoutes, TheStatusRoutesReadTheFlags) {
  EXPECT_EQ(get("/api/translate/status").body, R"({"ready":true})");
  EXPECT_EQ(get("/stt/health").body, R"({"ready":true})");
  models::NLLB_READY.store(false);
  models::WHISPER_READY.store(false);
  EXPECT_EQ(get("/api/translate/status", "doctor").body, R"({"ready":false})");
  EXPECT_EQ(get("/stt/health", "doctor").body, R"({"ready":false})");
  // No request reached either service, so the answers came from the flags alone, for both roles.
  EXPECT_TRUE(translate_bodies().empty());
  EXPECT_TRUE(listen_targets().empty());
}

TEST_F(LanguageRoutes, TheListenFormAndItsFixedAnswers) {
  const fs::path first = file("first.wav", "first");
  const fs::path second = file("second.wav", "second");
  // The same single byte as in bad.txt: é in ISO-8859-1 but invalid alone in UTF-8. Only the
  // charset declared with the part separates the two cases.
  const fs::path latin1 = file("latin1.txt", "\xe9");
  const fs::path not_utf8 = file("bad.txt", "\xe9");
  const fs::path bad_audio = file("bad.bin", "not audio");
  struct Case {
    std::string name;
    std::vector<std::string> form;
    int status;
    std::string answer;
  };
  // In curl's form arguments "@" uploads a file and "<" sends its content as a plain field, while
  // --form-string takes the value literally. Blanks alone mean "auto", but " de" keeps its space
  // and travels as "%20de".
  const Case cases[] = {
      {"no audio part", {"-F", "language=en", "-F", "other=@" + first.string()}, 400,
       R"({"error":"No audio data provided for STT"})"},
      {"leading space kept", {"-F", "audio=@" + first.string(), "--form-string", "language= de"}, 200,
       R"({"duration_seconds":1.5,"language":"%20de","text":"first"})"},
      {"blank is auto", {"-F", "audio=@" + first.string(), "--form-string", "language=   "}, 200,
       R"({"duration_seconds":1.5,"language":"auto","text":"first"})"},
      {"the last audio counts", {"-F", "audio=@" + first.string(), "-F", "audio=@" + second.string()}, 200,
       R"({"duration_seconds":1.5,"language":"auto","text":"second"})"},
      {"a named charset", {"-F", "audio=@" + first.string(), "-F", "language=<" + latin1.string() + ";type=text/plain; charset=ISO-8859-1"},
       200, R"({"duration_seconds":1.5,"language":"%C3%A9","text":"first"})"},
      {"not text: ignored", {"-F", "audio=@" + first.string(), "-F", "language=<" + not_utf8.string()}, 200,
       R"({"duration_seconds":1.5,"language":"auto","text":"first"})"},
      {"the service refuses it", {"-F", "audio=@" + bad_audio.string(), "-F", "language=x"}, 400,
       R"({"error":"Probe: Invalid data found when processing input"})"},
      {"no form", {"-H", "Content-Type: application/octet-stream", "--data-binary", "x"}, 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"a broken form", {"-H", "Content-Type: multipart/form-data; boundary=b", "--data-binary", "--b\r\nbroken"}, 400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = listen(c.form);
    EXPECT_EQ(answer.status, c.status);
    // Only the fixed start is compared, because the rest is the parser's own wording. The case is
    // picked by name, so renaming it in the table means renaming it here.
    if (c.name == "a broken form") {
      EXPECT_TRUE(answer.body.starts_with(R"({"error":"Invalid STT form data: )")) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // Six of the nine cases get this far; the form without audio and the two unreadable bodies are
  // refused first. The undecodable language appears as "auto", not as an error.
  EXPECT_EQ(listen_targets(), (std::vector<std::string>{
                                  "/listen?lang=%20de&fast=false [first]",
                                  "/listen?lang=auto&fast=false [first]",
                                  "/listen?lang=auto&fast=false [second]",
                                  "/listen?lang=%C3%A9&fast=false [first]",
                                  "/listen?lang=auto&fast=false [first]",
                                  "/listen?lang=x&fast=false [not audio]",
                              }));
}

// A byte order mark outranks the declared charset and is removed: FF FE before "en" in UTF-16 is
// read as little-endian although the header says utf-8. An unknown charset falls back to UTF-8,
// where E9 alone gives no text.
TEST(FormText, TheCharsetAndTheByteOrderMark) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::optional<std::string> text;
  };
  // The literals are split after a mark because a hex escape takes every hex digit that follows,
  // so "\xbfen" would swallow the e. The s suffix keeps the zero bytes: "e\0n\0"s is four bytes
  // long, where a plain literal would end after the e.
  const Case cases[] = {
      {"de", std::nullopt, "de"},
      {"\xc3\xa9", "text/plain", "\xc3\xa9"},
      {"\xe9", std::nullopt, std::nullopt},
      {"\xe9", "text/plain; charset=iso-8859-1", "\xc3\xa9"},
      {"\xe9", "text/plain;charset=\"windows-1252\"", "\xc3\xa9"},
      {"\xe9", "text/plain; charset=no-such-set", std::nullopt},
      {"\xef\xbb\xbf" "en", "text/plain; charset=iso-8859-1", "en"},
      {"\xff\xfe" "e\0n\0"s, "text/plain; charset=utf-8", "en"},
      {"\xfe\xff\0e\0n"s, std::nullopt, "en"},
      {"e\0n\0"s, "text/plain; charset=UTF-16LE", "en"},
      {"\x80", "text/plain; charset=shift_jis", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("none"));
    EXPECT_EQ(decode_form_text(c.bytes, c.content_type), c.text);
  }
}

}  // namespace
}  // namespace kivo::http::api
