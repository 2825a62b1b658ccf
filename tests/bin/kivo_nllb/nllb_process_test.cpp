// The kivo_nllb program on the tiny model over loopback, each service on a free port: its
// start-up lines and exit codes, the answers of its routes in the order the refusals are
// tested, the service token read late and read again, translations taking turns while
// /health answers, and failures of a translation that leave the service translating.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nllb_process.hpp"
#include "support/raw_http.hpp"
#include "support/test_support.hpp"

namespace kivo::nllb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::kToken;
using testing::NllbProcess;
using testing::ServiceFolders;
using testing::TempFolder;

// Compared as text, so the order of the keys and the lack of spaces are part of the expected
// answer.
const std::string kHealthy = R"({"ready":true,"service":"kivo_nllb"})";
const std::string kJson = "application/json";
const std::string kPlain = "text/plain; charset=utf-8";

TEST(NllbProgram, SaysItIsReadyAfterTheModelIsLoadedAndHealthAnswers) {
  ServiceFolders folders;
  // The port was free a moment ago: free_port closes its acceptor on return so that the service
  // can bind it.
  const std::uint16_t port = testing::free_port();
  NllbProcess process(folders.env(std::to_string(port)));
  // "Ready on" is written before the port is bound, so this line alone does not mean that a
  // request will be answered. The wait for /health that follows closes the gap.
  ASSERT_TRUE(process.wait_for("Ready on")) << process.err();
  ASSERT_TRUE(testing::wait_healthy(port)) << process.err();
  const std::string lines = "[kivo-nllb] Loading model: " + testing::model_folder_of("ending").string() +
                            "\n[kivo-nllb] Model loaded OK\n[kivo-nllb] Ready on 127.0.0.1:" + std::to_string(port) + "\n";
  // The whole of standard error is compared, so an extra line at start-up fails the test as well.
  EXPECT_EQ(process.err(), lines);
  // Nothing is logged per request, neither a success nor a failure.
  EXPECT_EQ(testing::translate(port, R"({"text":"Hello","source":"en","target":"es"})").status, "200");
  // A refusal by the handler (400) and one by the token check (401) must both leave standard error
  // as it was.
  EXPECT_EQ(testing::translate(port, R"({"text":"Hello","source":"xx","target":"es"})").status, "400");
  EXPECT_EQ(testing::request(port, "/translate").status, "401");
  EXPECT_EQ(process.err(), lines);
}

TEST(NllbProgram, AModelThatCannotBeLoadedEndsItBeforeAnythingListens) {
  struct Case {
    const char* name;
    // Takes something away from the copy, so each case lacks exactly one thing.
    std::function<void(const fs::path& folder)> lay_out;  // the model folder, copied from the tiny one first
    std::function<std::string(const fs::path& folder)> err;
  };
  // The expected texts also fix the order of the checks: a missing folder or tokenizer model is
  // reported before the "Loading model" line, a missing model.bin only after it.
  const Case cases[] = {
      {"no model folder", [](const fs::path& f) { fs::remove_all(f); },
       [](const fs::path& f) { return "[kivo-nllb] FATAL: NLLB model not found at " + f.string() + "\n"; }},
      {"no tokenizer model", [](const fs::path& f) { fs::remove(f / "sentencepiece.bpe.model"); },
       [](const fs::path& f) {
         return "[kivo-nllb] FATAL: SentencePiece model not found at " + (f / "sentencepiece.bpe.model").string() + "\n";
       }},
      {"no model.bin", [](const fs::path& f) { fs::remove(f / "model.bin"); },
       [](const fs::path& f) {
         return "[kivo-nllb] Loading model: " + f.string() + "\n[kivo-nllb] FATAL: Translator: cannot open " +
                (f / "model.bin").string() + ": No such file or directory (os error 2)\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFolders folders;
    TempFolder models;
    // The models folder given in the environment is the parent; the program looks for this fixed
    // name below it.
    const fs::path folder = models / std::string(kModelFolderName);
    // A copy, because the cases delete files and the tiny model is shared with the other tests.
    fs::copy(testing::model_folder_of("ending"), folder, fs::copy_options::recursive);
    c.lay_out(folder);
    folders.models = models.path();
    const std::uint16_t port = testing::free_port();
    NllbProcess process(folders.env(std::to_string(port)));
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_EQ(process.err(), c.err(folder));
    // The process has already exited, so "000", curl's status when no answer came, is certain to
    // be the final state and not a service still starting.
    EXPECT_EQ(testing::request(port, "/health").status, "000");
  }
}

TEST(NllbProgram, APortThatCannotBeBoundIsNamedAfterReadyOn) {
  ServiceFolders folders;
  const std::uint16_t taken = testing::free_port();
  NllbProcess first(folders.env(std::to_string(taken)));
  ASSERT_TRUE(first.wait_for("Ready on")) << first.err();
  // The first service must really hold the port before a second one is started. "Ready on" comes
  // before the bind, so without this wait the second could get the port instead.
  ASSERT_TRUE(testing::wait_healthy(taken)) << first.err();

  struct Case {
    std::string port;
    std::string error;
  };
  // 65536 is one past the largest port number, 65535. The empty text is a variable that is set, so
  // it is refused as a port and does not stand for the default, which applies when the variable is
  // unset.
  const Case cases[] = {
      {std::to_string(taken), "Address already in use (os error 98)"},
      {"abc", "invalid port value"},
      {"", "invalid port value"},
      {"65536", "invalid port value"},
      {" 7790", "invalid port value"},  // taken as it stands: no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("port text '" + c.port + "'");
    NllbProcess process(folders.env(c.port));
    EXPECT_EQ(process.wait_exit(), 1);
    const std::string address = "127.0.0.1:" + c.port;
    const std::string err = process.err();
    // Only the end is compared, since the "Loading model" line comes first. The model is loaded
    // before the port is tried, so a bad port is reported after the load.
    EXPECT_TRUE(err.ends_with("\n[kivo-nllb] Model loaded OK\n[kivo-nllb] Ready on " + address +
                              "\n[kivo-nllb] FATAL: Cannot bind " + address + ": " + c.error +
                              " \u2014 is another instance already running on port " + c.port + "?\n"))
        << err;
  }
  // The first instance is untouched.
  EXPECT_EQ(testing::request(taken, "/health").body, kHealthy);
}

// One running service for the API cases.
class NllbApi : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every one has a service of its own and a token
  // changed by one test does not reach another. A failed assertion here makes the framework skip
  // the test body.
  void SetUp() override {
    process_.emplace(folders_.env(std::to_string(port_)));
    ASSERT_TRUE(process_->wait_for("Ready on")) << process_->err();
    ASSERT_TRUE(testing::wait_healthy(port_)) << process_->err();
  }

  ServiceFolders folders_;
  TempFolder files_;
  std::uint16_t port_ = testing::free_port();
  // Empty until SetUp starts the service. As the last member it is destroyed first, while the
  // folders the service was started with still exist.
  std::optional<NllbProcess> process_;
};

// Each group of cases breaks a later rule as well where it can, so the status shows which check
// came first: the token, the content type, the size, the syntax, the fields, then the language
// codes.
TEST_F(NllbApi, EveryRouteAndRefusalInItsOrder) {
  const std::string token = "Bearer " + kToken;
  const std::string json = "Content-Type: application/json";
  // Bodies past the limit and at it, written to files for curl.
  const std::string over_limit(3'000'000, ' ');
  std::string at_limit = R"({"pad":")";
  // The opening text has 8 bytes and the closing quote and brace 2, so 2,097,142 letters fill the
  // body to exactly 2,097,152.
  at_limit += std::string(2'097'152 - at_limit.size() - 2, 'a') + "\"}";
  // The cases at the limit and one byte past it mean nothing if this length is off, so the test
  // stops here.
  ASSERT_EQ(at_limit.size(), 2'097'152U);
  kivo::testing::put(files_ / "over", over_limit);
  kivo::testing::put(files_ / "at", at_limit);
  kivo::testing::put(files_ / "one-more", at_limit + " ");
  // 2,097,153 bytes that are not JSON. The answer 413 instead of 400 shows that the size is judged
  // before the syntax.
  kivo::testing::put(files_ / "one-more-broken", "{" + std::string(2'097'152, ' '));
  // With "@" curl reads the body from the file. Bodies of this size would not fit into a single
  // command-line argument on Linux.
  const std::string over = "@" + (files_ / "over").string();
  const std::string at = "@" + (files_ / "at").string();
  const std::string one_more = "@" + (files_ / "one-more").string();
  const std::string one_more_broken = "@" + (files_ / "one-more-broken").string();
  const std::string hello = R"({"text":"Hello","source":"en","target":"es"})";

  struct Case {
    const char* what;
    std::string path;
    // Arguments placed before the URL. With --data-binary curl sends a POST, even for an empty
    // body; without it the request is a GET.
    std::vector<std::string> curl;
    std::string status;
    // Empty where the answer carries no content type, as with the 401, 404 and 405 answers, which
    // have no body either.
    std::string content_type;
    std::string body;
    bool prefix = false;  // the body begins with `body` (the rest is the reader's detail)
  };
  // The body at the limit is valid JSON without the wanted fields, so its 422 proves that it was
  // taken in whole and parsed. "Content-Type:" with nothing after it makes curl leave the header
  // out, where it would otherwise send its own form type. The short token is the real one less a
  // character, so a comparison of the common part alone would accept it. With both codes
  // unsupported, the answer names the source, which is therefore checked first.
  const std::vector<Case> cases = {
      // /health is open, whatever the header says; other paths need the token first.
      {"health", "/health", {}, "200", kJson, kHealthy},
      {"health with a query", "/health?x=1", {}, "200", kJson, kHealthy},
      {"health with a wrong token", "/health", testing::bearer("Bearer nope"), "200", kJson, kHealthy},
      // curl writes the head of a HEAD answer where the body would go.
      {"health by HEAD", "/health", {"-I"}, "200", kJson, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true},
      {"health posted to", "/health", {"-X", "POST"}, "405", "", ""},
      {"trailing slash, no token", "/health/", {}, "401", "", ""},
      {"trailing slash, the token", "/health/", testing::bearer(token), "404", "", ""},
      {"no route, the token", "/nothing", testing::bearer(token), "404", "", ""},
      {"translate by GET, no token", "/translate", {}, "401", "", ""},
      {"translate by GET, the token", "/translate", testing::bearer(token), "405", "", ""},
      // 401: the token, before anything about the body.
      {"no Authorization", "/translate", {"-H", json, "--data-binary", hello}, "401", "", ""},
      {"lower-case scheme", "/translate", {"-H", "Authorization: bearer " + kToken, "-H", json, "--data-binary", hello}, "401", "", ""},
      {"two spaces after the scheme", "/translate", {"-H", "Authorization: Bearer  " + kToken, "-H", json, "--data-binary", hello}, "401", "", ""},
      {"63 characters", "/translate", {"-H", "Authorization: Bearer " + kToken.substr(1), "-H", json, "--data-binary", hello}, "401", "", ""},
      {"65 characters", "/translate", {"-H", "Authorization: Bearer " + kToken + "c", "-H", json, "--data-binary", hello}, "401", "", ""},
      {"no token and no JSON", "/translate", {"-H", "Content-Type: text/plain", "--data-binary", over}, "401", "", ""},
      // 415: the content type, before the size.
      {"text/plain", "/translate", {"-H", "Authorization: " + token, "-H", "Content-Type: text/plain", "--data-binary", hello},
       "415", kPlain, "Expected request with `Content-Type: application/json`"},
      {"no content type", "/translate", {"-H", "Authorization: " + token, "-H", "Content-Type:", "--data-binary", hello},
       "415", kPlain, "Expected request with `Content-Type: application/json`"},
      {"text/plain and too long", "/translate", {"-H", "Authorization: " + token, "-H", "Content-Type: text/plain", "--data-binary", over},
       "415", kPlain, "Expected request with `Content-Type: application/json`"},
      // 413: past 2,097,152 bytes, before the syntax.
      {"3,000,000 bytes", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", over},
       "413", kPlain, "Failed to buffer the request body: length limit exceeded"},
      {"one byte past the limit", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", one_more},
       "413", kPlain, "Failed to buffer the request body: length limit exceeded"},
      {"one byte past the limit, broken", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", one_more_broken},
       "413", kPlain, "Failed to buffer the request body: length limit exceeded"},
      {"at the limit", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", at},
       "422", kPlain, "Failed to deserialize the JSON body into the target type: missing field `text`", true},
      // 400: no JSON; 422: JSON without the three strings.
      {"an open brace", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", "{"},
       "400", kPlain, "Failed to parse the request body as JSON: ", true},
      {"an empty body", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", ""},
       "400", kPlain, "Failed to parse the request body as JSON: ", true},
      {"no source", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"Hello","target":"es"})"},
       "422", kPlain, "Failed to deserialize the JSON body into the target type: missing field `source`", true},
      {"a number for text", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":1,"source":"en","target":"es"})"},
       "422", kPlain, "Failed to deserialize the JSON body into the target type: text: invalid type: integer `1`", true},
      {"null for target", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"","source":"en","target":null})"},
       "422", kPlain, "Failed to deserialize the JSON body into the target type: ", true},
      {"a string body", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"("Hello")"},
       "422", kPlain, "Failed to deserialize the JSON body into the target type: ", true},
      // The handler's own answers.
      {"unsupported codes: the source is named", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"Hello","source":"xx","target":"yy"})"},
       "400", kJson, R"({"error":"Unsupported language code: xx"})"},
      {"an unsupported target", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"Hello","source":"en","target":"yy"})"},
       "400", kJson, R"({"error":"Unsupported language code: yy"})"},
      {"codes are case-sensitive", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"Hello","source":"EN","target":"es"})"},
       "400", kJson, R"({"error":"Unsupported language code: EN"})"},
      {"an empty text", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"text":"","source":"en","target":"fr"})"},
       "200", kJson, R"({"source_lang":"en","target_lang":"fr","translated":""})"},
      {"other keys ignored", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", R"({"target":"fr","x":[1,{}],"text":"","source":"en"})"},
       "200", kJson, R"({"source_lang":"en","target_lang":"fr","translated":""})"},
      {"a translation", "/translate", {"-H", "Authorization: " + token, "-H", json, "--data-binary", hello},
       "200", kJson, testing::hello_reply()},
      {"a JSON type with parameters", "/translate", {"-H", "Authorization: " + token, "-H", "Content-Type: application/json; charset=utf-8", "--data-binary", hello},
       "200", kJson, testing::hello_reply()},
      {"another JSON type", "/translate", {"-H", "Authorization: " + token, "-H", "Content-Type: application/vnd.kivo+json", "--data-binary", hello},
       "200", kJson, testing::hello_reply()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = testing::request(port_, c.path, c.curl);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
      // A prefix alone would also match an answer that lost its detail, so something must follow
      // the fixed text.
      EXPECT_GT(answer.body.size(), c.body.size()) << "no detail after the fixed text";
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

// The service keeps the token it has read, but a bearer token that does not match it must lead to
// another look at the file.
TEST_F(NllbApi, TheTokenIsReadAtTheFirstRequestAndAgainWhenANewOneIsWritten) {
  const std::string hello = R"({"text":"","source":"en","target":"fr"})";
  // The text is empty, so the status depends on the token alone and not on what the model
  // produces.
  auto post = [&](const std::string& token) {
    return testing::request(port_, "/translate", {"-H", "Authorization: Bearer " + token, "-H",
                                                  "Content-Type: application/json", "--data-binary", hello})
        .status;
  };
  EXPECT_EQ(post(kToken), "200");
  // A later kivo-triage writes a token of its own and reuses this service.
  const std::string fresh(64, 'd');
  // Written without a line end, while the first token file had one: both forms have to be
  // accepted.
  kivo::testing::put(folders_.data / ".sidecar_token", fresh);
  // The service has not seen this token before, so a 200 means that the file was read again for
  // this request.
  EXPECT_EQ(post(fresh), "200");
  // The new token replaces the old one; the two are not valid side by side.
  EXPECT_EQ(post(kToken), "401");
  // The refusal just before must not have disturbed the token now in use.
  EXPECT_EQ(post(fresh), "200");
}

TEST(NllbToken, AFileThatCannotBeReadYetIsTriedAgainAtTheNextRequest) {
  ServiceFolders folders;
  // Removed before the start: the service has to come up and answer /health without a token file.
  fs::remove(folders.data / ".sidecar_token");
  const std::uint16_t port = testing::free_port();
  NllbProcess process(folders.env(std::to_string(port)));
  ASSERT_TRUE(process.wait_for("Ready on")) << process.err();
  ASSERT_TRUE(testing::wait_healthy(port)) << process.err();
  const std::string body = R"({"text":"","source":"en","target":"fr"})";
  // No token could be read, so even the right one is refused. The failure must not be remembered,
  // or the last request of this test would be refused too.
  EXPECT_EQ(testing::translate(port, body).status, "401");
  // A file that exists but holds only five characters. It must not settle the matter either, since
  // the full token is written next.
  kivo::testing::put(folders.data / ".sidecar_token", "short");
  EXPECT_EQ(testing::translate(port, body).status, "401");
  kivo::testing::put(folders.data / ".sidecar_token", kToken);
  EXPECT_EQ(testing::translate(port, body).status, "200");
}

// The program with a seam of nllb_seamed_main.cpp.
struct SeamedService {
  // Starts a separate program, built with the seam, and selects the seam's behaviour through one
  // more environment variable. The folders and the port are members with initializers, so they are
  // ready when this body uses them.
  explicit SeamedService(const std::string& seam) {
    auto env = folders.env(std::to_string(port));
    env["KIVO_NLLB_TEST_SEAM"] = seam;
    process.emplace(KIVO_NLLB_SEAMED_PATH, env);
  }
  // Returns false instead of asserting, which leaves it to the test to stop and to show the
  // captured standard error.
  bool start() { return process->wait_for("Ready on") && testing::wait_healthy(port); }

  ServiceFolders folders;
  std::uint16_t port = testing::free_port();
  // Declared last and so destroyed first, before the folders it was started with.
  std::optional<NllbProcess> process;
};

TEST(NllbTurns, TranslationsTakeTurnsWhileHealthAnswersAtOnce) {
  // Every translation is held for 1500 ms, which makes waiting in turn visible in the times
  // measured below.
  SeamedService service("slow=1500");
  ASSERT_TRUE(service.start()) << service.process->err();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  struct Running {
    std::string body;
    std::chrono::milliseconds delay;  // when it is sent
    Answer answer;
    // Time from the common start to the answer. Each thread writes only its own entry, and the
    // entries are read after the join, so no lock is needed.
    Clock::duration ended{};
  };
  std::vector<Running> requests = {
      {R"({"text":"Hello","source":"en","target":"es"})", 0ms, {}, {}},
      {R"({"text":"Hello","source":"en","target":"es"})", 0ms, {}, {}},
      // An unsupported code waits for the lock as well: it is checked inside.
      {R"({"text":"Hello","source":"xx","target":"es"})", 300ms, {}, {}},
  };
  std::vector<std::thread> threads;
  // The threads keep references into the vector, so it must not grow or move until they are
  // joined.
  for (Running& r : requests) {
    threads.emplace_back([&r, &service, start] {
      // Counted from the common start, so the time spent on creating the threads does not add to
      // the delay.
      std::this_thread::sleep_until(start + r.delay);
      r.answer = testing::translate(service.port, r.body);
      r.ended = Clock::now() - start;
    });
  }
  // By now the translations sent at 0 ms should be under way, and the first is held until at least
  // 1500 ms, so /health is asked in between.
  std::this_thread::sleep_for(500ms);
  const auto asked = Clock::now();
  const Answer health = testing::request(service.port, "/health");
  const auto health_took = Clock::now() - asked;
  // Comes before every check: the answers are complete only now, and leaving the test with a
  // thread still joinable would end the program.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(health.body, kHealthy);
  // answered while the first translation still held the translator, not after it: an order
  // of events, which a busy machine does not change
  EXPECT_LT(asked + health_took, start + std::min(requests[0].ended, requests[1].ended));
  EXPECT_EQ(requests[0].answer.body, testing::hello_reply());
  EXPECT_EQ(requests[1].answer.body, testing::hello_reply());
  EXPECT_EQ(requests[2].answer.body, R"({"error":"Unsupported language code: xx"})");
  // One translation at a time: the later of the two ends a whole pause after the earlier.
  const auto first = std::min(requests[0].ended, requests[1].ended);
  const auto second = std::max(requests[0].ended, requests[1].ended);
  // Two translations in turn take at least 1500 + 1500 = 3000 ms. Side by side, both would end
  // soon after 1500 ms.
  EXPECT_GE(first, 1500ms);
  EXPECT_GE(second, 3000ms);
  // Sent at 300 ms and refused without translating, it would be back long before 1500 ms if it did
  // not wait for the lock. Whether it comes second or third is left open.
  EXPECT_GE(requests[2].ended, 1500ms);
  // The bound is 100 ms below the pause because the ends are taken in the clients, whose own time
  // varies. Ends at 1560 and 3040 ms, for example, are 1480 ms apart.
  EXPECT_GT(second - first, 1400ms);
}

// The seam makes the first translation fail and leaves later ones alone, so the same request sent
// twice shows both the error and the recovery.
TEST(NllbFailures, AFailedTranslationLeavesTheServiceTranslating) {
  SeamedService service("fail-first");
  ASSERT_TRUE(service.start()) << service.process->err();
  const std::string hello = R"({"text":"Hello","source":"en","target":"es"})";
  const Answer failed = testing::translate(service.port, hello);
  EXPECT_EQ(failed.status, "500");
  EXPECT_EQ(failed.content_type, kJson);
  // The handler puts "Translation: " before the failure's own text and answers in JSON, like its
  // other errors.
  EXPECT_EQ(failed.body, R"({"error":"Translation: injected failure"})");
  EXPECT_EQ(testing::request(service.port, "/health").body, kHealthy);
  // A lock still held, or a translator left unusable by the failure, would show here.
  const Answer next = testing::translate(service.port, hello);
  EXPECT_EQ(next.status, "200");
  EXPECT_EQ(next.body, testing::hello_reply());
}

TEST(NllbFailures, WorkThatCannotStartIsATaskFailureAndHealthStaysTrue) {
  SeamedService service("no-threads");
  ASSERT_TRUE(service.start()) << service.process->err();
  // The unsupported code gets 500 as well, not its usual 400: the codes are checked inside the
  // work, and the work never starts.
  for (const std::string body : {R"({"text":"Hello","source":"en","target":"es"})", R"({"text":"Hello","source":"xx","target":"es"})"}) {
    SCOPED_TRACE(body);
    const Answer answer = testing::translate(service.port, body);
    EXPECT_EQ(answer.status, "500");
    // The delimiter j is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string.
    EXPECT_EQ(answer.body, R"j({"error":"Task: not started: Resource temporarily unavailable (os error 11)"})j");
  }
  EXPECT_EQ(testing::request(service.port, "/health").body, kHealthy);
}

// The parser trims the blanks at the end of a field; the check sees the bytes that were sent.
// With the token the request gets past the check to the content type's refusal.
TEST_F(NllbApi, TheTokenCheckRefusesAnythingAfterTheToken) {
  const std::string token = "Bearer " + kToken;
  const struct {
    const char* what;
    std::string authorization;
    // 415 means that the token was accepted, since the content type is judged after it. The
    // request can therefore be told apart from a refusal without running a translation.
    unsigned status;
  } cases[] = {
      {"the token", token, 415},
      {"a blank after the token", token + " ", 401},
      {"two blanks after the token", token + "  ", 401},
      {"a tab after the token", token + "\t", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request is written out as raw text, so the blanks and the tab at the end of the field
    // are part of what is sent.
    EXPECT_EQ(kivo::testing::raw_http_status(
                  port_, kivo::testing::raw_request("POST", "/translate", c.authorization, "Content-Type: text/plain\r\n")),
              c.status);
  }
}

}  // namespace
}  // namespace kivo::nllb
