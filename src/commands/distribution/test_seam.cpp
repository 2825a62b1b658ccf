#include "commands/distribution/test_seam.hpp"

#include <atomic>

namespace kivo::distribution::testing {
namespace {

std::atomic<const PackSeam*> g_seam{nullptr};

}  // namespace

ScopedPackSeam::ScopedPackSeam(PackSeam seam) : previous_(g_seam.load()), seam_(std::move(seam)) {
  g_seam.store(&seam_);
}

ScopedPackSeam::~ScopedPackSeam() { g_seam.store(previous_); }

const PackSeam* active_pack_seam() { return g_seam.load(); }

}  // namespace kivo::distribution::testing
