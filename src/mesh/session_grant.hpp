// The answer that admits a device to the field session, and the desktop window's way to get one.
//
// The window's page talks to the loopback listener like any device, with a field-session
// credential: it mints its own here (a fresh join credential, exchanged at once for its
// client id), so the loopback listener needs no exemption from the session check.
// Any thread (the credentials hold their own locks).
#pragma once

#include <optional>
#include <string>

#include "json/json_value.hpp"
#include "mesh/join_token.hpp"
#include "platform/result.hpp"

namespace kivo::mesh {

// {access_token, client_id, expires_at, name, patient_id, role, token_type "Bearer"}: the
// body of a successful POST /api/session.
json::Value session_grant_json(SessionGrant grant);

// Issues a join credential with the name and role clamped as mesh_qr clamps them (blank or
// absent: "Volunteer" and "responder"; any role but medic, doctor, responder and paramedic is
// responder), exchanges it for `client_id` (exchange_desktop_join_credential: the window takes
// its id over whatever device held it) and answers as POST /api/session does. Fails with the exchange's text ("Invalid mesh client id"
// for a client id the session cannot bind).
Result<json::Value> desktop_field_session(const std::string& client_id, const std::optional<std::string>& name,
                                          const std::optional<std::string>& role);

}  // namespace kivo::mesh
