/*
 * Keeps the shared chat, its reactions and its attachments on disk and tells the devices about new
 * messages and reactions. The chat is one JSON array, so a change takes the store's lock, reads
 * the array, edits it in memory and writes it back whole; a broadcast follows only once that write
 * has succeeded. Reads take no lock here. Attachments are separate files under a lock on their
 * folder, and the name an upload returns is the one to ask for later.
 */
#include "mesh/chat.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "commands/patient_validation.hpp"
#include "mesh/broadcast.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/mesh_time.hpp"
#include "platform/clock.hpp"
#include "text/local_time.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "json/json_write.hpp"
#include "storage/attachment_quota.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"

namespace kivo::mesh {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidName = "Invalid attachment filename";

using storage::chat_attachments_dir;

// Stored whole and sent to every device: a message is a message, not a file.
constexpr std::size_t kMaxChatTextBytes = 16384;
// Counts the compact JSON of the whole message, reactions and escapes included. Text within its
// own limit can still exceed this one: 16384 control bytes written as six-character escapes come
// to 98304.
constexpr std::size_t kMaxChatMessageBytes = 65536;

Status check_message_size(const json::Value& stored) {
  if (json::write_compact(stored).size() > kMaxChatMessageBytes) {
    return fail(fmt::format("Chat message must be at most {} bytes in all", kMaxChatMessageBytes));
  }
  return {};
}

// Eight characters of a random UUID keep apart messages that share a time stamp; if no UUID can be
// made, the call fails.
Result<std::string> new_message_id(SystemTime now) {
  auto uuid = platform::random_uuid_v4();
  if (!uuid) return fail(fmt::format("Failed to create a message id: {}", uuid.error().text()));
  return fmt::format("MSG-{}-{}", local_digits_timestamp(now), uuid->substr(0, 8));
}

json::Value chat_event(const records::ChatMessage& message) {
  return json::Value(json::Object::from_members({{"message", message.message},
                                                 {"sender_name", message.sender_name},
                                                 {"target_name", message.target_name},
                                                 {"timestamp", message.timestamp},
                                                 {"type", "chat"}}));
}

// Elements that are not objects, or have no string id, are passed over, and the first match wins.
// A non-null result is therefore an object, which react_to_message relies on. It points into the
// array, so it is valid only until the array is changed or moved.
json::Value* find_message(json::Array& messages, std::string_view id) {
  for (json::Value& item : messages) {
    const json::Object* object = item.as_object();
    if (!object) continue;
    const json::Value* stored = object->find("id");
    const std::string* text = stored ? stored->as_string() : nullptr;
    if (text && *text == id) return &item;
  }
  return nullptr;
}

// Adds the member under the emoji, or takes every copy of the name out (and the emoji with
// it once nobody is left). Values of other kinds are left as they are.
void toggle_reaction(json::Object& message, std::string_view emoji, std::string_view member_name) {
  if (!message.contains("reactions")) message.set("reactions", json::Object{});
  json::Object* reactions = message.find("reactions")->as_object();
  if (!reactions) return;
  if (!reactions->contains(emoji)) reactions->set(std::string(emoji), json::Array{});
  json::Array* names = reactions->find(emoji)->as_array();
  if (!names) return;
  const json::Value member(member_name);
  // With ["A","B","A"], toggling "A" leaves ["B"]; toggling it again gives ["B","A"].
  if (std::find(names->begin(), names->end(), member) != names->end()) {
    names->erase(std::remove(names->begin(), names->end(), member), names->end());
    // Destroys the list that `names` points to, so nothing may use the pointer afterwards.
    if (names->empty()) reactions->erase(emoji);
  } else {
    names->push_back(member);
  }
}

}  // namespace

Result<records::ChatMessage> send_chat(records::ChatMessage message) {
  const SystemTime now = platform::now();
  if (message.id.empty()) {
    auto id = new_message_id(now);
    if (!id) return fail(std::move(id.error()));
    message.id = std::move(*id);
  }
  if (message.timestamp.empty()) message.timestamp = text::local_rfc3339(now);
  // Checked after the id and time are filled in, so the message is judged as it will be stored,
  // and before the lock, so a refused one never touches the store.
  if (auto storable = records::check_chat_message_storable(message); !storable) return fail(std::move(storable.error()));
  if (message.message.size() > kMaxChatTextBytes) {
    return fail(fmt::format("Chat message text must be at most {} bytes", kMaxChatTextBytes));
  }
  json::Value stored = records::chat_message_to_value(message);
  if (auto fits = check_message_size(stored); !fits) return fail(std::move(fits.error()));
  {
    // Held from the read to the write: otherwise two senders could start from the same array and
    // the later write would drop the earlier message. The block ends before the broadcast, which
    // then runs without the lock.
    auto lock = storage::lock_store_file(chat_store_path());
    auto messages = read_chat_store();
    if (!messages) return fail(std::move(messages.error()));
    messages->push_back(std::move(stored));
    if (auto written = write_chat_store(std::move(*messages)); !written) return fail(std::move(written.error()));
  }
  broadcast_mesh_event(chat_event(message));
  return message;
}

Result<json::Value> get_chat(std::optional<std::uint64_t> limit) {
  auto messages = read_chat_store();
  if (!messages) return fail(std::move(messages.error()));
  const std::uint64_t n = limit.value_or(100);
  // New messages are appended, so the oldest are at the front: with 250 stored and no limit given,
  // the first 150 go and the last 100 stay. The test also keeps the subtraction from wrapping; a
  // limit of 0 gives an empty array.
  if (messages->size() > n) {
    messages->erase(messages->begin(), messages->begin() + static_cast<std::ptrdiff_t>(messages->size() - n));
  }
  return json::Value(std::move(*messages));
}

Result<json::Value> react_to_message(std::string_view message_id, std::string_view emoji, std::string_view member_name) {
  {
    auto lock = storage::lock_store_file(chat_store_path());
    auto messages = read_chat_store();
    if (!messages) return fail(std::move(messages.error()));
    json::Value* message = find_message(*messages, message_id);
    if (!message) return fail("Message not found");
    toggle_reaction(*message->as_object(), emoji, member_name);
    // Reactions make a message grow, so the limit is applied again. Only the copy in memory has
    // changed so far, so failing here leaves the file as it was.
    if (auto fits = check_message_size(*message); !fits) return fail(std::move(fits.error()));
    if (auto written = write_chat_store(std::move(*messages)); !written) return fail(std::move(written.error()));
  }
  broadcast_mesh_event(json::Value(json::Object::from_members({{"emoji", emoji},
                                                               {"member_name", member_name},
                                                               {"message_id", message_id},
                                                               {"type", "chat_reaction"}})));
  return json::Value(json::Object::from_members({{"message_id", message_id}, {"status", "ok"}}));
}

Result<json::Value> clear_chat() {
  auto lock = storage::lock_store_file(chat_store_path());
  // An unreadable store is cleared all the same; its attachments then stay.
  auto cleared = read_chat_store();
  // The attachments go only after the empty store is written; the other way round, a failed write
  // would leave messages whose files are gone.
  if (auto written = write_chat_store({}); !written) return fail(std::move(written.error()));
  if (cleared) remove_dropped_attachments(*cleared, {});
  return json::Value(json::Object::from_members({{"status", "ok"}}));
}

Result<json::Value> get_thread(std::string_view name, std::string_view my_name) {
  auto path = storage::thread_file_path(name, my_name);
  // A thread with no path or no file yet counts as empty, while a file that cannot be read or
  // holds no array is an error.
  if (!path || !platform::file_status(*path)) return json::Value(json::Array{});
  auto stored = storage::read_json_secure(*path);
  if (!stored) return fail(std::move(stored.error()));
  if (!stored->is_array()) return fail("Direct-message store is not a JSON array");
  return std::move(*stored);
}

Result<json::Value> upload_chat_attachment(std::string_view filename, const std::vector<std::uint8_t>& data) {
  if (!commands::is_safe_attachment_name(filename)) return fail(std::string(kInvalidName));
  const fs::path folder = chat_attachments_dir();
  (void)platform::make_directories(folder);  // a failure shows in the write below
  const std::string stamp = local_digits_timestamp(platform::now());
  // Held from the name check to the write, so two uploads in one second take two names, and
  // two uploads at once cannot both take the last of the quota.
  auto lock = storage::lock_store_file(folder);
  if (auto room = storage::check_attachment_room(data.size()); !room) return fail(std::move(room.error()));
  std::string stored = fmt::format("{}-{}", stamp, filename);
  // For a.png the names tried are the stamp followed by -a.png, then -1-a.png, then -2-a.png,
  // until one is free.
  for (unsigned k = 1; platform::path_exists(folder / stored); ++k) stored = fmt::format("{}-{}-{}", stamp, k, filename);
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto written = storage::write_encrypted_file(folder / stored, bytes); !written) {
    return fail(fmt::format("Failed to write encrypted attachment: {}", written.error()));
  }
  return json::Value(json::Object::from_members({{"filename", std::move(stored)}}));
}

Result<std::vector<std::uint8_t>> get_chat_attachment(std::string_view filename) {
  // Must come before the join below, where the name becomes part of a path.
  if (!commands::is_safe_attachment_name(filename)) return fail(std::string(kInvalidName));
  const fs::path file = chat_attachments_dir() / std::string(filename);
  if (!platform::file_status(file)) return fail("File not found");
  auto plain = storage::read_bytes_secure(file);
  if (!plain) return fail(std::move(plain.error()));
  return std::vector<std::uint8_t>(plain->begin(), plain->end());
}

}  // namespace kivo::mesh
