// The performance profile file and its two commands: how the file is read, what may be
// written, what a change stops, and what the status reports of the service on port 8000.
#include <cerrno>

#include "json/json_write.hpp"
#include "models/inference_sidecar/performance_profile.hpp"
#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "platform/fault.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

class ProfileTest : public SidecarFixture {
 protected:
  fs::path profile_file() const { return models_ / ".performance_profile"; }
  // Puts a real process into the process-wide slot, where the stop code looks for the service, and
  // returns its PID for checks in /proc. The script uses exec, so the PID is that of the sleep
  // itself and killing it leaves no orphan of a dead shell.
  std::uint32_t manage_a_running_child() {
    write_program(temp_ / "sleeper", kRunsSilently);
    auto child = platform::ChildProcess::spawn({temp_ / "sleeper", {}, data_ / "o.log", data_ / "e.log"});
    EXPECT_TRUE(child);
    const std::uint32_t pid = child->pid();
    std::lock_guard lock(INFERENCE_PROCESS.mutex);
    // From here the slot owns the process, which is why the PID was copied out before the move.
    INFERENCE_PROCESS.child = std::move(*child);
    return pid;
  }
};

TEST_F(ProfileTest, OnlyTheWordHighInAnyCaseSelectsTheGpuBuild) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    const char* profile;
  };
  // The no-break space is two bytes in UTF-8, so trimming ASCII white space alone would leave
  // "high" unmatched. An invalid byte after "high" makes the whole content count as low instead of
  // matching the readable part.
  const Case cases[] = {
      {"no file", std::nullopt, "low"},
      {"high", "high", "high"},
      {"capitals with white space around", " HIGH\r\n", "high"},
      {"mixed case, tab and no-break space", "\tHiGh\u00a0", "high"},
      {"low", "low", "low"},
      {"another word", "medium", "low"},
      {"empty", "", "low"},
      {"two words", "high high", "low"},
      {"not UTF-8", "high\xff", "low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(profile_file(), ec);
    if (c.content) put(profile_file(), *c.content);
    EXPECT_EQ(read_performance_profile(), c.profile);
  }
  // The last row left a regular file here, and a directory cannot be created over it.
  fs::remove(profile_file());
  fs::create_directories(profile_file());  // unreadable as a file
  EXPECT_EQ(read_performance_profile(), "low");
}

TEST_F(ProfileTest, SettingWritesTheBareWordInPlace) {
  struct Case {
    const char* argument;
    std::optional<std::string> file;  // what the file holds afterwards
    std::string reply;                // the status or the error
  };
  // The rows depend on their order, because the file is not removed between them: the first writes
  // "high", the second "low", and the three refused arguments must then leave "low" standing.
  // White space is trimmed at the ends but not inside, so "h igh" is refused.
  const Case cases[] = {
      {" High ", "high", R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"high"})"},
      {"LOW\n", "low", R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"low"})"},
      {"auto", "low", "Performance profile must be low or high"},
      {"", "low", "Performance profile must be low or high"},
      {"h igh", "low", "Performance profile must be low or high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    auto reply = set_inference_performance(c.argument);
    EXPECT_EQ(reply ? json::write_compact(*reply) : reply.error(), c.reply);
    EXPECT_EQ(slurp(profile_file()), c.file.value_or(""));
    EXPECT_EQ(mode_of(profile_file()), 0600u);
  }
  // A longer word before leaves no tail behind.
  put(profile_file(), "high   ");
  ASSERT_TRUE(set_inference_performance("low"));
  // Overwriting the seven bytes of "high   " without truncating would leave "lowh   ".
  EXPECT_EQ(slurp(profile_file()), "low");
  EXPECT_EQ(inference_events(data_), std::vector<std::string>{});
}

TEST_F(ProfileTest, ARefusedOrUnwritableProfileChangesNothing) {
  const std::uint32_t pid = manage_a_running_child();
  INFERENCE_READY.store(true);
  put(profile_file(), "high");
  EXPECT_EQ(set_inference_performance("auto").error(), "Performance profile must be low or high");
  {
    // The first write fails with ENOSPC; the inner block ends the fault before the later checks
    // run.
    platform::ScopedFault full(platform::fail_nth(platform::Op::write, 1, ENOSPC));
    EXPECT_EQ(set_inference_performance("low").error(),
              "Could not save performance profile: No space left on device (os error 28)");
  }
  // The flag and the child both survive, so a refused word or a failed save must return before the
  // stop begins.
  EXPECT_TRUE(INFERENCE_READY.load());
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  // The folder itself missing: the same failure text, with the system's reason.
  ScopedEnv env({{"KIVO_MODELS_DIR", (temp_ / "absent").string()}});
  // The missing folder is not created on the way, so the save ends in ENOENT, which is error 2.
  EXPECT_EQ(set_inference_performance("high").error(),
            "Could not save performance profile: No such file or directory (os error 2)");
}

TEST_F(ProfileTest, AChangeStopsTheManagedServiceButNotAnExternalOne) {
  const std::uint32_t pid = manage_a_running_child();
  FakeInferenceService service;  // answers as a ready service of ours that we did not start
  // Both flags start as true so that their clearing by the change can be seen below.
  INFERENCE_READY.store(true);
  INFERENCE_ACCELERATED.store(true);
  auto reply = set_inference_performance("high");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write_compact(*reply),
            R"({"accelerated":false,"accelerator_available":false,"active":"low","requested":"high"})");
  // A killed child keeps its /proc entry until it is waited for, so this also requires the stop to
  // reap it.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(INFERENCE_READY.load());
  EXPECT_FALSE(INFERENCE_ACCELERATED.load());
  EXPECT_TRUE(inference_health_ok());
  EXPECT_EQ(get_health(models_).status, "waiting");
}

TEST_F(ProfileTest, TheStatusReadsTheServiceOnlyWhenItIsOurs) {
  struct Case {
    const char* what;
    std::optional<std::string> health;  // none: nothing answers
    bool gpu_program;
    const char* expected;
  };
  // The service name decides first: "other" is ignored even with a valid tier. With an accepted
  // name, a field of the wrong kind falls back by itself, so "yes" becomes false and the tier 3
  // becomes "stopped". Availability follows the installed GPU program, not the health answer.
  const Case cases[] = {
      {"stopped, CPU build only", std::nullopt, false,
       R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"low"})"},
      {"the GPU build running", R"({"accelerated":true,"performance_tier":"high","ready":true,"service":"kivo_inference_gpu"})",
       true, R"({"accelerated":true,"accelerator_available":true,"active":"high","requested":"low"})"},
      {"fields of other kinds", R"({"accelerated":"yes","performance_tier":3,"service":"kivo_inference"})", false,
       R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"low"})"},
      {"a foreign holder", R"({"accelerated":true,"performance_tier":"high","service":"other"})", false,
       R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"low"})"},
      {"not JSON", "ok", false,
       R"({"accelerated":false,"accelerator_available":false,"active":"stopped","requested":"low"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(install_ / "release", ec);
    if (c.gpu_program) write_program(install_ / "release" / "kivo_inference_gpu", kRunsSilently);
    // Declared inside the loop so that its destructor frees port 8000 before the next row binds
    // it.
    std::optional<FakeInferenceService> service;
    if (c.health) {
      service.emplace();
      service->set_health({200, *c.health});
    }
    EXPECT_EQ(json::write_compact(inference_performance_status()), c.expected);
  }
}

}  // namespace
}  // namespace kivo::models
