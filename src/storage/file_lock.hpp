// The per-file lock of the record store.
//
// Each store operation holds the lock of its file while it runs, and a caller that reads a
// store, changes it and writes it back holds the same lock across the whole sequence, so two
// such sequences on one file never lose each other's change:
//
//   auto lock = lock_store_file(path);
//   auto value = read_json_secure(path);  ... change ...  write_json_secure(path, value);
//
// The lock is recursive, so the store's own locking nests inside the caller's. It is keyed by
// the path's lexical form: build every path of one file the same way (from data_dir()). It
// keeps threads of this process apart, not other processes.
//
// Lock order: the task lock (the task board's own) is outermost; the chat and activity locks
// are leaves, taken last and with nothing taken under them; no thread holds two other store
// locks at once. A change may write its activity entry or chat copy while it holds its store's
// lock (those two take nothing under them), but releases it before it goes on to another
// store: the inventory after its save, before the activity entry and the low-stock step (which
// takes the task lock); the locations before the items when a location is deleted; the wards
// before each patient of a deleted ward is rewritten under its own lock. Any thread may call.
#pragma once

#include <filesystem>
#include <memory>

namespace kivo::storage {

class StoreFileLock {
 public:
  struct Entry;
  explicit StoreFileLock(const std::filesystem::path& path);
  ~StoreFileLock();
  StoreFileLock(StoreFileLock&& other) noexcept;
  StoreFileLock& operator=(StoreFileLock&&) = delete;
  StoreFileLock(const StoreFileLock&) = delete;
  StoreFileLock& operator=(const StoreFileLock&) = delete;

 private:
  Entry* entry_;
};

// Blocks until this thread holds the lock of `path`; released when the result goes away,
// which must happen on the same thread.
[[nodiscard]] StoreFileLock lock_store_file(const std::filesystem::path& path);

}  // namespace kivo::storage
