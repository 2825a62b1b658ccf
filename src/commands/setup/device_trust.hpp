// What a device needs to trust this conductor: a status report of the certificate files
// and of the HTTPS port, and the root certificate to download, as PEM or inside an iOS
// configuration profile. Every call reads the files anew; none creates an authority
// (regenerate_certs in certificates.hpp does). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::setup {

// {ca_exists, ca_sha256, cert_exists, cert_ip, current_ip, field_ingress_ready, http_url,
// https_url, ip_match, needs_regeneration, ssl_enabled}. ca_sha256 is the root's SHA-256
// fingerprint as colon-joined upper-case pairs, or null when rootCA.pem is missing or not
// decodable. field_ingress_ready tries a TCP connection to current_ip:7780, so the call
// blocks for up to half a second. Never fails.
json::Value setup_status();

// The bytes of rootCA.pem, unchanged. "No root CA. Run regenerate first." when it is
// missing, the system's text when it cannot be read.
Result<std::vector<std::uint8_t>> download_ca_pem();

// The iOS profile (ios_profile.hpp) for rootCA.pem and the current LAN address, with two
// fresh UUIDs; fails as download_ca_pem.
Result<std::string> download_mobileconfig();

}  // namespace kivo::setup
