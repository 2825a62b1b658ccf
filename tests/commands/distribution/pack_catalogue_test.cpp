// The real catalogue, offline: sparse files of the catalogued sizes stand in for the models,
// so "installed" is decided from metadata alone without gigabytes on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/distribution/checksums_file.hpp"
#include "commands/distribution/pack_catalogue.hpp"
#include "json/json_parse.hpp"
#include "json/json_write.hpp"
#include "platform/fault.hpp"
#include "support/test_support.hpp"

namespace kivo::distribution {
namespace {

namespace fs = std::filesystem;
using kivo::testing::put;
using kivo::testing::slurp;
using kivo::testing::TempFolder;

void sparse(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  put(path, "");
  fs::resize_file(path, size);
}

std::uint64_t stat_size(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_size);
}

TEST(PackCatalogue, FourPacksWithTheirSizesAndEntries) {
  struct Case {
    std::string id;
    std::uint64_t archive_size;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"ai",
       3101118074,
       {{"medgemma-1.5-4b-it.Q4_K_M.gguf", 2489894624}, {"medgemma-1.5-4b-it.mmproj-f16.gguf", 851251808}},
       {"medgemma-1.5-4b-it.Q4_K_M.gguf", "medgemma-1.5-4b-it.mmproj-f16.gguf"}},
      {"stt", 133282587, {{"ggml-base.bin", 147951465}}, {"ggml-base.bin"}},
      {"voice", 327474853, {{"kokoro-v1.0.onnx", 325532387}, {"voices-v1.0.bin", 28214398}},
       {"kokoro-v1.0.onnx", "voices-v1.0.bin"}},
      {"translation",
       1433411466,
       {{"nllb-200-distilled-600M-ct2/config.json", 189},
        {"nllb-200-distilled-600M-ct2/model.bin", 2464511400},
        {"nllb-200-distilled-600M-ct2/sentencepiece.bpe.model", 4852054},
        {"nllb-200-distilled-600M-ct2/shared_vocabulary.json", 5921177}},
       {"nllb-200-distilled-600M-ct2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto spec = pack_spec(c.id);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->archive_size, c.archive_size);
    std::vector<std::pair<std::string, std::uint64_t>> files;
    for (const auto& f : spec->pack_files) files.emplace_back(f.relative_path, f.size_bytes);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(spec->required_entries, c.entries);
    // The build's default digests are placeholders that no archive matches.
    EXPECT_EQ(spec->archive_sha256, std::string(64, '0'));
  }
}

TEST(PackCatalogue, LookupIsExactAndCaseSensitive) {
  TempFolder dir;
  for (std::string id : {"AI", "Voice", "models", "", "stt ", "x"}) {
    SCOPED_TRACE(id);
    auto spec = pack_spec(id);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error(), "Unknown pack: " + id);
    EXPECT_FALSE(pack_installed_in(dir.path(), id));
  }
}

TEST(PackCatalogue, InstalledFromMetadataAlone) {
  struct Case {
    std::string name;
    std::string pack;
    std::function<void(const fs::path&)> prepare;
    std::string verdict;  // "" when installed
  };
  const std::vector<Case> cases = {
      {"exact size", "stt", [](const fs::path& m) { sparse(m / "ggml-base.bin", 147951465); }, ""},
      {"one byte short", "stt", [](const fs::path& m) { sparse(m / "ggml-base.bin", 147951464); },
       "Required model file has the wrong size: ggml-base.bin (expected 147951465, got 147951464)"},
      {"one byte long", "stt", [](const fs::path& m) { sparse(m / "ggml-base.bin", 147951466); },
       "Required model file has the wrong size: ggml-base.bin (expected 147951465, got 147951466)"},
      {"absent", "stt", [](const fs::path&) {}, "Model pack is missing required file: ggml-base.bin"},
      {"a link to a file of the right size", "stt",
       [](const fs::path& m) {
         sparse(m / "elsewhere.bin", 147951465);
         fs::create_symlink(m / "elsewhere.bin", m / "ggml-base.bin");
       },
       ""},
      {"a dangling link", "stt", [](const fs::path& m) { fs::create_symlink(m / "gone", m / "ggml-base.bin"); },
       "Model pack is missing required file: ggml-base.bin"},
      {"voice, second file missing", "voice", [](const fs::path& m) { sparse(m / "kokoro-v1.0.onnx", 325532387); },
       "Model pack is missing required file: voices-v1.0.bin"},
      {"voice, first file wrong, second missing", "voice", [](const fs::path& m) { sparse(m / "kokoro-v1.0.onnx", 1); },
       "Required model file has the wrong size: kokoro-v1.0.onnx (expected 325532387, got 1)"},
      {"translation without model.bin", "translation",
       [](const fs::path& m) { sparse(m / "nllb-200-distilled-600M-ct2/config.json", 189); },
       "Model pack is missing required file: nllb-200-distilled-600M-ct2/model.bin"},
      {"translation complete, extra files ignored", "translation",
       [](const fs::path& m) {
         const fs::path d = m / "nllb-200-distilled-600M-ct2";
         sparse(d / "config.json", 189);
         sparse(d / "model.bin", 2464511400);
         sparse(d / "sentencepiece.bpe.model", 4852054);
         sparse(d / "shared_vocabulary.json", 5921177);
         sparse(d / "README.md", 12);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder models;
    c.prepare(models.path());
    auto spec = pack_spec(c.pack);
    ASSERT_TRUE(spec);
    auto verified = verify_pack_files(models.path(), *spec);
    EXPECT_EQ(verified ? std::string() : verified.error(), c.verdict);
    EXPECT_EQ(pack_installed_in(models.path(), c.pack), c.verdict.empty());
  }
}

TEST(PackCatalogue, DirectoryAtAFilePathHasTheWrongSize) {
  TempFolder models;
  fs::create_directories(models / "ggml-base.bin");
  auto verified = verify_pack_files(models.path(), pack_spec("stt").value());
  ASSERT_FALSE(verified);
  // A folder's length depends on the file system; the message carries whatever it reports.
  EXPECT_EQ(verified.error(), "Required model file has the wrong size: ggml-base.bin (expected 147951465, got " +
                                  std::to_string(stat_size(models / "ggml-base.bin")) + ")");
}

TEST(PackCatalogue, RightSizesWithWrongContentCountAsInstalled) {
  TempFolder models;
  put(models / "ggml-base.bin", std::string(147951465 % 1000, 'x'));
  fs::resize_file(models / "ggml-base.bin", 147951465);
  EXPECT_TRUE(pack_installed_in(models.path(), "stt"));
}

TEST(PackCatalogue, InstalledNeverReadsContent) {
  TempFolder models;
  sparse(models / "ggml-base.bin", 147951465);
  // Any open for reading would fail; the answer still comes from metadata.
  platform::ScopedFault no_reads([](platform::Op op, const fs::path&) {
    return op == platform::Op::open_read || op == platform::Op::read ? EIO : 0;
  });
  EXPECT_TRUE(pack_installed_in(models.path(), "stt"));
}

TEST(ChecksumsFile, StoredPrettyAndReadBackUnchanged) {
  struct Case {
    std::string name;
    std::string value;  // JSON text given to set_checksums
    std::string file;   // the exact bytes of checksums.json
  };
  const std::vector<Case> cases = {
      {"object, keys sorted", R"({"voice":"x","ai":"y"})", "{\n  \"ai\": \"y\",\n  \"voice\": \"x\"\n}"},
      {"string", R"("abc")", "\"abc\""},
      {"array", R"([1,"two",{"b":null,"a":[]}])",
       "[\n  1,\n  \"two\",\n  {\n    \"a\": [],\n    \"b\": null\n  }\n]"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder models;
    auto value = json::parse(c.value).value();
    auto stored = set_checksums_in(models.path(), value);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(json::write_compact(*stored), R"({"status":"ok"})");
    EXPECT_EQ(slurp(models / "checksums.json"), c.file);
    EXPECT_EQ(distribution_checksums_in(models.path()), value);
    // Only checksums.json: the temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(models.path()), fs::directory_iterator()), 1);
  }
}

TEST(ChecksumsFile, UnusableFileReadsAsEmpty) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}},
      {"not JSON", [](const fs::path& m) { put(m / "checksums.json", "not json"); }},
      {"empty", [](const fs::path& m) { put(m / "checksums.json", ""); }},
      {"not UTF-8", [](const fs::path& m) { put(m / "checksums.json", "\"\xff\""); }},
      {"a folder", [](const fs::path& m) { fs::create_directories(m / "checksums.json"); }},
      {"models folder absent", [](const fs::path& m) { fs::remove_all(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder models;
    c.prepare(models.path());
    EXPECT_EQ(json::write_compact(distribution_checksums_in(models.path())), R"({"checksums":{}})");
  }
}

TEST(ChecksumsFile, WriteFailuresKeepTheirOsTextAndTheOldFile) {
  {
    TempFolder dir;
    auto stored = set_checksums_in(dir / "no-such-models", json::Value("x"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "no-such-models"));  // not created here
  }
  struct Case {
    platform::Op op;
    int error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {platform::Op::write, ENOSPC, "No space left on device (os error 28)"},
      {platform::Op::fsync, EIO, "Input/output error (os error 5)"},
      {platform::Op::rename, EBUSY, "Device or resource busy (os error 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempFolder models;
    put(models / "checksums.json", "{\"old\": 1}");
    platform::ScopedFault fault(platform::fail_nth(c.op, 1, c.error));
    auto stored = set_checksums_in(models.path(), json::Value("new"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.text);
    EXPECT_EQ(slurp(models / "checksums.json"), "{\"old\": 1}");
    EXPECT_EQ(std::distance(fs::directory_iterator(models.path()), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace kivo::distribution
