// Fixtures shared by the storage tests: a temporary folder, environment variables set for one
// test and put back afterwards, and a data directory with its own installation key cell.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "storage/install_key.hpp"
#include "storage/service_token.hpp"

namespace kivo::storage::testing {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    path_ = platform::temp_dir() / ("kivo-storage-test-" + std::to_string(::getpid()) + "-" +
                                    platform::random_uuid_v4().value());
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (a value) or unsets (nullopt) variables for its lifetime, then restores them.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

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
