/*
 * Reads and clears the stock movements kept in an activity log shared with other kinds of entry.
 * Both operations follow one path: take the log's lock, answer at once if no log is there, parse
 * the file, insist on an array, then select the movements or drop them. Selecting works in memory
 * alone; clearing writes the remaining entries back under the same lock.
 */
#include "commands/logistics/inventory_activity.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "commands/record_order.hpp"
#include "platform/files.hpp"
#include "records/inventory_records.hpp"
#include "storage/activity_log.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::commands {
namespace {

constexpr std::uint64_t kDefaultActivityLimit = 50;

// Absent only when the file really is not there; any other metadata failure goes on to the
// reader, whose text then says what is wrong.
bool activity_log_missing(const std::filesystem::path& path) {
  auto status = platform::file_status(path);
  return !status && status.error().code == ENOENT;
}

}  // namespace

Result<json::Value> get_inventory_activity(std::optional<std::uint64_t> limit) {
  const auto path = storage::activity_log_path();
  auto lock = storage::lock_store_file(path);
  if (activity_log_missing(path)) return json::Value(json::Array{});
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  json::Array* entries = stored->as_array();
  if (entries == nullptr) return fail("Inventory activity store is not a JSON array; refusing to hide corruption");
  std::vector<json::Value> movements = records::select_stock_movements(std::move(*entries));
  const std::uint64_t wanted = limit.value_or(kDefaultActivityLimit);
  // Movements stand oldest first, so the surplus is cut from the front: with 5 movements and a
  // limit of 2, the first 3 go. A limit of 0 empties the list. The test also keeps the iterator
  // arithmetic inside the vector.
  if (wanted < movements.size()) {
    movements.erase(movements.begin(), movements.end() - static_cast<std::ptrdiff_t>(wanted));
  }
  return json::Value(json::Array(std::move(movements)));
}

Result<json::Value> clear_inventory_activity() {
  const auto path = storage::activity_log_path();
  auto lock = storage::lock_store_file(path);
  if (activity_log_missing(path)) {
    return json::Value(json::Object::from_members({{"removed", std::uint64_t{0}}, {"status", "ok"}}));
  }
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  const json::Array* entries = stored->as_array();
  if (entries == nullptr) return fail("Inventory activity store is not a JSON array; refusing to overwrite it");
  std::vector<json::Value> kept = filter_stock_activity(*entries);
  // Counted by difference, before `kept` is moved into the write: 10 entries of which 6 are kept
  // give 4.
  const std::uint64_t removed = entries->size() - kept.size();
  if (auto written = storage::write_json_secure(path, json::Value(json::Array(std::move(kept)))); !written) {
    return fail(std::move(written.error()));
  }
  return json::Value(json::Object::from_members({{"removed", removed}, {"status", "ok"}}));
}

}  // namespace kivo::commands
