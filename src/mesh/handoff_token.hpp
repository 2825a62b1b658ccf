// The discharge handoff credential: the signed text in a discharge QR code that opens one
// patient's record on the public lookup page for 30 days, without a mesh session.
//
// base64url(claims JSON) "." base64url(HMAC-SHA256), both unpadded, where the MAC covers a
// fixed domain label and then the JSON bytes. The key is the installation key, so a handoff
// credential outlives restarts of the program and dies with a change of that key; nothing
// records its use.
//
// Failures are fixed error texts, never logged. Pure functions of their arguments, the
// installation key and platform::now(): any thread.
#pragma once

#include <string>
#include <string_view>

#include "mesh/join_token.hpp"
#include "platform/result.hpp"

namespace kivo::mesh {

inline constexpr std::int64_t kHandoffLifetime = 2592000;  // 30 days

// A MAC keyed with the installation key and already fed the domain label; "KIVO installation
// key is unavailable" when the key could not be loaded.
Result<HmacSha256> handoff_mac_init();

// "Invalid patient ID" for an id that breaks the store's patient id rule.
Result<std::string> sign_handoff_credential(std::string_view patient_id);

// Nothing when the credential is good for exactly this patient now.
Status verify_handoff_credential(std::string_view credential, std::string_view patient_id);

}  // namespace kivo::mesh
