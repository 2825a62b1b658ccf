// The kivo_whisper program: its start-up lines and exit codes, the model it picks, and the
// API over a real connection (body limit, token, abnormal ends that leave it serving).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/test_support.hpp"
#include "support/raw_http.hpp"
#include "whisper_process.hpp"
#include "whisper_test_support.hpp"

namespace kivo::whisper {
namespace {

using testing::ServiceFolders;
using testing::TempFolder;
using testing::WhisperProcess;

// Binding to port 0 lets the system choose an unused port. The acceptor closes on return, which
// frees the number for the service to bind.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The status stays text because it is what curl prints for %{http_code}; without any HTTP response
// that is "000", which simply differs from "200" when a caller polls.
struct Answer {
  std::string status;
  std::string body;
};

// One request with curl; the body is read from `body_file` when given.
Answer request(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra = {}) {
  // A new folder for each request keeps the body of an earlier answer from being read as this
  // one's.
  TempFolder scratch;
  const auto body = scratch / "body";
  // The body goes to a file through -o, so standard output holds the status code and nothing else.
  std::vector<std::string> args = {"-s", "--max-time", "300", "-o", body.string(), "-w", "%{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto run = kivo::testing::run_program("/usr/bin/curl", args);
  return {run.out, kivo::testing::slurp(body)};
}

// The token file ends in a newline and this header does not, so an accepted request also shows
// that the newline is no part of the token.
std::vector<std::string> with_token() { return {"-H", "Authorization: Bearer " + testing::kToken}; }

// --data-binary makes the request a POST and sends the file byte for byte. Plain -d would drop the
// newlines, and the body limit test depends on the exact size.
std::vector<std::string> post_file(const std::filesystem::path& file, bool token = true) {
  std::vector<std::string> args = token ? with_token() : std::vector<std::string>{};
  args.insert(args.end(), {"--data-binary", "@" + file.string()});
  return args;
}

// An empty path makes ServiceFolders copy no model, so the models folder exists but holds nothing.
// The whole of standard error is compared, which rules out a loading line before the fatal one.
TEST(WhisperProgram, WithoutAModelItSaysSoAndEnds) {
  ServiceFolders folders(std::filesystem::path{});
  WhisperProcess process(folders.env());
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_EQ(process.err(), "[kivo-whisper] FATAL: No ggml-*.bin found in KIVO_MODELS_DIR\n");
}

TEST(WhisperProgram, AModelTheLibraryRefusesEndsItAfterTheLoadingLine) {
  ServiceFolders folders(testing::kBadMagicModel, "ggml-base.bin");
  WhisperProcess process(folders.env());
  EXPECT_EQ(process.wait_exit(), 1);
  const std::string err = process.err();
  // Only the first and last lines are fixed; whatever is written between them is left open.
  EXPECT_TRUE(err.starts_with("[kivo-whisper] Loading model: " + (folders.models / "ggml-base.bin").string() + "\n")) << err;
  EXPECT_TRUE(err.ends_with("[kivo-whisper] FATAL: Whisper load failed: Failed to create a new whisper context.\n")) << err;
  EXPECT_EQ(err.find("Ready on"), std::string::npos);
}

// Both names hold the same bytes, so the path in the loading line is what tells which file was
// taken.
TEST(WhisperProgram, SmallIsTakenBeforeTinyAndTheHealthRouteAnswers) {
  ServiceFolders folders(testing::kTinyModel, "ggml-small.bin");
  std::filesystem::copy_file(testing::kTinyModel, folders.models / "ggml-tiny.bin");
  const std::uint16_t port = free_port();
  auto env = folders.env();
  env["KIVO_WHISPER_PORT"] = std::to_string(port);
  WhisperProcess process(env);
  const std::string ready = "[kivo-whisper] Ready on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(process.wait_for(ready)) << process.err();
  const std::string err = process.err();
  EXPECT_TRUE(err.starts_with("[kivo-whisper] Loading model: " + (folders.models / "ggml-small.bin").string() + "\n")) << err;
  // The model is in place before the listener: the two lines come in this order.
  EXPECT_LT(err.find("[kivo-whisper] Model loaded OK\n"), err.find(ready));

  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  // Health answers without a token and doesn't refuse a wrong one either, so a prober needs no
  // access to the data folder.
  const Case cases[] = {{"no token", {}}, {"a wrong token", {"-H", "Authorization: Bearer nope"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ready line is written before the port is bound, so a request right after it can come too
    // early; hence the polling.
    ASSERT_TRUE(kivo::testing::wait_until([&] { return request(port, "/health", c.extra).status == "200"; },
                                          std::chrono::seconds(20)));
    const Answer health = request(port, "/health", c.extra);
    EXPECT_EQ(health.body, R"({"ready":true,"service":"kivo_whisper"})");
  }
}

TEST(WhisperProgram, ASecondInstanceOnATakenPortSaysReadyThenCannotBind) {
  ServiceFolders folders;
  const std::uint16_t port = free_port();
  auto env = folders.env();
  env["KIVO_WHISPER_PORT"] = std::to_string(port);
  WhisperProcess first(env);
  ASSERT_TRUE(first.wait_for("Ready on")) << first.err();
  // Waiting for a real answer, not just the ready line, makes sure the first instance holds the
  // port before the second one tries to bind it.
  ASSERT_TRUE(kivo::testing::wait_until([&] { return request(port, "/health").status == "200"; }, std::chrono::seconds(20)));

  WhisperProcess second(env);
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string err = second.err();
  // The second instance gets through loading its model and announces itself before the bind fails,
  // so only the end of its output is compared. Error 98 is Linux's number for an address in use.
  EXPECT_TRUE(err.ends_with("[kivo-whisper] Ready on " + address + "\n[kivo-whisper] FATAL: Cannot bind " + address +
                            ": Address already in use (os error 98) \u2014 is another instance already running on port " +
                            std::to_string(port) + "?\n"))
      << err;
}

// The port text is carried unparsed into the ready line and the address: "77a3" is neither cut to
// 77 nor replaced by the default. The hint about another instance follows a bind failure even when
// the cause is the text.
TEST(WhisperProgram, APortTextThatIsNoPortFailsAtTheBind) {
  ServiceFolders folders;
  auto env = folders.env();
  env["KIVO_WHISPER_PORT"] = "77a3";
  WhisperProcess process(env);
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_TRUE(process.err().ends_with("[kivo-whisper] Ready on 127.0.0.1:77a3\n[kivo-whisper] FATAL: Cannot bind "
                                      "127.0.0.1:77a3: invalid port value \u2014 is another instance already running on "
                                      "port 77a3?\n"))
      << process.err();
}

// One running service for the API cases.
class WhisperApi : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own process, port and folders.
  // A failed ASSERT here keeps the test body from running against a service that isn't up.
  void SetUp() override {
    auto env = folders_.env();
    env["KIVO_WHISPER_PORT"] = std::to_string(port_);
    process_.emplace(env);
    ASSERT_TRUE(process_->wait_for("Ready on")) << process_->err();
    ASSERT_TRUE(kivo::testing::wait_until([&] { return request(port_, "/health").status == "200"; },
                                          std::chrono::seconds(20)));
  }

  // Members are destroyed in reverse order, so the process goes first, while its folders still
  // exist. Keep process_ last.
  ServiceFolders folders_;
  TempFolder files_;
  std::uint16_t port_ = free_port();
  // Optional because the process can be started only once SetUp has added the port to the
  // environment.
  std::optional<WhisperProcess> process_;
};

// 50 × 1024 × 1024 is 52,428,800. The loop adds two bytes a round and so stops at exactly that
// size after 26,214,400 rounds; the second file is one byte longer.
TEST_F(WhisperApi, TheBodyLimitIsFiftyMebibytesExactly) {
  std::string text;
  text.reserve(52'428'801);
  while (text.size() < 52'428'800) text += "a\n";
  kivo::testing::put(files_ / "limit", text);
  kivo::testing::put(files_ / "over", text + "a");

  // The 400 comes from the audio probe, so a body of exactly the limit was read in full and passed
  // on.
  const Answer at_limit = request(port_, "/listen", post_file(files_ / "limit"));
  EXPECT_EQ(at_limit.status, "400");
  EXPECT_EQ(at_limit.body, R"({"error":"Probe: Invalid data found when processing input"})");

  // One byte more is refused before the probe, with plain text instead of a JSON error.
  const Answer over = request(port_, "/listen", post_file(files_ / "over"));
  EXPECT_EQ(over.status, "413");
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  const Answer no_token = request(port_, "/listen", post_file(files_ / "limit", false));
  EXPECT_EQ(no_token.status, "401");
  EXPECT_EQ(no_token.body, "");
}

// The same answer as for the file at the limit, from a body of 12 bytes: content, not size, causes
// it.
TEST_F(WhisperApi, ShortTextIsNoRecording) {
  kivo::testing::put(files_ / "text", "yes a\nyes a\n");
  const Answer answer = request(port_, "/listen", post_file(files_ / "text"));
  EXPECT_EQ(answer.status, "400");
  EXPECT_EQ(answer.body, R"({"error":"Probe: Invalid data found when processing input"})");
}

TEST_F(WhisperApi, TwoSecondsOfSilenceFromSox) {
  // Sox makes two seconds of 16-bit mono at 16 kHz, 32,000 samples, which gives the duration of
  // 2.0. The language in the answer is the one asked for, or "auto" when none was given.
  const auto wav = files_ / "z.wav";
  const auto made = kivo::testing::run_program("/usr/bin/sox", {"-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "trim", "0", "2"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const Answer english = request(port_, "/listen?lang=en", post_file(wav));
  EXPECT_EQ(english.status, "200");
  EXPECT_EQ(english.body, R"({"duration_seconds":2.0,"language":"en","text":""})");
  const Answer automatic = request(port_, "/listen", post_file(wav));
  EXPECT_EQ(automatic.body, R"({"duration_seconds":2.0,"language":"auto","text":""})");
}

TEST_F(WhisperApi, AnAbnormalEndLeavesTheServiceRunning) {
  // 16,000 samples at 16 kHz are one second of sound, so both requests get past the probe and
  // reach the handling of the language.
  kivo::testing::put(files_ / "noise.wav", testing::noise_wav(16'000));
  // %00 decodes to a NUL character inside the language. The task fails with a 500, and the health
  // request that follows shows the process survived it.
  const Answer nul = request(port_, "/listen?lang=%00", post_file(files_ / "noise.wav"));
  EXPECT_EQ(nul.status, "500");
  EXPECT_TRUE(nul.body.starts_with(R"({"error":"Task failed: )")) << nul.body;
  EXPECT_EQ(request(port_, "/health").body, R"({"ready":true,"service":"kivo_whisper"})");

  // The library's language table is case-sensitive: "english" is found, "English" is not. The
  // request still succeeds, with detection in place of the language.
  const Answer unsupported = request(port_, "/listen?lang=English&fast=1", post_file(files_ / "noise.wav"));
  EXPECT_EQ(unsupported.status, "200");
  // The line is read from the captured standard error, separately from the HTTP answer, so it gets
  // up to ten seconds to appear.
  EXPECT_TRUE(process_->wait_for(
      "[kivo-whisper] Requested language 'English' is unsupported; using model auto-detection\n", std::chrono::seconds(10)));
}

// The parser trims the blanks at the end of a field; the check sees the bytes that were sent.
// With the token an empty body gets past the check to the reader's refusal.
TEST_F(WhisperApi, TheTokenCheckRefusesAnythingAfterTheToken) {
  const std::string token = "Bearer " + testing::kToken;
  const struct {
    const char* what;
    std::string authorization;
    unsigned status;
  } cases[] = {
      {"the token", token, 400},
      {"a blank after the token", token + " ", 401},
      {"two blanks after the token", token + "  ", 401},
      {"a tab after the token", token + "\t", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request is written as raw text so that no HTTP client can tidy the header value before
    // it is sent.
    EXPECT_EQ(kivo::testing::raw_http_status(port_, kivo::testing::raw_request("POST", "/listen", c.authorization)),
              c.status);
  }
}

}  // namespace
}  // namespace kivo::whisper
