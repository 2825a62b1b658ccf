/*
 * Looks up a pack's digest, file list, promotion entries and archive length, and decides from file
 * metadata whether its files are in place. pack_installed goes through pack_installed_in to
 * pack_spec and verify_pack_files; the download calls the same last two, so its check of the
 * staging folder and the installed status follow one rule.
 */
#include "commands/distribution/pack_catalogue.hpp"

#include <fmt/format.h>

#include "commands/distribution/pack_build_data.hpp"
#include "commands/distribution/test_seam.hpp"
#include "platform/files.hpp"
#include "storage/data_dirs.hpp"

namespace kivo::distribution {
namespace {

PackSpec make_spec(std::string_view digest, std::vector<PackFile> files, std::vector<std::string> entries,
                   std::uint64_t archive_size) {
  return PackSpec{std::string(digest), std::move(files), std::move(entries), archive_size};
}

// The values of one pack describe one archive and have to change together: the download fetches up
// to archive_size, compares the digest, and then needs each file at its exact size.
Result<PackSpec> builtin_spec(std::string_view id) {
  if (id == "ai") {
    return make_spec(build_data::kSha256Ai,
                     {{"medgemma-1.5-4b-it.Q4_K_M.gguf", 2489894624}, {"medgemma-1.5-4b-it.mmproj-f16.gguf", 851251808}},
                     {"medgemma-1.5-4b-it.Q4_K_M.gguf", "medgemma-1.5-4b-it.mmproj-f16.gguf"}, 3101118074);
  }
  if (id == "stt") return make_spec(build_data::kSha256Stt, {{"ggml-base.bin", 147951465}}, {"ggml-base.bin"}, 133282587);
  if (id == "voice") {
    return make_spec(build_data::kSha256Voice, {{"kokoro-v1.0.onnx", 325532387}, {"voices-v1.0.bin", 28214398}},
                     {"kokoro-v1.0.onnx", "voices-v1.0.bin"}, 327474853);
  }
  // The four files share one top-level folder, so promotion renames that folder once, and whatever
  // else the old folder held is replaced with it.
  if (id == "translation") {
    return make_spec(build_data::kSha256Translation,
                     {{"nllb-200-distilled-600M-ct2/config.json", 189},
                      {"nllb-200-distilled-600M-ct2/model.bin", 2464511400},
                      {"nllb-200-distilled-600M-ct2/sentencepiece.bpe.model", 4852054},
                      {"nllb-200-distilled-600M-ct2/shared_vocabulary.json", 5921177}},
                     {"nllb-200-distilled-600M-ct2"}, 1433411466);
  }
  return fail("Unknown pack: " + std::string(id));
}

}  // namespace

Result<PackSpec> pack_spec(std::string_view id) {
#if KIVO_DISTRIBUTION_TEST_SEAM
  // A non-empty seam catalogue replaces the built-in one, with no fallback for ids it lacks.
  if (const auto* seam = testing::active_pack_seam(); seam != nullptr && !seam->catalogue.empty()) {
    auto found = seam->catalogue.find(id);
    if (found == seam->catalogue.end()) return fail("Unknown pack: " + std::string(id));
    return found->second;
  }
#endif
  return builtin_spec(id);
}

Status verify_pack_files(const std::filesystem::path& dir, const PackSpec& spec) {
  for (const PackFile& file : spec.pack_files) {
    auto status = platform::file_status(dir / file.relative_path);
    if (!status) return fail("Model pack is missing required file: " + file.relative_path);
    // A folder at the path lands here too, so the message can give a size although the type is
    // what failed.
    if (!status->is_regular || status->size != file.size_bytes) {
      return fail(fmt::format("Required model file has the wrong size: {} (expected {}, got {})", file.relative_path,
                              file.size_bytes, status->size));
    }
  }
  return {};
}

bool pack_installed_in(const std::filesystem::path& models_dir, std::string_view id) {
  auto spec = pack_spec(id);
  // The left side guards the dereference, so an unknown id ends as false.
  return spec && verify_pack_files(models_dir, *spec).has_value();
}

bool pack_installed(std::string_view id) { return pack_installed_in(storage::models_dir(), id); }

}  // namespace kivo::distribution
