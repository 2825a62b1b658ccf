// The bodies that start the site-wide notices of the mesh: an alert (call people to a bed),
// an emergency (at a bed, with a spoken and translated message) and an announcement (to
// everyone). The `req` argument of mesh_alert, mesh_emergency and mesh_announcement and the
// bodies of the matching routes. Only read; the mesh builds its own events from them.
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

namespace kivo::records {

struct AlertRequest {
  std::string ward;
  std::string bed;
  std::vector<std::string> categories;  // category codes of the help called for
  std::string categories_text;          // the same as one display text
  std::string sender_name;
  std::string notes;
  friend bool operator==(const AlertRequest&, const AlertRequest&) = default;
};

// An emergency needs the alert's fields but not a message.
struct EmergencyRequest {
  std::string ward;
  std::string bed;
  std::vector<std::string> categories;
  std::string categories_text;
  std::string sender_name;
  std::string notes;
  std::string sound;  // empty: the mesh's own default alarm
  std::string audio_base64;
  std::string message;
  json::Object translations;  // per language code, kept as given
  friend bool operator==(const EmergencyRequest&, const EmergencyRequest&) = default;
};

struct AnnouncementRequest {
  std::string message;
  std::string sender_name;
  std::string sound;
  std::string audio_base64;
  json::Object translations;
  friend bool operator==(const AnnouncementRequest&, const AnnouncementRequest&) = default;
};

template <>
struct Record<AlertRequest> {
  static constexpr std::string_view name = "AlertRequest";
  static constexpr auto fields = std::tuple{
      required("ward", &AlertRequest::ward),
      required("bed", &AlertRequest::bed),
      required("categories", &AlertRequest::categories),
      defaulted("categories_text", &AlertRequest::categories_text),
      required("sender_name", &AlertRequest::sender_name),
      defaulted("notes", &AlertRequest::notes),
  };
};

template <>
struct Record<EmergencyRequest> {
  static constexpr std::string_view name = "EmergencyRequest";
  static constexpr auto fields = std::tuple{
      required("ward", &EmergencyRequest::ward),
      required("bed", &EmergencyRequest::bed),
      required("categories", &EmergencyRequest::categories),
      defaulted("categories_text", &EmergencyRequest::categories_text),
      required("sender_name", &EmergencyRequest::sender_name),
      defaulted("notes", &EmergencyRequest::notes),
      defaulted("sound", &EmergencyRequest::sound),
      defaulted("audio_base64", &EmergencyRequest::audio_base64),
      defaulted("message", &EmergencyRequest::message),
      defaulted("translations", &EmergencyRequest::translations),
  };
};

template <>
struct Record<AnnouncementRequest> {
  static constexpr std::string_view name = "AnnouncementRequest";
  static constexpr auto fields = std::tuple{
      required("message", &AnnouncementRequest::message),
      required("sender_name", &AnnouncementRequest::sender_name),
      defaulted("sound", &AnnouncementRequest::sound),
      defaulted("audio_base64", &AnnouncementRequest::audio_base64),
      defaulted("translations", &AnnouncementRequest::translations),
  };
};

// The object form alone, from the members of an object that stays with the caller.
Result<AlertRequest> read_alert_request(const json::Object& object);
Result<EmergencyRequest> read_emergency_request(const json::Object& object);
Result<AnnouncementRequest> read_announcement_request(const json::Object& object);

// An object or an array (the `req` argument); the value stays with the caller.
Result<AlertRequest> read_alert_request_value(const json::Value& value);
Result<EmergencyRequest> read_emergency_request_value(const json::Value& value);
Result<AnnouncementRequest> read_announcement_request_value(const json::Value& value);
inline Result<AlertRequest> alert_request_from_value(const json::Value& value) {
  return read_alert_request_value(value);
}
inline Result<EmergencyRequest> emergency_request_from_value(const json::Value& value) {
  return read_emergency_request_value(value);
}
inline Result<AnnouncementRequest> announcement_request_from_value(const json::Value& value) {
  return read_announcement_request_value(value);
}

}  // namespace kivo::records
