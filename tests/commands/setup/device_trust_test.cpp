// The root certificate downloads: the PEM bytes as stored, the iOS profile byte for byte,
// and neither ever making an authority of its own.
#include "commands/setup/device_trust.hpp"

#include <cerrno>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "commands/setup/ios_profile.hpp"
#include "platform/fault.hpp"
#include "setup_test_env.hpp"

namespace kivo::setup {
namespace {

using namespace testing;

constexpr std::string_view kPem = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n";

// The profile for kPem on 127.0.0.1, with the UUIDs left as {A} and {B}.
constexpr std::string_view kProfile =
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
    "            <data>LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tDQpNSUlCDQotLS0tLUVORCBDRVJUSUZJQ0FURS0tLS0tDQo=</data>\n"
    "            <key>PayloadDescription</key>\n"
    "            <string>Enables secure video calls for KIVO Medical Triage on your local network (127.0.0.1).</string>\n"
    "            <key>PayloadDisplayName</key>\n"
    "            <string>KIVO Medical \xE2\x80\x94 Network Security</string>\n"
    "            <key>PayloadIdentifier</key>\n"
    "            <string>com.velmoralabs.kivo.ca.{A}</string>\n"
    "            <key>PayloadType</key>\n"
    "            <string>com.apple.security.root</string>\n"
    "            <key>PayloadUUID</key>\n"
    "            <string>{A}</string>\n"
    "            <key>PayloadVersion</key>\n"
    "            <integer>1</integer>\n"
    "        </dict>\n"
    "    </array>\n"
    "    <key>PayloadDisplayName</key>\n"
    "    <string>KIVO Medical \xE2\x80\x94 Secure Video</string>\n"
    "    <key>PayloadIdentifier</key>\n"
    "    <string>com.velmoralabs.kivo.profile.{B}</string>\n"
    "    <key>PayloadOrganization</key>\n"
    "    <string>Velmora Labs</string>\n"
    "    <key>PayloadRemovalDisallowed</key>\n"
    "    <false/>\n"
    "    <key>PayloadType</key>\n"
    "    <string>Configuration</string>\n"
    "    <key>PayloadUUID</key>\n"
    "    <string>{B}</string>\n"
    "    <key>PayloadVersion</key>\n"
    "    <integer>1</integer>\n"
    "</dict>\n"
    "</plist>";

using DeviceTrust = SetupTest;

TEST_F(DeviceTrust, DownloadsBeforeTheFirstRunFailAndMakeNoAuthority) {
  const auto pem = download_ca_pem();
  ASSERT_FALSE(pem);
  EXPECT_EQ(pem.error(), "No root CA. Run regenerate first.");
  const auto profile = download_mobileconfig();
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), "No root CA. Run regenerate first.");
  EXPECT_FALSE(fs::exists(ssl() / "rootCA.pem"));
  EXPECT_FALSE(fs::exists(ssl() / "rootCA-key.pem"));
}

TEST_F(DeviceTrust, ThePemDownloadIsTheFileUnchanged) {
  put(ssl() / "rootCA.pem", kPem);
  const auto pem = download_ca_pem();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_EQ(std::string(pem->begin(), pem->end()), kPem);
}

TEST_F(DeviceTrust, AnUnreadableRootGivesTheSystemText) {
  put(ssl() / "rootCA.pem", kPem);
  platform::ScopedFault fault([](platform::Op op, const fs::path&) { return op == platform::Op::open_read ? EACCES : 0; });
  EXPECT_EQ(download_ca_pem().error(), "Permission denied (os error 13)");
  EXPECT_EQ(download_mobileconfig().error(), "Permission denied (os error 13)");
}

TEST_F(DeviceTrust, TheProfileLayoutIsFixedToTheByte) {
  std::string expected(kProfile);
  expected = std::regex_replace(expected, std::regex(R"(\{A\})"), "11111111-2222-4333-8444-555555555555");
  expected = std::regex_replace(expected, std::regex(R"(\{B\})"), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(ios_profile(kPem, "127.0.0.1", "11111111-2222-4333-8444-555555555555",
                        "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
            expected);
}

TEST_F(DeviceTrust, EachProfileDownloadHasTwoFreshUuids) {
  put(ssl() / "rootCA.pem", kPem);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> seen;
  for (int download = 0; download < 2; ++download) {
    const auto profile = download_mobileconfig();
    ASSERT_TRUE(profile) << profile.error();
    std::smatch a;
    std::smatch b;
    ASSERT_TRUE(std::regex_search(*profile, a, std::regex("kivo\\.ca\\.([0-9a-f-]{36})")));
    ASSERT_TRUE(std::regex_search(*profile, b, std::regex("kivo\\.profile\\.([0-9a-f-]{36})")));
    EXPECT_TRUE(std::regex_match(a[1].str(), uuid)) << a[1];
    EXPECT_TRUE(std::regex_match(b[1].str(), uuid)) << b[1];
    std::string generic = std::regex_replace(*profile, std::regex(a[1].str()), "{A}");
    generic = std::regex_replace(generic, std::regex(b[1].str()), "{B}");
    EXPECT_EQ(generic, kProfile);
    seen.push_back(a[1]);
    seen.push_back(b[1]);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace kivo::setup
