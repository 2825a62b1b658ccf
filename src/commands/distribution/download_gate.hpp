// DOWNLOAD_IN_PROGRESS: one single download or one batch at a time in this process. Taken
// by an atomic swap (finding it set means another download runs), given back by the
// DownloadGate that took it: explicitly at the moment the download is over, and in any case
// when the gate object ends, so no path out of a download (an error, an exception, a task the
// pool never ran) leaves it set. Any thread.
#pragma once

#include <atomic>
#include <optional>

namespace kivo::distribution {

extern std::atomic<bool> DOWNLOAD_IN_PROGRESS;

class DownloadGate {
 public:
  // The gate when it was free, none when another download holds it.
  static std::optional<DownloadGate> try_acquire();

  DownloadGate(DownloadGate&& other) noexcept;
  DownloadGate& operator=(DownloadGate&&) = delete;
  DownloadGate(const DownloadGate&) = delete;
  DownloadGate& operator=(const DownloadGate&) = delete;
  ~DownloadGate();

  // Clears the flag now; later calls and the destructor do nothing.
  void release();

 private:
  DownloadGate() = default;
  bool held_ = true;
};

}  // namespace kivo::distribution
