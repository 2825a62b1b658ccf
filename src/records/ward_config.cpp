/*
 * Ties WardConfig to the shared record functions. Request text takes the path-tracking reader and
 * with_position, parsed values take read_record_from_value and with_message, and a command
 * argument takes parse_record_arg.
 */
#include "records/ward_config.hpp"

#include "records/record_results.hpp"
#include "records/record_write.hpp"

namespace kivo::records {

Result<WardConfig> read_ward_config(std::string_view body) {
  return with_position(read_record_tracking_path<WardConfig>(body));
}

Result<WardConfig> read_ward_config_value(const json::Value& value) {
  return with_message(read_record_from_value<WardConfig>(value));
}
// Chosen for temporaries and moved values; a named value binds to the const overload above and
// stays intact.
Result<WardConfig> read_ward_config_value(json::Value&& value) {
  return with_message(read_record_from_value<WardConfig>(std::move(value)));
}

Result<std::vector<WardConfig>> ward_configs_from_value(json::Value&& value) {
  return with_message(read_record_from_value<std::vector<WardConfig>>(std::move(value)));
}

Result<WardConfig> parse_ward_config_arg(std::string_view command, CallArgs args) {
  return parse_record_arg<WardConfig>(command, "config", args);
}

void ward_config_to_json(const WardConfig& ward, std::string& out) { write_record_json(ward, out); }
std::string ward_config_to_json(const WardConfig& ward) { return record_to_json(ward); }
json::Value ward_config_to_value(const WardConfig& ward) { return record_to_value(ward); }

// The text converts implicitly into a successful Result; no path here returns an error.
Result<std::string> write_ward_config_reply(WardConfig ward) { return ward_config_to_json(ward); }

}  // namespace kivo::records
