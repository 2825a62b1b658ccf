// One person on the site's roster: the `member` argument of add_roster_member and
// update_roster_member, the bodies of POST /api/roster and PUT /api/roster/{id}, each entry
// of `_roster.json`. Joining, ids, avatars and removal are the roster operations'; the
// reader takes any texts (an empty `name` too, as long as the key is there).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"

namespace kivo::records {

// "responder" and "available": the `role` and `status` of a member whose input names none.
std::string default_roster_role();
std::string default_roster_status();

struct RosterMember {
  std::string id;  // "R-" + local time %Y%m%d-%H%M%S for a new member
  std::string name;
  std::string role;
  std::vector<std::string> skills;
  std::string status;
  std::string assigned_task;
  std::string joined_at;  // RFC 3339, not parsed
  std::string notes;
  std::string avatar_url;  // "/api/roster/<id>/avatar" once an avatar is stored
  friend bool operator==(const RosterMember&, const RosterMember&) = default;
};

template <>
struct Record<RosterMember> {
  static constexpr std::string_view name = "RosterMember";
  static constexpr auto fields = std::tuple{
      defaulted("id", &RosterMember::id),
      required("name", &RosterMember::name),
      defaulted("role", &RosterMember::role, &default_roster_role),
      defaulted("skills", &RosterMember::skills),
      defaulted("status", &RosterMember::status, &default_roster_status),
      defaulted("assigned_task", &RosterMember::assigned_task),
      defaulted("joined_at", &RosterMember::joined_at),
      defaulted("notes", &RosterMember::notes),
      defaulted("avatar_url", &RosterMember::avatar_url),
  };
};

// A request body's JSON text, read straight into the member through the path-tracking
// layer: a repeated key is refused, errors carry the path and position.
Result<RosterMember> read_roster_member(std::string_view body);
// From a JSON value in object or array form, borrowed or handed over.
Result<RosterMember> read_roster_member_value(const json::Value& value);
Result<RosterMember> read_roster_member_value(json::Value&& value);
inline Result<RosterMember> roster_member_from_value(const json::Value& value) {
  return read_roster_member_value(value);
}
// The whole `_roster.json` array; the first entry that fails to read fails the list (what
// the store then shows is the store's choice).
Result<std::vector<RosterMember>> roster_members_from_value(json::Value&& value);
// The argument `member` of `command` (add_roster_member, update_roster_member).
Result<RosterMember> parse_roster_member_arg(std::string_view command, CallArgs args);

// Compact, the nine keys in declaration order (command replies).
std::string roster_member_to_json(const RosterMember& member);
// The object value, keys sorted (`_roster.json`, HTTP replies).
json::Value roster_member_to_value(const RosterMember& member);

}  // namespace kivo::records
