// The site chat shared by the desktop window and every device: send, list, react, clear,
// read a two-person thread, and chat attachments. A sent message and a reaction are pushed
// to the devices (broadcast_mesh_event) after the store is written and its lock released;
// clearing is not pushed. Every error is the system's text; storage errors pass through
// unchanged. Any thread (chat_store.hpp says how changes are kept apart).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/chat_message.hpp"

namespace kivo::mesh {

// Fills an empty id ("MSG-" + local "%Y%m%d%H%M%S" + "-" + 8 hex digits of a fresh UUID) and
// an empty timestamp (local RFC 3339), checks the message can be stored and read back,
// appends it and broadcasts {"message","sender_name","target_name","timestamp","type":"chat"}.
Result<records::ChatMessage> send_chat(records::ChatMessage message);

// The newest `limit` (default 100) messages, oldest first.
Result<json::Value> get_chat(std::optional<std::uint64_t> limit);

// Toggles `member_name` in the message's reactions under `emoji` ("Message not found" when
// no message has that id); replies {"message_id","status":"ok"} and broadcasts
// {"emoji","member_name","message_id","type":"chat_reaction"}.
Result<json::Value> react_to_message(std::string_view message_id, std::string_view emoji, std::string_view member_name);

// Replaces the store with an empty array without reading it; {"status":"ok"}.
Result<json::Value> clear_chat();

// The stored thread of the two names (either order), [] when there is none; a pair of names
// that cannot name a thread file reads as no thread.
Result<json::Value> get_thread(std::string_view name, std::string_view my_name);

// Seals the bytes under <data>/attachments/chat/<local %Y%m%d%H%M%S>-<filename>; when that
// name is taken (two uploads in one second), "<time>-<k>-<filename>" for k = 1, 2, ... so
// an upload never replaces another. Replies {"filename": <the name stored>}.
Result<json::Value> upload_chat_attachment(std::string_view filename, const std::vector<std::uint8_t>& data);

// The plain bytes of a stored chat attachment; "File not found" when there is none.
Result<std::vector<std::uint8_t>> get_chat_attachment(std::string_view filename);

}  // namespace kivo::mesh
