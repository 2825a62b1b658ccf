// Which page of the window a bridge reply belongs to. Call ids are the page's own and start
// again at 1 in every document, so a reply that comes back after a reload would otherwise
// answer the new page's call of the same id. Every document that connects to the bridge
// (once per load: the bootstrap runs once per document) gets the next generation; its calls
// carry it, and a reply goes to the window only while its page is still the one shown.
// Any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace kivo::platform::webview {

class PageGeneration {
 public:
  // A page connected: its generation, 1 for the first page of the window.
  std::int64_t next_page();
  // The generation of the page shown now; 0 before the first page connects.
  std::int64_t current() const;
  // Whether the reply to call `id` of the page of `generation` may be delivered now. A stale
  // one is logged at debug and must be dropped.
  bool admits(std::int64_t generation, std::int64_t id) const;

 private:
  std::atomic<std::int64_t> current_{0};
};

}  // namespace kivo::platform::webview
