/*
 * Checks the logger from two sides: Capture holds the records in memory, and init with a file list
 * shows what reaches the disk. The configuration belongs to the whole process, so a test that
 * names files calls init again with an empty configuration before it reads them and before its
 * temporary folder is destroyed. Without that second call, later tests would go on logging into a
 * folder that is gone.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/test_support.hpp"

namespace kivo::log {
namespace {

TEST(Log, CaptureSeesTargetLevelAndMessage) {
  Capture capture;
  info("app_lib::storage", "Generated new encryption key at {}", "/d/.encryption_key");
  warn("app_lib::storage", "careful");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[0].target, "app_lib::storage");
  EXPECT_EQ(lines[0].message, "Generated new encryption key at /d/.encryption_key");
  EXPECT_TRUE(capture.contains(Level::warn, "care"));
  EXPECT_FALSE(capture.contains(Level::info, "care"));
}

TEST(Log, FileGetsLayoutAndLevelsPerTarget) {
  kivo::testing::TempFolder dir;
  auto file = dir / "logs" / "KIVO.log";
  // The entry "app_lib" also covers "app_lib::storage", while "hyper::proto" falls back to the
  // default level and loses its debug line.
  init({.console = Config::Console::none, .default_level = Level::info, .debug_targets = {"app_lib"},
        .files = {file}});
  debug("app_lib::storage", "kept at debug");
  debug("hyper::proto", "dropped at debug");
  info("hyper::proto", "kept at info");
  init({});  // back to standard error before the folder goes away
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("DEBUG app_lib::storage: kept at debug\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO hyper::proto: kept at info\n"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(Log, RotatesAtTheSizeLimitKeepingThreeOldFiles) {
  kivo::testing::TempFolder dir;
  auto file = dir / "KIVO.log";
  init({.console = Config::Console::none, .debug_targets = {}, .files = {file}, .max_file_bytes = 2000, .max_rotated_files = 3});
  // 400 messages of at least 22 bytes make over 8800, more than four files of 2000 can hold, so
  // the oldest lines have to be dropped.
  for (int i = 0; i < 400; ++i) info("kivo_triage", "line {} of padding text", i);
  init({});
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_LE(std::filesystem::file_size(e.path()), 2000u) << e.path();
  }
  EXPECT_EQ(files, 4u);  // the current file and three rotated ones
}

TEST(Log, ConcurrentWritersDoNotLoseLines) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) debug("kivo::test", "x");
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, so 8 threads times 200 lines are all in.
  EXPECT_EQ(capture.lines().size(), 1600u);
}

}  // namespace
}  // namespace kivo::log
