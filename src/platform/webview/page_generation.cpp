/*
 * Numbers page loads with an atomic counter and admits a reply only if it carries the latest
 * number.
 */
#include "platform/webview/page_generation.hpp"

#include "platform/log.hpp"

namespace kivo::platform::webview {

// fetch_add returns the old value, so the first page gets 1.
std::int64_t PageGeneration::next_page() { return current_.fetch_add(1) + 1; }

std::int64_t PageGeneration::current() const { return current_.load(); }

bool PageGeneration::admits(std::int64_t generation, std::int64_t id) const {
  // Loaded once, so the decision and the logged number agree.
  const std::int64_t now = current_.load();
  if (generation == now && now != 0) return true;
  if (now == 0) {
    log::debug("app_lib::webview", "[webview] reply to call {} of page {} dropped: no page is attached", id, generation);
    return false;
  }
  log::debug("app_lib::webview", "[webview] reply to call {} of page {} dropped: the window shows page {} now", id,
             generation, now);
  return false;
}

}  // namespace kivo::platform::webview
