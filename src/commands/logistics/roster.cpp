/*
 * Maintains the member roster, a JSON array that each change reads, edits and rewrites whole.
 * read_roster_store and save_roster take no lock themselves; the operations around them do, and
 * must keep it from the read to the write, or a change made in between would be lost. Adding
 * matches by name to tell a returning member from a new one, while update and delete go by id.
 * Joins, reconnections and removals also leave an entry in the activity log.
 */
#include "commands/logistics/roster.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "commands/logistics/store_file.hpp"
#include "commands/logistics/avatars.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/activity_log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/file_lock.hpp"
#include "storage/record_store.hpp"
#include "text/local_time.hpp"
#include "text/unicode_text.hpp"

namespace kivo::commands {
namespace {

using records::RosterMember;

constexpr std::string_view kTarget = "app_lib::roster";

// The form two names are compared in: a rejoining phone may send "Alice " or "ALICE".
std::string name_key(std::string_view name) { return text::to_lower_full(text::trim_white_space(name)); }

// An id made from the time names one member only to the second; a second member added in
// that second takes the next free "-2", "-3" ... so that an update or a removal never reaches
// both.
std::string unused_time_id(const std::vector<RosterMember>& members, const std::string& base) {
  const auto taken = [&](const std::string& id) {
    return std::any_of(members.begin(), members.end(), [&](const RosterMember& m) { return m.id == id; });
  };
  // If base and base-2 are taken, the answer is base-3. It is unused just in the list passed in,
  // so the caller must hold the lock until the new member is saved.
  std::string id = base;
  for (int n = 2; taken(id); ++n) id = fmt::format("{}-{}", base, n);
  return id;
}

}  // namespace

std::filesystem::path roster_store_path() { return storage::data_dir() / "_roster.json"; }

std::string roster_unavailable_text(std::string_view reason) {
  return fmt::format("Roster store is unavailable: {}", reason);
}

// A missing file gives an empty roster, not an error. An error is the bare reason, which callers
// wrap with roster_unavailable_text.
Result<std::vector<RosterMember>> read_roster_store() {
  auto members = read_store_list(roster_store_path(), "roster members", &records::roster_members_from_value);
  if (!members) return tl::unexpected(std::move(members.error()));
  return std::move(*members).value_or(std::vector<RosterMember>());
}

// An empty answer can mean an empty roster or an unusable store. The changes below call
// read_roster_store instead, because they must refuse in the second case.
std::vector<RosterMember> load_roster() {
  auto lock = storage::lock_store_file(roster_store_path());
  auto members = read_roster_store();
  if (members) return std::move(*members);
  log::error(kTarget, "{}", roster_unavailable_text(members.error()));
  return {};
}

Status save_roster(const std::vector<RosterMember>& members) {
  json::Array list;
  list.reserve(members.size());
  for (const RosterMember& member : members) list.push_back(records::roster_member_to_value(member));
  return storage::write_json_secure(roster_store_path(), json::Value(std::move(list)));
}

Result<std::vector<RosterMember>> list_roster() {
  // The lambda ends the lock with the read; the avatar URLs are then refreshed on the answered
  // copy and not saved.
  auto members = [] {
    auto lock = storage::lock_store_file(roster_store_path());
    return read_roster_store();
  }();
  if (!members) {
    std::string text = roster_unavailable_text(members.error());
    log::error(kTarget, "{}", text);
    return fail(std::move(text));
  }
  for (RosterMember& member : *members) refresh_avatar_url(member);
  return members;
}

Result<RosterMember> add_roster_member(RosterMember member) {
  auto lock = storage::lock_store_file(roster_store_path());
  auto stored = read_roster_store();
  if (!stored) return fail(roster_unavailable_text(stored.error()));
  std::vector<RosterMember>& members = *stored;

  const std::string key = name_key(member.name);
  for (RosterMember& known : members) {
    if (name_key(known.name) != key) continue;
    // The role is taken over even when blank, while blank skills, notes or id leave the known
    // values in place. A status of "online" is stored as "connected", any other as sent.
    known.role = std::move(member.role);
    if (!member.skills.empty()) known.skills = std::move(member.skills);
    known.status = member.status == "online" ? std::string("connected") : std::move(member.status);
    if (!member.notes.empty()) known.notes = std::move(member.notes);
    if (!member.id.empty() && member.id != known.id) known.id = std::move(member.id);
    // The entry goes first so that a reconnect the roster could not record still leaves a trace.
    storage::append_activity(known.name, "reconnected to roster", known.role);
    // Copied before the refresh, so the refreshed URL goes into the answer and not into the saved
    // list.
    RosterMember result = known;
    refresh_avatar_url(result);
    if (auto saved = save_roster(members); !saved) return fail(std::move(saved.error()));
    return result;
  }

  // One instant feeds both the id and joined_at, so they agree when both are made here. The status
  // sent for a new member is not used: it starts as "pending".
  const auto now = platform::now();
  if (member.id.empty()) member.id = unused_time_id(members, "R-" + text::local_compact_timestamp(now));
  if (member.joined_at.empty()) member.joined_at = text::local_rfc3339(now);
  member.status = "pending";
  storage::append_activity(member.name, "joined roster", member.role);
  refresh_avatar_url(member);
  members.push_back(member);
  if (auto saved = save_roster(members); !saved) return fail(std::move(saved.error()));
  return member;
}

Result<RosterMember> update_roster_member(std::string_view member_id, RosterMember member) {
  auto lock = storage::lock_store_file(roster_store_path());
  auto stored = read_roster_store();
  if (!stored) return fail(roster_unavailable_text(stored.error()));
  auto found = std::find_if(stored->begin(), stored->end(), [&](const RosterMember& m) { return m.id == member_id; });
  if (found == stored->end()) return fail(fmt::format("Member {} not found", member_id));
  // The record is replaced whole, so blank fields overwrite stored ones, joined_at included.
  // Setting the id first keeps an update from moving the entry to another id.
  member.id = std::string(member_id);
  refresh_avatar_url(member);
  *found = member;
  if (auto saved = save_roster(*stored); !saved) return fail(std::move(saved.error()));
  return member;
}

Result<json::Value> delete_roster_member(std::string_view member_id) {
  // Checked first because the id also goes into the avatar path below.
  if (!is_valid_roster_member_id(member_id)) return fail("Invalid roster member ID");
  {
    auto lock = storage::lock_store_file(roster_store_path());
    auto stored = read_roster_store();
    if (!stored) return fail(roster_unavailable_text(stored.error()));
    // Unlike in update_roster_member, an id that no member has is not refused: the list is saved
    // as it was, a picture under that id is still removed, and the reply is the same.
    std::erase_if(*stored, [&](const RosterMember& m) { return m.id == member_id; });
    if (auto saved = save_roster(*stored); !saved) return fail(std::move(saved.error()));
    // Under the roster's lock, so an upload for the removed member cannot land after this.
    const auto picture = avatar_path(member_id);
    if (platform::path_exists(picture)) {
      // The saved list no longer holds the member by now, so a failure here is logged and the
      // deletion still succeeds.
      if (auto removed = storage::remove_path_if_exists(picture); !removed) {
        log::warn(kTarget, "Left the avatar of removed member {}: {}", member_id, removed.error());
      }
    }
  }
  storage::append_activity("system", "removed from roster", member_id);
  return json::Value(json::Object::from_members({{"deleted", std::string(member_id)}}));
}

}  // namespace kivo::commands
