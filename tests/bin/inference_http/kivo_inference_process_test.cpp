// The program kivo_inference started as kivo-triage starts it: the models and data folders
// and the port in its environment, standard output and error into files. Its start-up lines
// and exit codes, its answers once ready, and a token that a new launch of kivo-triage wrote.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inference_process.hpp"
#include "support/raw_http.hpp"

namespace kivo::inference {
namespace {

using namespace kivo::inference::test;

// A line feed at the very end adds no empty line, and a last line without one still counts. Empty
// text gives an empty vector, so callers check for that before they use front() or back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Exit code 2 means that no file name ended in ".gguf" in lower case. The files hold just "x",
// since the name alone decides here. In each case the plan says tier=Low, whatever
// KIVO_PERFORMANCE_TIER holds.
TEST(KivoInference, WithoutAModelFileItSaysSoAndEndsWithTwo) {
  // taskset ties the program to processors 0 to 6, so that the plan line can be compared whole: 7
  // logical processors, 5 threads for generation and 7 for batches. With fewer processors those
  // numbers could not come out.
  if (std::thread::hardware_concurrency() < 7) GTEST_SKIP() << "needs 7 logical processors";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> tier;
  };
  const Case cases[] = {
      {"an empty folder", {}, std::nullopt},
      {"the tier variable is not read", {}, "high"},
      {"nor in capitals", {}, "HIGH"},
      {"an extension in capitals", {"medgemma.GGUF"}, std::nullopt},
      {"a name ending in gguf without its dot", {"medgemmagguf"}, "high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivo::testing::TempFolder models;
    for (const std::string& name : c.files) kivo::testing::put(models / name, "x");
    const auto run = kivo::testing::run_program(
        "/usr/bin/taskset", {"-c", "0-6", KIVO_INFERENCE_PATH}, "",
        {{"KIVO_MODELS_DIR", models.path().string()}, {"KIVO_PERFORMANCE_TIER", c.tier}});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err,
              "[kivo-inference] Runtime plan: tier=Low, logical_cpus=7, generation_threads=5, batch_threads=7, "
              "context=4096\n"
              "[kivo-inference] No .gguf model found in " +
                  models.path().string() + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// The projector's name does end in ".gguf", so the search that leads to exit code 2 is passed, but
// it does not count as the model and the start fails one step later, with 3.
TEST(KivoInference, AFolderWithAProjectorOnlyEndsWithThree) {
  kivo::testing::TempFolder models;
  kivo::testing::put(models / "x-mmproj.gguf", "not a model");
  const auto run =
      kivo::testing::run_program(KIVO_INFERENCE_PATH, {}, "", {{"KIVO_MODELS_DIR", models.path().string()}});
  EXPECT_EQ(run.exit_code, 3);
  const auto lines = lines_of(run.err);
  ASSERT_FALSE(lines.empty()) << run.err;
  // Only the start is compared, because this run is not tied to a fixed set of processors and the
  // numbers vary with the machine.
  EXPECT_TRUE(lines.front().starts_with("[kivo-inference] Runtime plan: tier=Low, logical_cpus=")) << run.err;
  EXPECT_EQ(lines.back(), "[kivo-inference] Model startup contract failed: No medgemma GGUF found in KIVO_MODELS_DIR");
}

TEST(KivoInference, ReadyItAnswersHealthWithoutATokenAndStreamsWithOne) {
  InferenceProcess service;
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  const auto lines = lines_of(service.err());
  ASSERT_FALSE(lines.empty());
  // "Ready on" must be the last line at this point, so a line logged after it during the start
  // would fail here.
  EXPECT_EQ(lines.back(), "[kivo-inference] Ready on 127.0.0.1:" + std::to_string(service.port()));

  const auto health = send(service.port(), bhttp::verb::get, "/health", std::nullopt);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body,
            R"({"accelerated":false,"busy":false,"model":"tiny-medgemma-test.gguf","performance_tier":"low",)"
            R"("ready":true,"service":"kivo_inference","vision":false})");
  EXPECT_EQ(send(service.port(), bhttp::verb::get, "/nope", std::nullopt).status, 401u);
  EXPECT_EQ(send(service.port(), bhttp::verb::get, "/nope", kBearer).status, 404u);

  const auto stream = post_json(service.port(), "/inference/stream", R"({"prompt":"Hi","max_tokens":0})",
                                {{"x-request-id", "r1"}});
  EXPECT_EQ(stream.body,
            "data: {\"error\":\"Model completed without producing a response (stop reason: token_limit)\","
            "\"request_id\":\"r1\"}\n\n");
  EXPECT_EQ(post_json(service.port(), "/inference/stream", R"({"prompt":"Hi","model_id":"MedGemma"})").status, 400u);
  // All messages go to standard error; standard output stays empty even after requests were
  // served.
  EXPECT_EQ(service.out(), "");
}

// The token file is replaced while the program runs. The very next request must go by the new
// content, so the old token is refused at once, with no restart. The line feed at the end of the
// file is not part of the token.
TEST(KivoInference, ATokenWrittenByANewLaunchIsAccepted) {
  InferenceProcess service;
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_EQ(send(service.port(), bhttp::verb::get, "/inference/status", kBearer).status, 200u);
  const std::string fresh(64, 'f');
  service.write_token(fresh + "\n");
  EXPECT_EQ(send(service.port(), bhttp::verb::get, "/inference/status", "Bearer " + fresh).status, 200u);
  EXPECT_EQ(send(service.port(), bhttp::verb::get, "/inference/status", kBearer).status, 401u);
}

// "Ready on" is printed before the port is bound, so it comes just ahead of the fatal line and
// does not prove that the service can be reached. That is why InferenceProcess::ready() also tries
// to connect.
TEST(KivoInference, APortThatIsTakenEndsWithOneAfterReady) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor holds it until the test ends, so the
  // program's own bind must fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  struct Case {
    const char* what;
    std::string port;
    std::string fatal;
  };
  // An empty port is a variable that is set but empty, unlike std::nullopt, which leaves it unset
  // and gives the default. It is reported as a failed bind too, with nothing after the last colon
  // of the address.
  const Case cases[] = {
      {"another socket listens there", port,
       "[kivo-inference] FATAL: Cannot bind 127.0.0.1:" + port +
           ": Address already in use (os error 98) \u2014 is another instance already running on port " + port + "?"},
      {"an empty port", "",
       "[kivo-inference] FATAL: Cannot bind 127.0.0.1:: invalid port value \u2014 is another instance already running "
       "on port ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InferenceProcess service;
    service.start(c.port);
    // Waits for the end and not for ready(), since this program never takes a connection.
    EXPECT_EQ(service.wait_for_exit(), 1);
    const auto lines = lines_of(service.err());
    ASSERT_GE(lines.size(), 2u) << service.err();
    EXPECT_EQ(lines[lines.size() - 2], "[kivo-inference] Ready on 127.0.0.1:" + c.port);
    EXPECT_EQ(lines.back(), c.fatal);
  }
}

// The parser trims the blanks at the end of a field; the check sees the bytes that were sent.
TEST(KivoInference, TheTokenCheckRefusesAnythingAfterTheToken) {
  InferenceProcess service;
  service.start();
  ASSERT_TRUE(service.ready()) << service.err();
  const struct {
    const char* what;
    std::string authorization;
    unsigned status;
  } cases[] = {
      {"the token", kBearer, 200},
      {"a blank after the token", kBearer + " ", 401},
      {"two blanks after the token", kBearer + "  ", 401},
      {"a tab after the token", kBearer + "\t", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The request is written as raw bytes, so the blanks and the tab after the token reach the
    // service as they stand in the table.
    EXPECT_EQ(kivo::testing::raw_http_status(service.port(),
                                             kivo::testing::raw_request("GET", "/inference/status", c.authorization)),
              c.status);
  }
}

}  // namespace
}  // namespace kivo::inference
