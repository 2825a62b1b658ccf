// The roster of people on site: <data>/_roster.json, a plain JSON array of members in roster
// order. A joining person is matched to a stored member by name alone (White_Space trimmed at
// both ends, full Unicode lower case), so a phone that rejoins under the same display name
// takes that member over, whatever id or role it brings.
//
// A roster file that exists but cannot be read, is not an array, or holds any entry that is
// not a member reads as an empty roster (with an error logged), and is never replaced:
// every change refuses with "Roster store is unavailable: <reason>" and leaves it byte for
// byte, rather than let the first person who joins wipe everyone else.
//
// Every change holds the roster file's store lock from its read to its write, so members who
// join at the same moment all land. The activity log's lock, a leaf, is taken inside it. Any
// thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/roster_member.hpp"

namespace kivo::commands {

// data_dir() / "_roster.json".
std::filesystem::path roster_store_path();

// The stored members; the caller holds the roster's lock. A missing file is an empty roster;
// a file that cannot be used is an error holding the reason (without the "unavailable" frame).
Result<std::vector<records::RosterMember>> read_roster_store();
// "Roster store is unavailable: " + reason.
std::string roster_unavailable_text(std::string_view reason);

// The stored members as stored (empty when the file is missing or cannot be used). Never fails.
std::vector<records::RosterMember> load_roster();

// Writes the whole list (members as objects with sorted keys); the store's error text
// unchanged.
Status save_roster(const std::vector<records::RosterMember>& members);

// load_roster with every avatar URL refreshed. Never fails.
Result<std::vector<records::RosterMember>> list_roster();

// Reconnects the first stored member whose name matches, or joins the member as "pending".
// Returns the member with its avatar URL refreshed.
Result<records::RosterMember> add_roster_member(records::RosterMember member);

// Replaces the first member with the id, whole ("Member <id> not found" when none has it).
Result<records::RosterMember> update_roster_member(std::string_view member_id, records::RosterMember member);

// Removes every member with the id and its avatar file; succeeds for an id no member has.
// Replies {"deleted": id}.
Result<json::Value> delete_roster_member(std::string_view member_id);

}  // namespace kivo::commands
