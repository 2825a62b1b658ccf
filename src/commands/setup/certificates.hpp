// The local certificate authority and the server certificate that phones and tablets see on
// the HTTPS port. The certificate folder holds six files: rootCA.pem, rootCA-key.pem,
// cert.pem, key.pem, last_ip.txt (the address the server certificate names) and
// cert_profile.txt ("2"). Each is written whole through an atomic replace, so a crash never
// leaves half a key; the keys are mode 0600 in a folder this code creates with mode 0700.
//
// The root is made once and kept; devices trust it once. The server certificate is reissued
// whenever it no longer fits: another LAN address, an older profile, a missing file, or a
// certificate that cannot be read or runs out within 30 days. It is valid from one day
// before issue for at most 825 days (Apple's systems refuse longer), never past the root.
//
// Calls of ensure_certificates and regenerate_certs are serialised by one lock of this
// process, so a start-up run and a regenerate command never mix two authorities' files.
// Nothing is cached between calls. Any thread; blocking (key generation, disk writes).
#pragma once

#include <filesystem>

#include "json/json_value.hpp"
#include "platform/result.hpp"

namespace kivo::setup {

// "ssl" in the data directory. With KIVO_DEV_SSL=1 and a "../dev/ssl" (or "../dev") beside
// the working directory, that development folder instead; without the variable a stray dev
// folder is never used. The folder is created (mode 0700); a failure shows up in later
// reads and writes. Never fails.
std::filesystem::path ssl_dir();

// Reuses the files when they fit, else issues a server certificate (and a new root when one
// of its two files is missing). The result is {"action":"none","ip","ready":true} or
// {"action":"regenerated","ip","ready":true,"reason"} with reason "No root CA found",
// "No server cert found", "IP changed" or "Certificate profile upgraded". Failures are the
// step's prefix ("Write CA key: ", "Failed to load CA key: ", ...) and the error's text;
// files written before the failure stay.
Result<json::Value> ensure_certificates();

// Forgets the recorded address (last_ip.txt, a failed removal ignored), then runs
// ensure_certificates, both under the same lock: a new server certificate every time.
Result<json::Value> regenerate_certs();

}  // namespace kivo::setup
