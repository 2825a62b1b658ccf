// Roster members' pictures: <data>/avatars/<member id>.webp, exactly the uploaded bytes,
// unencrypted and unchecked (the name ends ".webp" whatever the bytes are). A member's
// `avatar_url` is derived from the file's presence on every member an operation returns; the
// stored value is never read back.
//
// A member id reaches a file name only after is_valid_roster_member_id, so it can never leave
// the avatars folder. An upload replaces the file atomically (a reader sees the old picture or
// the new one, never part of one) and holds the roster's store lock from the membership check
// to the write, so it cannot land after a delete of the same member; the avatar file's own
// lock, taken inside the store's writer, is a leaf. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/roster_member.hpp"

namespace kivo::commands {

// 1 to 128 bytes, each an ASCII letter, digit, "-", "." or "_".
bool is_valid_roster_member_id(std::string_view id);

// data_dir() / "avatars" / (id + ".webp"); requires a valid id.
std::filesystem::path avatar_path(std::string_view valid_id);

// "/api/roster/" + id + "/avatar".
std::string avatar_url(std::string_view id);

// Sets `avatar_url` when the id is valid and its avatar file's metadata can be read, else
// empties it.
void refresh_avatar_url(records::RosterMember& member);

// Replaces the avatar of a stored member. Replies {"avatar_url": ...}. Refusals: "Invalid
// roster member ID", "Member <id> not found", "Roster store is unavailable: <reason>",
// "Failed to write avatar: <write error>".
Result<json::Value> upload_avatar(std::string_view member_id, const std::vector<std::uint8_t>& data);

// The avatar file's bytes, whether or not a member has the id. Refusals: "Invalid roster
// member ID", "No avatar found", "Failed to read avatar: <system text>".
Result<std::vector<std::uint8_t>> get_avatar(std::string_view member_id);

}  // namespace kivo::commands
