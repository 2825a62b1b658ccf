// The layout of one ward: id, display name, columns of its room grid and the room labels
// in grid order. The `config` argument of save_ward_config, the body of POST
// /api/ward/config, each entry of `_wards.json` and the content of the older single-ward
// `_ward_config.json`. All four fields are required on every source; the reader checks no
// content (columns may be 0 or negative and need not match the rooms). Listing, saving,
// the default ward "ward-1" and the migration are the ward operations'.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/result.hpp"
#include "json/json_value.hpp"
#include "records/record_decl.hpp"
#include "records/record_engine.hpp"

namespace kivo::records {

struct WardConfig {
  std::string id;
  std::string name;
  std::int32_t columns = 0;
  std::vector<std::string> rooms;
  friend bool operator==(const WardConfig&, const WardConfig&) = default;
};

template <>
struct Record<WardConfig> {
  static constexpr std::string_view name = "WardConfig";
  static constexpr auto fields = std::tuple{
      required("id", &WardConfig::id),
      required("name", &WardConfig::name),
      required("columns", &WardConfig::columns),
      required("rooms", &WardConfig::rooms),
  };
};

// A request body's JSON text through the path-tracking layer ("rooms[2]: ...").
Result<WardConfig> read_ward_config(std::string_view body);
// From a JSON value in object or array form, borrowed or handed over.
Result<WardConfig> read_ward_config_value(const json::Value& value);
Result<WardConfig> read_ward_config_value(json::Value&& value);
inline Result<WardConfig> ward_config_from_value(const json::Value& value) { return read_ward_config_value(value); }
// The `_wards.json` array; the first ward that fails to read fails the whole list.
Result<std::vector<WardConfig>> ward_configs_from_value(json::Value&& value);
// The argument `config` of `command` (save_ward_config).
Result<WardConfig> parse_ward_config_arg(std::string_view command, CallArgs args);

// Compact, `id`, `name`, `columns`, `rooms` in this order.
void ward_config_to_json(const WardConfig& ward, std::string& out);  // appends
std::string ward_config_to_json(const WardConfig& ward);
// The object value, keys sorted (`_wards.json`, HTTP replies).
json::Value ward_config_to_value(const WardConfig& ward);
// The reply text of get_ward_config and save_ward_config; writing to memory does not fail.
Result<std::string> write_ward_config_reply(WardConfig ward);

}  // namespace kivo::records
