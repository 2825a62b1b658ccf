/*
 * Turns a notice request into a JSON event for the devices and a one-line system message for the
 * chat. Each notice follows the same order: build the event, append the chat copy, broadcast, then
 * return the event to the caller. Audio, sound and translations travel in the event alone; the
 * chat copy carries just text, sender and time. No state is kept here between calls.
 */
#include "mesh/alerts.hpp"

#include <string>

#include <fmt/format.h>

#include "mesh/broadcast.hpp"
#include "mesh/chat_store.hpp"
#include "mesh/mesh_time.hpp"
#include "platform/clock.hpp"
#include "text/local_time.hpp"
#include "platform/log.hpp"

namespace kivo::mesh {
namespace {

constexpr std::string_view kTarget = "app_lib::mesh::alerts";

// An empty list gives an empty array, so "categories" is present in the event either way.
json::Value text_list(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

// The id and the timestamp both come from `at`, so they name the same moment, and the prefix tells
// the kinds of notice apart. The role is fixed to "system", while sender_name is still the one
// from the request.
json::Value cross_post(std::string_view prefix, SystemTime at, std::string message, std::string_view sender_name) {
  return json::Value(json::Object::from_members({{"id", fmt::format("{}{}", prefix, local_nanos_timestamp(at))},
                                                 {"message", std::move(message)},
                                                 {"sender_name", sender_name},
                                                 {"sender_role", "system"},
                                                 {"target_name", ""},
                                                 {"timestamp", text::local_rfc3339(at)}}));
}

// Only an empty string takes the fallback; any other name is passed on as given.
std::string or_default(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

json::Value mesh_alert(const records::AlertRequest& request) {
  const SystemTime now = platform::now();
  json::Value event(json::Object::from_members({{"bed", request.bed},
                                                {"categories", text_list(request.categories)},
                                                {"categories_text", request.categories_text},
                                                {"notes", request.notes},
                                                {"sender_name", request.sender_name},
                                                {"time_str", local_clock_time(now)},
                                                {"timestamp", unix_seconds(now)},
                                                {"type", "alert"},
                                                {"ward", request.ward}}));
  // Takes its own reading of the clock, so the chat copy can be stamped slightly later than the
  // event. With categories_text "Fall", ward "B" and bed "4" the text ends in "Fall — B bed 4".
  append_chat_message(cross_post(
      "ALRT-", platform::now(),
      fmt::format("⚠️ ALERT: {} — {} bed {}", request.categories_text, request.ward, request.bed), request.sender_name));
  // Passed as a copy, because the same event is returned below and must keep its members.
  broadcast_mesh_event(event);
  return event;
}

json::Value mesh_emergency(const records::EmergencyRequest& request) {
  const SystemTime now = platform::now();
  // Settled once, since the event's notes, the chat copy and the log line all use it. With no
  // notes, ward "B", bed "4" and categories_text "Fall" it is "EMERGENCY in B bed 4: Fall", and
  // the chat copy then adds the ward and bed after it. request.message plays no part here and goes
  // out as its own member.
  const std::string text = request.notes.empty() ? fmt::format("EMERGENCY in {} bed {}: {}", request.ward, request.bed,
                                                               request.categories_text)
                                                 : request.notes;
  json::Value event(json::Object::from_members({{"audio_base64", request.audio_base64},
                                                {"bed", request.bed},
                                                {"categories", text_list(request.categories)},
                                                {"categories_text", request.categories_text},
                                                {"message", request.message},
                                                {"notes", text},
                                                {"sender_name", request.sender_name},
                                                {"sound", or_default(request.sound, "emergency")},
                                                {"time_str", local_clock_time(now)},
                                                {"timestamp", unix_seconds(now)},
                                                {"translations", request.translations},
                                                {"type", "emergency"},
                                                {"ward", request.ward}}));
  // Uses the same `now` as the event, so both carry one moment.
  append_chat_message(cross_post("EMRG-", now,
                                 fmt::format("🚨 EMERGENCY: {} — {} bed {}", text, request.ward, request.bed),
                                 request.sender_name));
  broadcast_mesh_event(event);
  log::warn(kTarget, "🚨 EMERGENCY broadcast: {} bed {} — {}", request.ward, request.bed, text);
  return event;
}

json::Value mesh_announcement(const records::AnnouncementRequest& request) {
  const SystemTime now = platform::now();
  json::Value event(json::Object::from_members({{"audio_base64", request.audio_base64},
                                                {"message", request.message},
                                                {"sender_name", request.sender_name},
                                                {"sound", or_default(request.sound, "announcement")},
                                                {"time_str", local_clock_time(now)},
                                                {"timestamp", unix_seconds(now)},
                                                {"translations", request.translations},
                                                {"type", "announcement"}}));
  // An announcement has no ward or bed, so the message alone makes up the chat text.
  append_chat_message(cross_post("ANN-", now, fmt::format("📢 ANNOUNCEMENT: {}", request.message), request.sender_name));
  broadcast_mesh_event(event);
  log::info(kTarget, "📢 Announcement broadcast: {}", request.message);
  return event;
}

}  // namespace kivo::mesh
