// The iOS configuration profile that installs the root certificate on iPhones and iPads:
// an XML property list whose bytes are fixed by this layout (LF line ends, 4-space steps, no
// line end after the closing tag), so every download differs only in its two UUIDs and the
// address. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivo::setup {

// `ca_pem` is the exact content of rootCA.pem; it travels base64-encoded in one data line.
// `uuid_a` names the certificate payload, `uuid_b` the profile.
std::string ios_profile(std::string_view ca_pem, std::string_view lan_ip, std::string_view uuid_a,
                        std::string_view uuid_b);

}  // namespace kivo::setup
