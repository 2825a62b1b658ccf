// The environment of kivo-triage-packs turned into its pack seam: the catalogue file, the CA,
// the extra hosts and the connect-to rules, and every catalogue it refuses.
#include <gtest/gtest.h>

#include "app/pack_seam_environment.hpp"
#include "support/test_support.hpp"

namespace kivo::app {
namespace {

using kivo::testing::put;
using kivo::testing::ScopedEnv;
using kivo::testing::TempFolder;

// Sets environment variables, calls pack_seam_from_environment and checks the seam or the error
// text that comes back. The function takes no arguments, so each test starts from a SeamEnv, which
// clears the variables listed here, and sets what it needs before the call. A catalogue travels as
// a file: its text is written into a temporary folder and the variable holds only the path. The
// result is either a seam or an error, so a test asserts which one it got before reading it.
constexpr const char* kNames[] = {"KIVO_TEST_PACK_CATALOGUE", "KIVO_TEST_PACK_CA_FILE", "KIVO_TEST_PACK_HOSTS",
                                  "KIVO_TEST_PACK_CONNECT_TO"};

// The members are built before the constructor body runs, so env exists when the names are
// cleared. They are destroyed in reverse order, env before dir.
struct SeamEnv {
  SeamEnv() {
    // A nullopt unsets the variable, so a value inherited from the developer's shell cannot change
    // a result.
    for (const char* name : kNames) env.set(name, std::nullopt);
  }
  TempFolder dir;
  ScopedEnv env;
  void catalogue(const std::string& json) {
    put(dir / "catalogue.json", json);
    env.set("KIVO_TEST_PACK_CATALOGUE", (dir / "catalogue.json").string());
  }
};

TEST(PackSeamEnvironment, NothingSetLeavesEverySeamPartAtItsDefault) {
  SeamEnv e;
  auto seam = pack_seam_from_environment();
  ASSERT_TRUE(seam) << seam.error();
  EXPECT_TRUE(seam->catalogue.empty());
  EXPECT_TRUE(seam->extra_hosts.empty());
  EXPECT_EQ(seam->ca_file, "");
  EXPECT_TRUE(seam->connect_to.empty());
  EXPECT_EQ(seam->connect_limit.count(), 30'000);
  EXPECT_EQ(seam->idle_limit.count(), 60'000);
}

TEST(PackSeamEnvironment, ReadsTheCatalogueAndTheLists) {
  SeamEnv e;
  // A size of 0 is accepted for an archive and for a file, and an entry may name a folder, as nllb
  // does, instead of a listed file.
  e.catalogue(R"({"stt":{"archive_sha256":"ab12","archive_size":70,"files":[{"path":"ggml-base.bin","size":9}],
                        "entries":["ggml-base.bin"]},
                  "translation":{"archive_sha256":"cd34","archive_size":0,
                                 "files":[{"path":"nllb/config.json","size":2},{"path":"nllb/model.bin","size":0}],
                                 "entries":["nllb"]}})");
  e.env.set("KIVO_TEST_PACK_CA_FILE", "/tmp/ca.pem");
  // The list is split at commas and empty pieces are dropped, so the double comma and the trailing
  // one leave two hosts.
  e.env.set("KIVO_TEST_PACK_HOSTS", "pack-base-unset.invalid,,localhost,");
  e.env.set("KIVO_TEST_PACK_CONNECT_TO", "pack-base-unset.invalid:443:127.0.0.1:4431");
  auto seam = pack_seam_from_environment();
  ASSERT_TRUE(seam) << seam.error();
  ASSERT_EQ(seam->catalogue.size(), 2u);
  const auto& stt = seam->catalogue.at("stt");
  EXPECT_EQ(stt.archive_sha256, "ab12");
  EXPECT_EQ(stt.archive_size, 70u);
  ASSERT_EQ(stt.pack_files.size(), 1u);
  EXPECT_EQ(stt.pack_files[0].relative_path, "ggml-base.bin");
  EXPECT_EQ(stt.pack_files[0].size_bytes, 9u);
  EXPECT_EQ(stt.required_entries, (std::vector<std::string>{"ggml-base.bin"}));
  const auto& translation = seam->catalogue.at("translation");
  ASSERT_EQ(translation.pack_files.size(), 2u);
  EXPECT_EQ(translation.pack_files[1].relative_path, "nllb/model.bin");
  EXPECT_EQ(translation.pack_files[1].size_bytes, 0u);
  EXPECT_EQ(translation.required_entries, (std::vector<std::string>{"nllb"}));
  EXPECT_EQ(seam->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(seam->extra_hosts, (std::vector<std::string>{"pack-base-unset.invalid", "localhost"}));
  EXPECT_EQ(seam->connect_to, (std::vector<std::string>{"pack-base-unset.invalid:443:127.0.0.1:4431"}));
}

TEST(PackSeamEnvironment, RefusesACatalogueItCannotUse) {
  // Most cases spoil one part of a pack, so the text shows which check refused it. An empty object
  // is refused here, although an unset variable gives an empty catalogue without error. A negative
  // archive_size gets the same answer as a missing field.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "KIVO_TEST_PACK_CATALOGUE: not an object of packs"},
      {"{}", "KIVO_TEST_PACK_CATALOGUE: not an object of packs"},
      {R"({"ai":3})", "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" is not an object"},
      {R"({"ai":{"archive_size":1,"files":[],"entries":[]}})",
       "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" needs archive_sha256 and archive_size"},
      {R"({"ai":{"archive_sha256":"ab","archive_size":-1,"files":[],"entries":[]}})",
       "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" needs archive_sha256 and archive_size"},
      {R"({"ai":{"archive_sha256":"ab","archive_size":1,"entries":[]}})",
       "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" needs the arrays files and entries"},
      {R"({"ai":{"archive_sha256":"ab","archive_size":1,"files":[{"path":"a.gguf"}],"entries":[]}})",
       "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" has a file without path and size"},
      {R"({"ai":{"archive_sha256":"ab","archive_size":1,"files":[],"entries":[7]}})",
       "KIVO_TEST_PACK_CATALOGUE: pack \"ai\" has an entry that is not a string"},
      {"{", "KIVO_TEST_PACK_CATALOGUE: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SeamEnv e;
    e.catalogue(c.json);
    auto seam = pack_seam_from_environment();
    ASSERT_FALSE(seam) << c.json;
    EXPECT_EQ(seam.error(), c.error) << c.json;
  }
}

TEST(PackSeamEnvironment, AMissingCatalogueFileNamesItsPath) {
  SeamEnv e;
  const std::string path = (e.dir / "absent.json").string();
  e.env.set("KIVO_TEST_PACK_CATALOGUE", path);
  auto seam = pack_seam_from_environment();
  ASSERT_FALSE(seam);
  // The path stands between the variable's name and the system's error text; the parse error in
  // the table above carries no path.
  EXPECT_EQ(seam.error(), "KIVO_TEST_PACK_CATALOGUE: " + path + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kivo::app
