// The one chat store of the installation: <data>/_chat.json, a JSON array of message values,
// oldest first, always sealed (the name makes it a private file). Elements are kept as JSON
// values and written back untouched by every change.
//
// Every read-change-write of the store holds the store's lock of the file
// (storage::lock_store_file(chat_store_path())) across the whole sequence, so two changes
// never lose each other. The lock is a leaf: nothing else is locked while it is held, and
// broadcasts go out only after it is released. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace kivo::mesh {

inline constexpr std::size_t kChatCap = 500;
// The store's size as written (each element's compact JSON): one read-change-write of it per
// message, so a store of hundreds of megabytes made every send take seconds and gigabytes.
inline constexpr std::size_t kChatStoreMaxBytes = 8u << 20;

// data_dir() / "_chat.json", built the same way every time so the lock keys on one text.
std::filesystem::path chat_store_path();

// The stored elements; an absent file gives none. Read errors pass through unchanged; valid
// JSON that is not an array is "Chat store is not a JSON array".
Result<json::Array> read_chat_store();

// Keeps only the newest kChatCap elements, and of those the newest that fit in
// kChatStoreMaxBytes, and writes the store; write errors unchanged. Once it is written, the
// attachment files of the elements it dropped are removed, unless a kept element still names
// them.
Status write_chat_store(json::Array messages);

// Removes the attachment files that `dropped` name (under "attachment_url", as the upload's
// "/api/mesh/chat/attachments/" URL) and that no element of `kept` names. Failures are logged.
void remove_dropped_attachments(const json::Array& dropped, const json::Array& kept);

// Appends one chat copy (the notices' cross-posts, the inventory's chat copies) under the
// store's lock. Never fails its caller: an unreadable store is left as it is and logged
// ("Refusing to overwrite unreadable chat store: <error>"), as is one that is not an array
// ("Refusing to overwrite malformed chat store: expected JSON array"); a failed write is
// logged at error level ("Failed to write chat cross-post: <error>") and dropped.
void append_chat_message(json::Value message);

}  // namespace kivo::mesh
