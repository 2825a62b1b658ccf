/*
 * Binds the generic record engine to RosterMember and turns its errors into plain text. Reads from
 * JSON text keep path and position in that text, while reads from a JSON value give the bare
 * message. Command arguments go through the engine's own argument reader.
 */
#include "records/roster_member.hpp"

#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

std::string default_roster_role() { return "responder"; }
std::string default_roster_status() { return "available"; }

Result<RosterMember> read_roster_member(std::string_view body) {
  return with_position(read_record_tracking_path<RosterMember>(body));
}

Result<RosterMember> read_roster_member_value(const json::Value& value) {
  return with_message(read_record_from_value<RosterMember>(value));
}
Result<RosterMember> read_roster_member_value(json::Value&& value) {
  // The named parameter is an lvalue, so without the move the value would be passed on as
  // borrowed.
  return with_message(read_record_from_value<RosterMember>(std::move(value)));
}

Result<std::vector<RosterMember>> roster_members_from_value(json::Value&& value) {
  return with_message(read_record_from_value<std::vector<RosterMember>>(std::move(value)));
}

Result<RosterMember> parse_roster_member_arg(std::string_view command, CallArgs args) {
  return parse_record_arg<RosterMember>(command, "member", args);
}

std::string roster_member_to_json(const RosterMember& member) { return record_to_json(member); }
json::Value roster_member_to_value(const RosterMember& member) { return record_to_value(member); }

}  // namespace kivo::records
