/*
 * Turns the JSON bodies of the three notices into typed requests. Each reader only names its
 * record type and passes the record engine's result through with_message; the engine works from
 * the field tables in the header, so a new field is added to the struct and its table there, with
 * no change here.
 */
#include "records/alert_requests.hpp"

#include "records/record_engine.hpp"
#include "records/record_results.hpp"

namespace kivo::records {

Result<AlertRequest> read_alert_request(const json::Object& object) {
  return with_message(read_record_from_object<AlertRequest>(object));
}
Result<EmergencyRequest> read_emergency_request(const json::Object& object) {
  return with_message(read_record_from_object<EmergencyRequest>(object));
}
Result<AnnouncementRequest> read_announcement_request(const json::Object& object) {
  return with_message(read_record_from_object<AnnouncementRequest>(object));
}

Result<AlertRequest> read_alert_request_value(const json::Value& value) {
  return with_message(read_record_from_value<AlertRequest>(value));
}
Result<EmergencyRequest> read_emergency_request_value(const json::Value& value) {
  return with_message(read_record_from_value<EmergencyRequest>(value));
}
Result<AnnouncementRequest> read_announcement_request_value(const json::Value& value) {
  return with_message(read_record_from_value<AnnouncementRequest>(value));
}

}  // namespace kivo::records
