// The public conformance corpus: y_ files must parse, n_ files must be refused with one of
// the parser's own messages, i_ files may go either way but must not crash.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "json/json_parse.hpp"

namespace kivo::json {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(KIVO_TESTDATA_DIR) / "json-parsing";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonCorpus, AcceptsAndRefusesAsTheFileNameSays) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << kCorpus;
  std::set<std::string> messages;
  for (int i = 0; i < kErrorCodeCount; ++i) messages.emplace(message(static_cast<ErrorCode>(i)));

  int counts[3] = {};
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json" || name.size() < 2 || name[1] != '_') continue;
    auto result = parse(read_file(entry.path()));
    switch (name[0]) {
      case 'y':
        ++counts[0];
        EXPECT_TRUE(result) << name << ": " << result.error().text();
        break;
      case 'n':
        ++counts[1];
        EXPECT_FALSE(result) << name;
        if (!result) {
          EXPECT_TRUE(messages.contains(result.error().message)) << name << ": " << result.error().message;
        }
        break;
      default:
        ++counts[2];
        if (!result) {
          EXPECT_TRUE(messages.contains(result.error().message)) << name << ": " << result.error().message;
        }
        break;
    }
  }
  // Guards against a moved or emptied corpus silently passing.
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
  EXPECT_GT(counts[2], 0);
}

}  // namespace
}  // namespace kivo::json
