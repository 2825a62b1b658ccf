// The log files are private from their first moment: lines carry excerpts of patient text.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support/test_support.hpp"

namespace kivo::log {
namespace {

namespace fs = std::filesystem;
using kivo::testing::mode_of;

// A umask that would leave new files readable by everyone unless they are made private.
class OpenUmask {
 public:
  // The one call both installs 022 and returns the old mask for the destructor to put back. Under
  // 022 a plain create asking for 0666 gives 0644, so the owner-only modes expected below can't
  // come from the mask.
  OpenUmask() : previous_(::umask(022)) {}
  ~OpenUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(LogFileMode, NewRotatedAndExistingFilesAreOwnerOnly) {
  OpenUmask umask;
  kivo::testing::TempFolder dir;
  const fs::path folder = dir / "logs";
  const fs::path kept = dir / "Kept.log";
  kivo::testing::put(kept, "an older line\n");
  ::chmod(kept.c_str(), 0644);
  init({.console = Config::Console::none, .files = {folder / "KIVO.log", kept}, .max_file_bytes = 2000,
        .max_rotated_files = 2});
  // Each message is at least 22 bytes, so 200 of them make over 4400: enough to pass the 2000-byte
  // limit twice and bring both rotated names into being.
  for (int i = 0; i < 200; ++i) info("kivo_triage", "line {} of padding text", i);
  // Logging leaves these files before their modes are read and the folder is removed.
  init({});
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* name : {"KIVO.log", "KIVO.1.log", "KIVO.2.log"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(mode_of(folder / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(kept), 0600u);
}

TEST(LogFileMode, ALinkAtThePathIsSkippedAndItsTargetUntouched) {
  kivo::testing::TempFolder dir;
  const fs::path target = dir / "elsewhere.txt";
  kivo::testing::put(target, "not a log\n");
  fs::create_symlink(target, dir / "KIVO.log");
  // Made before init, because init itself may be what reports the skipped file.
  Capture capture;
  init({.console = Config::Console::none, .files = {dir / "KIVO.log"}});
  info("kivo_triage", "a line that must not reach the link's target");
  init({});
  EXPECT_EQ(kivo::testing::slurp(target), "not a log\n");
  EXPECT_TRUE(capture.contains(Level::warn, "cannot open log file")) << "the skipped file is reported";
}

}  // namespace
}  // namespace kivo::log
