/*
 * Reports on the certificate files and hands the root certificate to devices. setup_status
 * combines file checks, the recorded address and a short connection attempt into one JSON object,
 * turning each failure into a false or null field. The two downloads both start at read_root_pem,
 * so they fail with the same texts. All of them work in the folder that ssl_dir names and change
 * none of the certificate files.
 */
#include "commands/setup/device_trust.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "commands/setup/certificates.hpp"
#include "commands/setup/ios_profile.hpp"
#include "mesh/lan_address.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace kivo::setup {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kNoRootCa = "No root CA. Run regenerate first.";
constexpr std::uint16_t kFieldPort = 7780;
constexpr std::chrono::milliseconds kProbeLimit{500};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// True only when a TCP connection to ip:port is made within the limit; closed at once.
bool port_accepts(const std::string& ip, std::uint16_t port, std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // Stays false when the connection is refused and when the time runs out, so callers cannot tell
  // the two apart.
  bool connected = false;
  socket.async_connect(asio::ip::tcp::endpoint(address, port),
                       [&connected](const boost::system::error_code& error) { connected = !error; });
  // Returns as soon as the handler has run, so the full limit is spent only when no answer comes.
  // After a timeout the context is not run again, so the pending handler is destroyed without
  // being called.
  io.run_for(limit);
  socket.close(ec);
  return connected;
}

// Standard base64 of the whole text, or nothing when it is not.
std::optional<std::string> decode_base64(std::string_view text) {
  // Padded base64 comes in groups of four characters, each giving three bytes, which also sizes
  // the buffer below.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // "TQ==" decodes to 3 bytes, of which 2 are padding, leaving the single byte "M". Without this
  // cut the zero bytes would enter the hash and change the fingerprint.
  out.resize(static_cast<std::size_t>(decoded) - padding);
  return out;
}

// The DER bytes between the PEM armour lines, hashed as standard tools print it.
json::Value root_fingerprint(const fs::path& root_cert) {
  auto pem = platform::read_file(root_cert);
  if (!pem) return nullptr;
  std::string body;
  std::string_view rest = *pem;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // On a last line without a newline `end` is npos, so this takes all that is left and the next
    // line ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Joins every line that is not armour, so the file is expected to hold one certificate and
    // nothing else.
    if (!line.starts_with("-----")) body.append(line);
  }
  const auto der = decode_base64(body);
  if (!der) return nullptr;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest.data());
  std::string text;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // A colon goes before each pair but the first: 32 bytes give 64 digits and 31 colons, 95
    // characters.
    if (i) text.push_back(':');
    fmt::format_to(std::back_inserter(text), "{:02X}", digest[i]);
  }
  return text;
}

Result<std::string> read_root_pem() {
  const fs::path path = ssl_dir() / "rootCA.pem";
  // Tested apart from the read so that a missing root yields an instruction to the user, not the
  // system's error text.
  if (!platform::path_exists(path)) return fail(std::string(kNoRootCa));
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

json::Value setup_status() {
  const std::string current_ip = mesh::local_lan_ip();
  const fs::path dir = ssl_dir();
  std::optional<std::string> cert_ip;
  if (auto text = platform::read_file(dir / "last_ip.txt")) cert_ip = std::string(trim(*text));

  const bool cert_exists = platform::path_exists(dir / "cert.pem") && platform::path_exists(dir / "key.pem");
  const bool ca_exists = platform::path_exists(dir / "rootCA.pem");
  // Without last_ip.txt the optional is empty and equals no address, so this is false and
  // needs_regeneration below becomes true.
  const bool ip_match = cert_ip == current_ip;

  json::Object status;
  status.set("ca_exists", ca_exists);
  status.set("ca_sha256", root_fingerprint(dir / "rootCA.pem"));
  status.set("cert_exists", cert_exists);
  status.set("cert_ip", cert_ip ? json::Value(*cert_ip) : json::Value());
  status.set("current_ip", current_ip);
  // Tries the LAN address, not the loopback one, because that is where devices connect.
  status.set("field_ingress_ready", port_accepts(current_ip, kFieldPort, kProbeLimit));
  status.set("http_url", "http://127.0.0.1:7778");
  status.set("https_url", "https://" + current_ip + ":7780");
  status.set("ip_match", ip_match);
  // Narrower than the test in ensure_certificates, which also looks at the root files, the profile
  // marker and the certificate's dates. A false here therefore does not promise that
  // ensure_certificates will reuse the files.
  status.set("needs_regeneration", !cert_exists || !ip_match);
  status.set("ssl_enabled", cert_exists && ca_exists);
  return status;
}

Result<std::vector<std::uint8_t>> download_ca_pem() {
  auto pem = read_root_pem();
  if (!pem) return tl::unexpected(pem.error());
  return std::vector<std::uint8_t>(pem->begin(), pem->end());
}

Result<std::string> download_mobileconfig() {
  auto pem = read_root_pem();
  if (!pem) return tl::unexpected(pem.error());
  const std::string ip = mesh::local_lan_ip();
  // One UUID names the certificate payload and the other the profile around it, so that the two
  // entries stay distinct on the device.
  auto uuid_a = platform::random_uuid_v4();
  if (!uuid_a) return fail(uuid_a.error().text());
  auto uuid_b = platform::random_uuid_v4();
  if (!uuid_b) return fail(uuid_b.error().text());
  return ios_profile(*pem, ip, *uuid_a, *uuid_b);
}

}  // namespace kivo::setup
