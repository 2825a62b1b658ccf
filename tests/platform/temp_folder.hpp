// A fresh folder under the temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/process_info.hpp"
#include "platform/random.hpp"

namespace kivo::testing {

class TempFolder {
 public:
  TempFolder() {
    auto uuid = platform::random_uuid_v4();
    path_ = platform::temp_dir() / ("kivo-test-" + std::to_string(::getpid()) + "-" + uuid.value());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivo::testing
