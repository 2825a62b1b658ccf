// End to end with the real translation service (kivo_nllb, built beside kivo-triage) and the
// tiny random model: the first translation starts it, the flag stays set after a kill and
// every request then fails without a restart, a kivo_nllb already on the port is reused and
// outlives the stop, a model that fails to load ends the start, and the batch command and the
// HTTP route go through the same client.
#include <signal.h>

#include <regex>

#include "commands/translation/translate_commands.hpp"
#include "http/api/api_router.hpp"
#include "http/api/api_test_env.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "models/nllb_sidecar/nllb_fixture.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// Drives the real service process through each way a translation can be asked for: the command
// functions, the client call and the HTTP routes. Before each case the fixture replaces the empty
// model folder with a link to the tiny model, so whichever process starts loads that model.
// Expected text is read from cases.json rather than written here. Spawn counts and process ids are
// read back from captured log messages, so these cases depend on the exact wording of those
// messages.
const fs::path kServiceDir = KIVO_SERVICE_DIR;

// An unset variable gives an empty path instead of a null pointer, which fs::path could not take.
// The folder check in SetUp then reports the bad path.
fs::path tiny_dir() {
  const char* dir = std::getenv("KIVO_NLLB_TINY_DIR");
  return fs::path(dir != nullptr ? dir : "");
}

fs::path tiny_model_folder() { return tiny_dir() / "ending" / "nllb-200-distilled-600M-ct2"; }

// What the independent reference implementation that wrote the tiny models answers for
// "Hello" into Spanish (beam 2): the text every door must bring back.
std::string reference_hello_es() {
  // An unreadable document or an absent case yields "(no reference)", so the comparison in the
  // calling test fails with readable text. Entries up to the match must be objects with a string
  // name.
  auto doc = json::parse(slurp(tiny_dir() / "cases.json"));
  if (!doc) return "(no reference)";
  for (const json::Value& c : *doc->as_object()->find("cases")->as_array()) {
    if (*c.as_object()->find("name")->as_string() == "beam_hello_ending") return *c.as_object()->find("translated")->as_string();
  }
  return "(no reference)";
}

// Keeps the last match, so after a restart it gives the newest process; 0 means that no spawn was
// logged.
std::uint32_t spawned_pid(const log::Capture& capture) {
  std::uint32_t pid = 0;
  static const std::regex line(R"(\[nllb\] Subprocess spawned \(PID: ([0-9]+)\))");
  for (const auto& captured : capture.lines()) {
    std::smatch match;
    if (std::regex_match(captured.message, match, line)) pid = static_cast<std::uint32_t>(std::stoul(match[1]));
  }
  return pid;
}

// Turns success and failure into one string, so a single comparison covers both and a mismatch
// prints the error text.
std::string shown(const Result<records::TranslateResponse>& result) {
  return result ? records::translate_response_to_json(*result) : "error: " + result.error();
}

class NllbEndToEnd : public NllbFixture {
 protected:
  void SetUp() override {
    NllbFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    ASSERT_TRUE(fs::is_directory(tiny_model_folder())) << tiny_model_folder();
    // The base fixture made an empty folder under this name, and a link cannot be created over an
    // existing path.
    fs::remove(models_ / "nllb-200-distilled-600M-ct2");
    fs::create_directory_symlink(tiny_model_folder(), models_ / "nllb-200-distilled-600M-ct2");
  }
  void TearDown() override {
    // The check also protects the kill: with the initial -1 it would signal every process the user
    // may signal.
    if (external_ > 0) {
      ::kill(external_, SIGKILL);
      ::waitpid(external_, nullptr, 0);
    }
    NllbFixture::TearDown();
  }
  std::size_t spawns() const {
    std::size_t n = 0;
    for (const auto& line : lines_of(capture_, kNllbLog)) n += line.starts_with("INFO [nllb] Spawning subprocess: ");
    return n;
  }

  ScopedSidecarExeDir service_dir_{kServiceDir};
  pid_t external_ = -1;
};

TEST_F(NllbEndToEnd, TheFirstTranslationStartsTheServiceAndAKilledOneIsStartedAgain) {
  // Asking for the status starts nothing: the spawn count is still one after the translation that
  // follows.
  EXPECT_EQ(json::write_compact(commands::translate_status()), R"({"ready":false})");
  const std::string first = shown(commands::translate_text({"Hello", "en", "es"}));
  const std::string hello = reference_hello_es();
  EXPECT_EQ(first, R"({"translated":")" + hello + R"(","source":"en","target":"es"})");
  EXPECT_EQ(json::write_compact(commands::translate_status()), R"({"ready":true})");
  EXPECT_EQ(spawns(), 1u);
  EXPECT_EQ(mode_of(nllb_stdout_log()), 0600u);
  EXPECT_EQ(mode_of(nllb_stderr_log()), 0600u);

  auto batch = commands::translate_batch({{"Hello", "Where does it hurt?"}, "en", "es"});
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->translations.size(), 2u);
  // Wraps the batch's first text in the single answer's JSON, so both paths must agree byte for
  // byte.
  EXPECT_EQ(R"({"translated":")" + batch->translations[0] + R"(","source":"en","target":"es"})", first);

  const std::uint32_t pid = spawned_pid(capture_);
  // Must stay fatal: a kill with pid 0 would hit the test's own process group.
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The kill returns before the process is necessarily gone, so wait until the port stops
  // answering; otherwise the next request could still reach the old process.
  ASSERT_TRUE(wait_until([] { return !nllb_health_ok(); }, 10s));
  // the refused connection clears the ready flag and the ensure step runs once more
  const std::string after = shown(commands::translate_text({"Hello", "en", "es"}));
  EXPECT_EQ(after, first);
  EXPECT_EQ(json::write_compact(commands::translate_status()), R"({"ready":true})");
  EXPECT_EQ(spawns(), 2u);
}

TEST_F(NllbEndToEnd, ARunningServiceIsReusedAndOutlivesTheStop) {
  put(temp_ / "stdin", "");
  // Started directly and not by the supervisor, so no child is recorded for it and TearDown has to
  // end it.
  external_ = spawn_program(kServiceDir / "kivo_nllb", {},
                            {{"KIVO_NLLB_PORT", "7781"}, {"KIVO_MODELS_DIR", models_.string()}, {"KIVO_DATA_DIR", data_.string()}},
                            temp_ / "stdin", temp_ / "out", temp_ / "err");
  ASSERT_GT(external_, 0);
  ASSERT_TRUE(wait_until([] { return nllb_health_ok(); }, 60s)) << slurp(temp_ / "err");
  EXPECT_EQ(outcome(nllb::ensure()), "ok: kivo_nllb:7781");
  const auto lines = lines_of(capture_, kNllbLog);
  // Exactly two lines means that no spawn was attempted.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO [nllb::ensure] Externally spawned kivo-nllb detected on port 7781! Bypassing spawn.");
  EXPECT_TRUE(nllb::translate("Hello", "en", "es"));
  stop_nllb();
  EXPECT_FALSE(NLLB_READY.load());
  EXPECT_TRUE(nllb_health_ok());
}

TEST_F(NllbEndToEnd, AModelThatFailsToLoadEndsTheStart) {
  // Removes only the link, not the tiny model behind it. The files are then copied into a real
  // folder, so overwriting model.bin leaves the shared model intact.
  fs::remove(models_ / "nllb-200-distilled-600M-ct2");
  const fs::path broken = models_ / "nllb-200-distilled-600M-ct2";
  fs::create_directories(broken);
  for (const auto& entry : fs::directory_iterator(tiny_model_folder())) fs::copy_file(entry.path(), broken / entry.path().filename());
  put(broken / "model.bin", "not a model");
  EXPECT_EQ(outcome(nllb::ensure()), "error: kivo_nllb subprocess exited prematurely: exit code: 1");
  EXPECT_FALSE(NLLB_READY.load());
  EXPECT_NE(slurp(nllb_stderr_log()).find("[kivo-nllb] FATAL: "), std::string::npos) << slurp(nllb_stderr_log());
}

TEST_F(NllbEndToEnd, TheTranslationRoutesReachTheService) {
  http::api::testing::ServedHandler served(http::api::build_router());
  auto post = [&](std::string_view path, std::string body) {
    return http::api::testing::fetch({"-X", "POST", "-H", http::api::testing::bearer(http::api::testing::session_for("medic")),
                                      "-H", "Content-Type: application/json", "--data-binary", std::move(body),
                                      served.url(path)});
  };
  const auto single = post("/api/translate", R"({"text":"Hello","target":"es"})");
  EXPECT_EQ(single.status, 200);
  const std::string hello = reference_hello_es();
  // The request names no source, and the answer fills in "en". The routes write keys in another
  // order than the commands, which matters because the comparison is textual.
  EXPECT_EQ(single.body, R"({"source":"en","target":"es","translated":")" + hello + R"("})");
  // The number 7 is dropped rather than refused, so three entries give two translations, in their
  // original order.
  const auto batch = post("/api/translate/batch", R"({"texts":["Hello",7,"Hello"],"target":"es"})");
  EXPECT_EQ(batch.status, 200);
  EXPECT_EQ(batch.body, R"({"source":"en","target":"es","translations":[")" + hello + R"(",")" + hello + R"("]})");
}

}  // namespace
}  // namespace kivo::models
