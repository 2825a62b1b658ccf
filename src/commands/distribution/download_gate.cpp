/*
 * Claims and clears the process-wide download flag; held_ records which gate must clear it and
 * passes along on a move, so the destructor of a moved-from gate leaves the flag set.
 */
#include "commands/distribution/download_gate.hpp"

#include <utility>

namespace kivo::distribution {

std::atomic<bool> DOWNLOAD_IN_PROGRESS{false};

std::optional<DownloadGate> DownloadGate::try_acquire() {
  if (DOWNLOAD_IN_PROGRESS.exchange(true)) return std::nullopt;
  return DownloadGate();
}

DownloadGate::DownloadGate(DownloadGate&& other) noexcept : held_(std::exchange(other.held_, false)) {}

DownloadGate::~DownloadGate() { release(); }

void DownloadGate::release() {
  if (std::exchange(held_, false)) DOWNLOAD_IN_PROGRESS.store(false);
}

}  // namespace kivo::distribution
