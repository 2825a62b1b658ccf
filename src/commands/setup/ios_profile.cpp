/*
 * Builds an iOS configuration profile by filling a fixed XML property list with a root
 * certificate, the LAN address and two UUIDs. It reads no files and keeps no state, so the same
 * arguments give the same text.
 */
#include "commands/setup/ios_profile.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace kivo::setup {
namespace {

// Standard base64 with padding and no line breaks.
std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// A format string: single braces mark fields, so a literal brace added to the XML must be doubled.
// {uuid_a} belongs to the inner certificate payload and {uuid_b} to the outer profile; each fills
// both the identifier and the UUID of its part.
constexpr std::string_view kLayout =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "    <key>PayloadContent</key>\n"
    "    <array>\n"
    "        <dict>\n"
    "            <key>PayloadCertificateFileName</key>\n"
    "            <string>kivo-ca.pem</string>\n"
    "            <key>PayloadContent</key>\n"
    "            <data>{certificate}</data>\n"
    "            <key>PayloadDescription</key>\n"
    "            <string>Enables secure video calls for KIVO Medical Triage on your local network ({ip}).</string>\n"
    "            <key>PayloadDisplayName</key>\n"
    "            <string>KIVO Medical \u2014 Network Security</string>\n"
    "            <key>PayloadIdentifier</key>\n"
    "            <string>com.velmoralabs.kivo.ca.{uuid_a}</string>\n"
    "            <key>PayloadType</key>\n"
    "            <string>com.apple.security.root</string>\n"
    "            <key>PayloadUUID</key>\n"
    "            <string>{uuid_a}</string>\n"
    "            <key>PayloadVersion</key>\n"
    "            <integer>1</integer>\n"
    "        </dict>\n"
    "    </array>\n"
    "    <key>PayloadDisplayName</key>\n"
    "    <string>KIVO Medical \u2014 Secure Video</string>\n"
    "    <key>PayloadIdentifier</key>\n"
    "    <string>com.velmoralabs.kivo.profile.{uuid_b}</string>\n"
    "    <key>PayloadOrganization</key>\n"
    "    <string>Velmora Labs</string>\n"
    "    <key>PayloadRemovalDisallowed</key>\n"
    "    <false/>\n"
    "    <key>PayloadType</key>\n"
    "    <string>Configuration</string>\n"
    "    <key>PayloadUUID</key>\n"
    "    <string>{uuid_b}</string>\n"
    "    <key>PayloadVersion</key>\n"
    "    <integer>1</integer>\n"
    "</dict>\n"
    "</plist>";

}  // namespace

std::string ios_profile(std::string_view ca_pem, std::string_view lan_ip, std::string_view uuid_a,
                        std::string_view uuid_b) {
  // The layout is parsed at run time, so a field without an argument of the same name throws here
  // instead of failing the build. The whole PEM text, armour lines included, is encoded for the
  // data element. The address and UUIDs go in unescaped and must hold no XML markup characters.
  return fmt::format(fmt::runtime(kLayout), fmt::arg("certificate", base64(ca_pem)), fmt::arg("ip", lan_ip),
                     fmt::arg("uuid_a", uuid_a), fmt::arg("uuid_b", uuid_b));
}

}  // namespace kivo::setup
