// The links that phones and tablets open by scanning a code in the desktop window, and the
// codes themselves: the responder join link, the bedside tablet's patient link, the discharge
// lookup link and the plain public lookup link. Each operation returns the link with the code
// as an SVG image in a data URL (null when the link is too long for a code).
//
// Nothing is cached: every call reads the LAN address, the certificate folder and the
// environment (KIVO_USE_SSL, KIVO_FRONTEND_PORT) afresh, and issues a fresh credential.
// Holds no locks of its own: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::mesh {

// scheme "://" LAN address ":" port, no trailing slash: https when KIVO_USE_SSL is present (any
// value) or, when it is absent, when the certificate folder holds cert.pem; the port is
// KIVO_FRONTEND_PORT as it stands, else 7780 for https and 7778 for http.
std::string frontend_base_url();

// The certificate folder as the setup operations use it, read without creating it.
std::filesystem::path certificate_folder();

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" (upper-case hex).
std::string percent_encode_query_value(std::string_view value);

// "data:image/svg+xml;base64," and the code (level M) drawn as SVG at least 220 pixels wide;
// an empty text, after a warning, when the text does not fit in any code.
std::string render_qr_svg(std::string_view text);

// {"app_url","qr_image"}: a join link for a responder device; blank or absent name and role
// become "Volunteer" and "responder". Never fails.
json::Value mesh_qr(const std::optional<std::string>& name, const std::optional<std::string>& role);

// {"app_url","patient_id","patient_name","qr_image"}: the link that makes a tablet this
// patient's device. "Invalid patient ID", "Patient not found".
Result<json::Value> patient_device_qr(const std::string& patient_id);

// {"qr_image","url"}: the public lookup link with a discharge handoff credential, language
// "en" when absent. "Invalid patient ID", "Patient not found", "KIVO installation key is
// unavailable".
Result<json::Value> discharge_qr(const std::string& patient_id, const std::optional<std::string>& language);

// {"qr_image","url"}: the public lookup page. Never fails.
json::Value public_lookup_qr();

}  // namespace kivo::mesh
