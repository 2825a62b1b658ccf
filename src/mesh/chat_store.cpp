#include "mesh/chat_store.hpp"

#include <iterator>
#include <utility>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

// append_chat_message serves the notices; its lines go out under their target.
constexpr std::string_view kTarget = "app_lib::mesh::alerts";

void keep_newest(json::Array& messages) {
  if (messages.size() <= kChatCap) return;
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - kChatCap));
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
  keep_newest(messages);
  return storage::write_json_secure(chat_store_path(), json::Value(std::move(messages)));
}

void append_chat_message(json::Value message) {
  const auto path = chat_store_path();
  auto lock = storage::lock_store_file(path);
  json::Array messages;
  if (platform::file_status(path)) {
    auto stored = storage::read_json_secure(path);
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
