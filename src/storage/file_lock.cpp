#include "storage/file_lock.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace kivo::storage {

struct StoreFileLock::Entry {
  std::string key;
  std::recursive_mutex mutex;
  int users = 0;  // holders and waiters; the entry goes when the last one leaves
};

namespace {

// Entries live only while someone holds or waits for them, so the table stays as small as
// the number of files in use, however many attachments a run touches.
std::mutex g_table_mutex;
std::unordered_map<std::string, std::unique_ptr<StoreFileLock::Entry>> g_table;

}  // namespace

StoreFileLock::StoreFileLock(const std::filesystem::path& path) {
  std::string key = path.lexically_normal().string();
  {
    std::lock_guard guard(g_table_mutex);
    auto& slot = g_table[key];
    if (!slot) {
      slot = std::make_unique<Entry>();
      slot->key = key;
    }
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->mutex.lock();
}

StoreFileLock::StoreFileLock(StoreFileLock&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }

StoreFileLock::~StoreFileLock() {
  if (entry_ == nullptr) return;
  entry_->mutex.unlock();
  std::lock_guard guard(g_table_mutex);
  if (--entry_->users == 0) g_table.erase(entry_->key);
}

StoreFileLock lock_store_file(const std::filesystem::path& path) { return StoreFileLock(path); }

}  // namespace kivo::storage
