// Fixtures shared by the storage tests: a temporary folder, environment variables set for one
// test and put back afterwards, and a data directory with its own installation key cell.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "storage/install_key.hpp"
#include "storage/service_token.hpp"

namespace kivo::storage::testing {

namespace fs = std::filesystem;

using kivo::testing::mode_of;
using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

// Names in a folder that look like the store's temporary files.
inline std::vector<std::string> temp_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// The local time zone pinned to UTC for the holder's lifetime, so that tests can write the
// local times and ids they expect as literals.
class ScopedUtc {
 public:
  ScopedUtc() { ::tzset(); }

 private:
  struct Reset {
    ~Reset() { ::tzset(); }  // runs after env_ has put TZ back
  } reset_;
  ScopedEnv env_{{{"TZ", "UTC"}}};
};

inline Key key_of(char fill) {
  Key key{};
  key.fill(static_cast<std::uint8_t>(fill));
  return key;
}

// A fresh data directory (KIVO_DATA_DIR) and fresh key and token cells for each test. The
// key is loaded from that directory on first use unless a test fixes it.
class DataDirTest : public ::testing::Test {
 protected:
  DataDirTest() : env_({{"KIVO_DATA_DIR", (temp_.path() / "data").string()}}) {
    fs::create_directories(data());
  }

  fs::path data() const { return temp_.path() / "data"; }
  const fs::path& root() const { return temp_.path(); }

  TempFolder temp_;
  ScopedEnv env_;
  ScopedKeyCell key_cell_;
  ScopedTokenCell token_cell_;
};

}  // namespace kivo::storage::testing
