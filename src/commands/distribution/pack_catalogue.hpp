// The four model packs the system knows, and whether each is installed. The catalogue is a
// constant table (the digests come from the build, pack_build_data.hpp); "installed" is
// decided here only, from file metadata alone (one lookup per catalogued file, no content
// read), so the status can be polled freely beside multi-gigabyte models. No locks; any
// thread. A promotion running meanwhile is seen in whatever state it has reached.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::distribution {

struct PackFile {
  std::string relative_path;  // under the models directory, "/" between folders
  std::uint64_t size_bytes = 0;
};

struct PackSpec {
  std::string archive_sha256;                 // 64 lowercase hexadecimal digits
  std::vector<PackFile> pack_files;           // every file the pack installs
  std::vector<std::string> required_entries;  // top-level entries promotion moves, in order
  std::uint64_t archive_size = 0;             // exact length of the archive in bytes
};

// The ids in the order the status lists them.
inline constexpr std::array<std::string_view, 4> kPackIds = {"ai", "stt", "translation", "voice"};

// Exact, case-sensitive lookup. Error: "Unknown pack: " + the id as passed.
Result<PackSpec> pack_spec(std::string_view id);

// The catalogued files of `spec` under `dir`, in catalogue order, links followed; the first
// failing file decides: "Model pack is missing required file: <path>" when its metadata
// cannot be read, "Required model file has the wrong size: <path> (expected N, got M)" when
// it is not a regular file or its length differs. Other files in `dir` are ignored.
Status verify_pack_files(const std::filesystem::path& dir, const PackSpec& spec);

// True when `id` is in the catalogue and verify_pack_files on the models directory (or on
// `models_dir`) succeeds; false for anything else.
bool pack_installed(std::string_view id);
bool pack_installed_in(const std::filesystem::path& models_dir, std::string_view id);

}  // namespace kivo::distribution
