/*
 * Keeps the chat file within its count and size limits and deletes the attachment files that
 * trimmed messages leave behind. Changes end in write_chat_store, which trims, writes and then
 * cleans up, so append_chat_message gets all three by adding one element and handing the array
 * over. The file is the shared state: read_chat_store and write_chat_store take no lock
 * themselves, so a caller that changes the store must hold storage::lock_store_file from before
 * its read until its write returns, as append_chat_message does.
 */
#include "mesh/chat_store.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "commands/patient_validation.hpp"
#include "json/json_write.hpp"

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "records/query_string.hpp"
#include "storage/attachment_quota.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

// append_chat_message serves the notices; its lines go out under their target.
constexpr std::string_view kTarget = "app_lib::mesh::alerts";

constexpr std::string_view kAttachmentPath = "/api/mesh/chat/attachments/";

// The elements taken off the front.
json::Array keep_newest(json::Array& messages) {
  std::size_t keep = std::min(messages.size(), kChatCap);
  std::size_t bytes = 0;
  std::size_t fitting = 0;
  // Walks back from the newest and stops at the first message that no longer fits, so what is kept
  // is an unbroken run at the end. With 502 small messages keep starts at 500, the loop ends at
  // index 2, and the two oldest are dropped.
  for (std::size_t i = messages.size(); i > messages.size() - keep; --i) {
    bytes += json::write_compact(messages[i - 1]).size() + 1;  // and its comma
    if (bytes > kChatStoreMaxBytes) break;
    ++fitting;
  }
  keep = fitting;
  const auto cut = messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - keep);
  // Moved out before the erase, because their attachment URLs are still needed after the write.
  json::Array dropped(std::make_move_iterator(messages.begin()), std::make_move_iterator(cut));
  messages.erase(messages.begin(), cut);
  return dropped;
}

// The stored file name an element's attachment URL names; none for other URLs.
std::optional<std::string> attachment_file(const json::Value& message) {
  const json::Object* object = message.as_object();
  const json::Value* url = object ? object->find("attachment_url") : nullptr;
  const std::string* text = url ? url->as_string() : nullptr;
  if (text == nullptr || !text->starts_with(kAttachmentPath)) return std::nullopt;
  std::string name = records::percent_decode(std::string_view(*text).substr(kAttachmentPath.size()));
  // The check is on the decoded name, since that is the text later joined to the attachments
  // directory.
  if (!commands::is_safe_attachment_name(name)) return std::nullopt;
  return name;
}

}  // namespace

std::filesystem::path chat_store_path() { return storage::data_dir() / "_chat.json"; }

Result<json::Array> read_chat_store() {
  const auto path = chat_store_path();
  if (!platform::file_status(path)) return json::Array{};
  auto stored = storage::read_json_secure(path);
  if (!stored) return fail(std::move(stored.error()));
  json::Array* items = stored->as_array();
  if (!items) return fail("Chat store is not a JSON array");
  return std::move(*items);
}

Status write_chat_store(json::Array messages) {
  const json::Array dropped = keep_newest(messages);
  const json::Value stored(std::move(messages));
  if (auto written = storage::write_json_secure(chat_store_path(), stored); !written) return written;
  // A failed write has already returned above, so files that the stored messages may still name
  // are left in place.
  if (!dropped.empty()) remove_dropped_attachments(dropped, *stored.as_array());
  return {};
}

void remove_dropped_attachments(const json::Array& dropped, const json::Array& kept) {
  std::set<std::string> named;
  for (const json::Value& message : kept) {
    if (auto file = attachment_file(message)) named.insert(std::move(*file));
  }
  for (const json::Value& message : dropped) {
    auto file = attachment_file(message);
    if (!file || named.contains(*file)) continue;
    const auto path = storage::chat_attachments_dir() / *file;
    if (!platform::path_exists(path)) continue;
    if (auto removed = platform::remove_path(path); !removed) {
      log::warn(kTarget, "Could not remove the attachment of a dropped chat message: {}", removed.error().text());
    }
    // A file dealt with once counts as named, so a second dropped message with the same URL causes
    // no second removal or warning.
    named.insert(std::move(*file));
  }
}

void append_chat_message(json::Value message) {
  const auto path = chat_store_path();
  auto lock = storage::lock_store_file(path);
  json::Array messages;
  if (platform::file_status(path)) {
    auto stored = storage::read_json_secure(path);
    // Returning here leaves the file as it stands; going on with the empty array would replace the
    // whole history with this one message.
    if (!stored) {
      log::error(kTarget, "Refusing to overwrite unreadable chat store: {}", stored.error());
      return;
    }
    json::Array* items = stored->as_array();
    if (!items) {
      log::error(kTarget, "Refusing to overwrite malformed chat store: expected JSON array");
      return;
    }
    messages = std::move(*items);
  }
  messages.push_back(std::move(message));
  if (auto written = write_chat_store(std::move(messages)); !written) {
    log::error(kTarget, "Failed to write chat cross-post: {}", written.error());
  }
}

}  // namespace kivo::mesh
