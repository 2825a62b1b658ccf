// The tail of the service's stderr log and where the program choice looks: which copy of the
// program is started for which profile, and which files are passed over as unsafe to run.
#include <unistd.h>

#include "models/inference_sidecar/sidecar_fixture.hpp"
#include "models/inference_sidecar/sidecar_logs.hpp"
#include "platform/self_process.hpp"

namespace kivo::models {
namespace {

using namespace kivo::testing;

// Lays out logs and small scripts in the test's own folders, then checks the text
// inference_stderr_tail returns and the program choose_inference_program picks. The choice reads
// the profile, walks candidate names and folders in a fixed order, passes over a copy that fails
// the file checks with a warning, and records the result in INFERENCE_ACCELERATED. Folders are
// shared by the rows of a table, so the loops clear what an earlier row planted before laying out
// their own.
class SidecarFilesTest : public SidecarFixture {};

TEST_F(SidecarFilesTest, TheStderrTailKeepsTheLastLinesInOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::size_t lines;
    const char* separator;
    std::optional<std::string> tail;
  };
  // A missing log gives no value, while an empty one gives an empty string. A final newline ends
  // the last line and does not open another: "a\n\nb\n" holds a, a blank and b, so its last two
  // lines joined by "|" give "|b". One invalid byte voids the whole tail, even though the line
  // before it is readable.
  const Case cases[] = {
      {"missing", std::nullopt, 8, " | ", std::nullopt},
      {"empty", "", 8, " | ", ""},
      {"fewer lines than asked", "a\nb\n", 8, " | ", "a | b"},
      {"the last ones", "1\n2\n3\n4\n", 2, " | ", "3 | 4"},
      {"carriage returns dropped, last line unended", "a\r\nb\r\nc", 20, "\n", "a\nb\nc"},
      {"blank lines count", "a\n\nb\n", 2, "|", "|b"},
      {"not UTF-8", "ok\n\xff\n", 8, " | ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(inference_stderr_log(), ec);
    if (c.content) put(inference_stderr_log(), *c.content);
    EXPECT_EQ(inference_stderr_tail(c.lines, c.separator), c.tail);
  }
}

TEST_F(SidecarFilesTest, TheProfileAndTheFolderOrderChooseTheProgram) {
  struct Case {
    const char* what;
    std::vector<std::string> programs;  // relative to <temp>/install
    const char* profile;                // "" for no file
    std::string chosen;                 // relative path, or the error
    bool accelerated;
  };
  // The error names the program's own folder and lists the three names in the order they are
  // tried.
  const std::string not_found = "kivo_inference binary not found in " + exe_dir_.string() +
                                " \u2014 searched [\"kivo_inference\", \"kivo-inference\", \"kivo_inference-x86_64-linux-gnu\"]";
  // Without a profile the search takes one name through release, bin and debug before it tries the
  // next name, so debug/kivo_inference beats release/kivo-inference. With high it looks for the
  // GPU build alone, starting in bin, and reports an error instead of falling back to the CPU
  // build.
  const Case cases[] = {
      {"the release copy before the one beside the program", {"bin/kivo_inference", "release/kivo_inference"}, "",
       "release/kivo_inference", false},
      {"the debug copy last", {"debug/kivo_inference", "bin/kivo_inference"}, "", "bin/kivo_inference", false},
      {"without a profile the GPU build is not used", {"bin/kivo_inference_gpu", "debug/kivo_inference"}, "",
       "debug/kivo_inference", false},
      {"names in order before folders", {"release/kivo-inference", "debug/kivo_inference"}, "", "debug/kivo_inference",
       false},
      {"the third name", {"bin/kivo_inference-x86_64-linux-gnu"}, "", "bin/kivo_inference-x86_64-linux-gnu", false},
      {"high: beside the program first", {"release/kivo_inference_gpu", "bin/kivo_inference_gpu"}, "high",
       "bin/kivo_inference_gpu", true},
      {"high: then release", {"release/kivo_inference_gpu", "debug/kivo_inference_gpu", "bin/kivo_inference"}, "high",
       "release/kivo_inference_gpu", true},
      {"high without the GPU build", {"bin/kivo_inference"}, "high",
       "High performance is selected, but the accelerator sidecar is not installed", false},
      {"no program at all", {}, "", not_found, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    for (const char* folder : {"bin", "release", "debug"}) fs::remove_all(install_ / folder, ec);
    // The loop above removed bin as well, and a row may put nothing in it.
    fs::create_directories(exe_dir_);
    fs::remove(models_ / ".performance_profile", ec);
    // Tests the first character, so "" leaves the profile file absent instead of writing an empty
    // one.
    if (*c.profile) put(models_ / ".performance_profile", c.profile);
    for (const auto& program : c.programs) write_program(install_ / program, kRunsSilently);
    // Starts from the opposite of the expected value, so the check after a successful choice fails
    // unless the choice itself stored the flag.
    INFERENCE_ACCELERATED.store(!c.accelerated);
    auto chosen = choose_inference_program();
    if (chosen) {
      EXPECT_EQ(chosen->path, install_ / c.chosen);
      EXPECT_EQ(chosen->tier, c.accelerated ? "high" : "low");
      EXPECT_EQ(INFERENCE_ACCELERATED.load(), c.accelerated);
    } else {
      EXPECT_EQ(chosen.error(), c.chosen);
    }
  }
}

TEST_F(SidecarFilesTest, ACopyThatIsNotSafeToRunIsPassedOver) {
  const fs::path release = install_ / "release" / "kivo_inference";
  // The fallback: bin comes after release in the search, so this path is chosen exactly when the
  // release copy is refused.
  const fs::path beside = exe_dir_ / "kivo_inference";
  struct Case {
    const char* what;
    std::function<void()> plant;  // lays out the release copy
    std::optional<std::string> refusal;
  };
  // Mode 0757 sets the write bit for others and 0775 the one for the group; either is enough for
  // refusal. A link is judged by the file it points to, but the chosen path remains that of the
  // link.
  const Case cases[] = {
      {"safe", [&] { write_program(release, kRunsSilently, 0755); }, std::nullopt},
      {"writable by others", [&] { write_program(release, kRunsSilently, 0757); }, "writable by group or others"},
      {"writable by the group", [&] { write_program(release, kRunsSilently, 0775); }, "writable by group or others"},
      {"not executable", [&] { write_program(release, kRunsSilently, 0644); }, "not executable"},
      {"a folder", [&] { fs::create_directories(release); }, "not a regular file"},
      {"a link to a safe program", [&] {
         write_program(temp_ / "elsewhere", kRunsSilently, 0755);
         fs::create_directories(release.parent_path());
         fs::create_symlink(temp_ / "elsewhere", release);
       },
       std::nullopt},
      {"another account's", [&] {
         write_program(release, kRunsSilently, 0755);
         // The group argument of -1 leaves the group unchanged, so the owner is the sole
         // difference from the accepted first row.
         ASSERT_EQ(::chown(release.c_str(), 4321, static_cast<gid_t>(-1)), 0);
       },
       "owned by another account (uid 4321)"},
  };
  // Planted once, since the loop clears release but not bin.
  write_program(beside, kRunsSilently);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(install_ / "release", ec);
    // Removing the release folder deletes the link in it but not the link's target.
    fs::remove(temp_ / "elsewhere", ec);
    if (std::string_view(c.what) == "another account's" && ::geteuid() != 0) continue;  // only root gives files away
    c.plant();
    // A fresh capture for each row keeps earlier refusals out of the count below.
    log::Capture capture;
    auto chosen = choose_inference_program();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, c.refusal ? beside : release);
    const std::string warning = "WARN [inference-sidecar]   candidate " + release.string() + " refused: " + c.refusal.value_or("");
    const auto lines = lines_of(capture, kSidecarLog);
    // Whole lines are compared, and a refused copy must be reported exactly once with its reason.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.refusal ? 1 : 0);
  }
  // Owned by this account while it is not root: as good as root's.
  platform::ScopedEffectiveUser other(::geteuid() == 0 ? 4321 : ::geteuid());
  write_program(release, kRunsSilently, 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(release.c_str(), 4321, static_cast<gid_t>(-1)), 0);
  }
  // When run as root, uid 4321 was refused as an owner in the last row and is accepted here,
  // because the effective user is now given as 4321 too.
  EXPECT_EQ(choose_inference_program()->path, release);
}

}  // namespace
}  // namespace kivo::models
