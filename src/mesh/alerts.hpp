// The site-wide notices: a bedside alert, an emergency and an announcement. Each builds its
// event, leaves a system copy in the chat (append_chat_message, which never fails them),
// pushes the event to every device and returns it. No input is refused or changed.
// Any thread.
#pragma once

#include "json/json_value.hpp"
#include "records/alert_requests.hpp"

namespace kivo::mesh {

// {"bed","categories","categories_text","notes","sender_name","time_str","timestamp",
//  "type":"alert","ward"}; chat copy "ALRT-…": "⚠️ ALERT: <categories_text> — <ward> bed <bed>".
json::Value mesh_alert(const records::AlertRequest& request);

// notes = the request's notes, else "EMERGENCY in <ward> bed <bed>: <categories_text>";
// sound defaults to "emergency"; chat copy "EMRG-…"; warning line "🚨 EMERGENCY broadcast: …".
json::Value mesh_emergency(const records::EmergencyRequest& request);

// sound defaults to "announcement"; chat copy "ANN-…"; info line "📢 Announcement broadcast: …".
json::Value mesh_announcement(const records::AnnouncementRequest& request);

}  // namespace kivo::mesh
