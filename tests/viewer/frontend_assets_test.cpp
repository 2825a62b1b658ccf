// The built front end, as the program embeds it and as the routers serve it: `kivo-probe
// assets` lists exactly the files of the build's dist folder and of the `resources` folder
// beside kivo-triage, byte for byte; and the built page starts as it must before any script
// runs.
#include <openssl/sha.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = KIVO_FRONTEND_DIST_DIR;
const fs::path kResources = KIVO_RESOURCES_DIR;

struct File {
  std::string sha256;
  std::uintmax_t size = 0;
  // Lets two whole listings be compared with EXPECT_EQ.
  bool operator==(const File&) const = default;
};
using Listing = std::map<std::string, File>;

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as File.
// Without it a failed comparison would print a File as raw bytes.
void PrintTo(const File& file, std::ostream* out) { *out << file.sha256 << " " << file.size; }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Pads to two digits, so a byte of 5 becomes "05" and the text is always 64 characters long.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Every regular file below `folder`, keyed as the table keys them: "/" + the relative path.
Listing folder_listing(const fs::path& folder) {
  Listing listing;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The iterator also yields folders, which have no entry in the table.
    if (!entry.is_regular_file()) continue;
    const std::string bytes = testing::slurp(entry.path());
    // The generic form uses forward slashes on any platform, as the keys do.
    listing["/" + fs::relative(entry.path(), folder).generic_string()] = {sha256_hex(bytes), bytes.size()};
  }
  return listing;
}

TEST(FrontendAssets, TheEmbeddedTableIsTheBuildsDistAndResourcesByteForByte) {
  const auto run = testing::run_program(KIVO_PROBE_PATH, {"assets"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  Listing table;
  // Kept beside the map, which sorts its keys and merges equal ones and so would hide lines that
  // are out of order or repeated.
  std::vector<std::string> order;
  std::istringstream lines(run.out);
  // The key is the whole rest of the line from its first slash, so spaces in file names are kept.
  const std::regex line_shape(R"(^([0-9a-f]{64}) ([0-9]+) (/.*)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Must stop the test on a mismatch, since the groups of `m` are read just below.
    ASSERT_TRUE(std::regex_match(line, m, line_shape)) << line;
    table[m[3].str()] = {m[1].str(), std::stoull(m[2].str())};
    order.push_back(m[3].str());
  }
  // Without this, an empty table would equal the listing of an empty folder.
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "lines in key order";
  EXPECT_EQ(order.size(), table.size()) << "each key once";
  EXPECT_TRUE(table.contains("/index.html"));
  // keys with a space come through the listing whole
  EXPECT_TRUE(table.contains("/data/sounds/message alert.wav"));
  EXPECT_TRUE(table.contains("/data/sounds/triage announcement.wav"));
  // Whole maps are compared, so a missing file, an extra file and a changed byte all fail.
  EXPECT_EQ(table, folder_listing(kDist)) << "the table against " << kDist;
  EXPECT_EQ(table, folder_listing(kResources)) << "the table against " << kResources;
}

TEST(FrontendAssets, ThePageStartsWithItsSplashAndOneScriptAndStylesheet) {
  const std::string page = testing::slurp(kDist / "index.html");
  EXPECT_NE(page.find("<title>KIVO Fieldkit</title>"), std::string::npos);
  EXPECT_NE(page.find("Waking the machine\u2026"), std::string::npos);
  EXPECT_NE(page.find("#0d1117"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="theme-color" content="#0d1117")"), std::string::npos);

  // [\s\S] is used because a dot does not match line breaks, and the lazy *? ends each match at
  // the first closing tag.
  const std::regex script_tag(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  // The matches point into `page`, which must therefore outlive them unchanged.
  std::vector<std::smatch> scripts;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script_tag); it != std::sregex_iterator(); ++it) {
    scripts.push_back(*it);
  }
  // Must stop the test when the count is wrong, because scripts[0] is read next.
  ASSERT_EQ(scripts.size(), 1u) << page;
  const std::string attributes = scripts[0][1].str();
  EXPECT_NE(attributes.find(R"(type="module")"), std::string::npos) << attributes;
  // The file name must end in a dash and eight characters before .js, as in index-Ab12_x9Z.js.
  EXPECT_TRUE(std::regex_search(attributes, std::regex(R"(src="/assets/[^"/]+-[A-Za-z0-9_-]{8}\.js")"))) << attributes;
  EXPECT_EQ(scripts[0][2].str(), "") << "no inline script";

  const std::regex stylesheet(R"(<link\b[^>]*rel="stylesheet"[^>]*>)", std::regex::icase);
  const auto sheets = std::distance(std::sregex_iterator(page.begin(), page.end(), stylesheet), std::sregex_iterator());
  EXPECT_EQ(sheets, 1) << page;
  // Looks for the href on its own, since attributes may come in either order within the tag.
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<link\b[^>]*href="/assets/[^"/]+-[A-Za-z0-9_-]{8}\.css")")))
      << page;
  EXPECT_EQ(page.find("serviceWorker"), std::string::npos) << "the page registers no service worker itself";
}

}  // namespace
}  // namespace kivo
