/*
 * Holds the process-wide pointer to the installed pack seam and builds catalogue entries from
 * model files on disk.
 */
#include "commands/distribution/test_seam.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace kivo::distribution::testing {
namespace {

std::atomic<const PackSeam*> g_seam{nullptr};

}  // namespace

ScopedPackSeam::ScopedPackSeam(PackSeam seam) : previous_(g_seam.load()), seam_(std::move(seam)) {
  g_seam.store(&seam_);
}

// Puts back the pointer found at construction, so nested seams must end in reverse order of their
// creation.
ScopedPackSeam::~ScopedPackSeam() { g_seam.store(previous_); }

const PackSeam* active_pack_seam() { return g_seam.load(); }

PackSpec installed_files_spec(const std::filesystem::path& models_dir, const std::vector<std::string>& relative_paths) {
  PackSpec spec;
  for (const std::string& path : relative_paths) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(models_dir / path, ec);
    spec.pack_files.push_back({path, ec ? 0 : static_cast<std::uint64_t>(size)});
    // "a/b.bin" gives "a"; without a slash, find returns npos and the whole name is the entry.
    const std::string top = path.substr(0, path.find('/'));
    if (std::find(spec.required_entries.begin(), spec.required_entries.end(), top) == spec.required_entries.end()) {
      spec.required_entries.push_back(top);
    }
  }
  return spec;
}

}  // namespace kivo::distribution::testing
