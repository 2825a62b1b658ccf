// The two warm-up commands through the built `kivo-probe cmd`, as the window calls them: the
// program's own build and catalogue, each call a fresh process with folders of its own.
#include <gtest/gtest.h>

#include "commands/distribution/warmup_test_env.hpp"
#include "support/test_support.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

// Drives the built program from outside: each cmd() call starts a new process, so what passes
// between calls is only what lies on disk under the test's temporary folder. The environment
// points the models and data folders into that folder, and events go to a JSONL file named on the
// command line. The tests then compare four results: the exit code, the answer on standard output,
// the event file and the event log in the data folder.
struct ProbeWarmup : ::testing::Test {
  TempFolder dir;
  fs::path models = dir / "models";
  fs::path data = dir / "data";
  fs::path events = dir / "events.jsonl";

  kivo::testing::ProgramRun cmd(const std::string& command, const std::string& args) {
    return kivo::testing::run_program(KIVO_PROBE_PATH, {"cmd", "--events", events.string(), command, args}, {},
                                      {{"KIVO_MODELS_DIR", models.string()}, {"KIVO_DATA_DIR", data.string()}});
  }
};

TEST_F(ProbeWarmup, BeforeAnyRunTheStatusIsIdle) {
  auto run = cmd("distribution_warmup_status", "{}");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, R"({"active":false,"attempt":0,"error":null,"model":"","percent":0,"status":"idle"})");
  // Asking for the status sends no event.
  EXPECT_EQ(slurp(events), "");
}

TEST_F(ProbeWarmup, WithNoPackInstalledTheRunCompletesAfterTwoEvents) {
  fs::create_directories(models);
  // Any arguments object starts the same warm-up.
  for (const std::string args : {"{}", R"({"models":["ai"],"force":true})"}) {
    SCOPED_TRACE(args);
    // Both passes share the fixture's folder, so the first pass's events and log are removed
    // before the second is compared.
    fs::remove(events);
    fs::remove_all(data);
    auto run = cmd("distribution_warmup", args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, R"({"status":"warmup_complete"})");
    // With every pack skipped, nothing comes between 0 and 100 percent. The payload keys keep the
    // report's order here, unlike the sorted keys of the status answer.
    EXPECT_EQ(slurp(events),
              "{\"kind\":\"event\",\"name\":\"distribution-warmup\",\"payload\":"
              R"({"active":true,"model":"all","status":"starting","percent":0,"attempt":0,"error":null}})"
              "\n"
              "{\"kind\":\"event\",\"name\":\"distribution-warmup\",\"payload\":"
              R"({"active":false,"model":"all","status":"complete","percent":100,"attempt":0,"error":null}})"
              "\n");
    EXPECT_EQ(testing::event_log_lines(data),
              (std::vector<std::string>{
                  "[MODEL] event=onboarding_warmup model=all status=starting attempt=0 percent=0 error=",
                  "[MODEL] event=onboarding_warmup model=all status=complete attempt=0 percent=100 error="}));
  }
}

TEST_F(ProbeWarmup, AnArgumentsTextThatIsNotAnObjectIsRefused) {
  // An array is valid JSON, yet it is refused before the warm-up begins: the message comes back as
  // a JSON string and not even "starting" is sent.
  auto run = cmd("distribution_warmup", "[]");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, R"("Command distribution_warmup arguments must be a JSON object")");
  EXPECT_EQ(slurp(events), "");
}

}  // namespace
}  // namespace kivo::distribution
