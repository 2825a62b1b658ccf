/*
 * Decides whether the stored certificate files still fit this machine's LAN address and issues new
 * ones when they do not. ensure_locked compares the markers, the files and the certificate's
 * dates; on a mismatch, issue obtains the root key, rebuilds the root from it, signs a new server
 * certificate and writes the results. The files are the only state kept between calls. Both public
 * calls take the same lock around the whole check and issue, and differ only in that
 * regenerate_certs first removes the address marker so that the comparison fails.
 */
#include "commands/setup/certificates.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "commands/setup/x509_issuer.hpp"
#include "mesh/lan_address.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "storage/data_dirs.hpp"
#include "storage/record_store.hpp"

namespace kivo::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::setup";
// Compared with the stored marker on every check, so changing this text makes each installation
// reissue its server certificate at its next check, while the root stays.
constexpr std::string_view kProfileVersion = "2";
// A certificate this close to its end is replaced before devices start refusing it.
constexpr std::chrono::hours kRenewBefore{30 * 24};

// Not recursive: code that runs under it, such as ensure_locked and issue, must not call
// ensure_certificates or regenerate_certs.
std::mutex g_certificates_lock;

struct Paths {
  fs::path root_cert, root_key, cert, key, last_ip, profile;
  explicit Paths(const fs::path& dir)
      : root_cert(dir / "rootCA.pem"),
        root_key(dir / "rootCA-key.pem"),
        cert(dir / "cert.pem"),
        key(dir / "key.pem"),
        last_ip(dir / "last_ip.txt"),
        profile(dir / "cert_profile.txt") {}
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The second search cannot fail, since a non-space character was found above. The result is a
  // view into the argument, so read_marker copies it before its text goes away.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A missing or unreadable marker only fails the reuse test.
std::optional<std::string> read_marker(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

// The server certificate is still worth serving: it parses, does not end within 30 days,
// and is not valid longer than Apple's systems accept (certificates of the old fixed
// 2024-2033 span are replaced that way too).
bool server_cert_fresh(const fs::path& path) {
  auto pem = platform::read_file(path);
  if (!pem) return false;
  auto validity = x509::certificate_validity(*pem);
  if (!validity) return false;
  // The comparison below is strict: a certificate that ends in exactly 30 days (2,592,000 seconds)
  // already counts as due, and one that ends a second later is kept.
  const std::time_t renew_at = std::chrono::system_clock::to_time_t(platform::now() + kRenewBefore);
  constexpr std::time_t kMaxSpan = x509::kServerMaxDays * 24 * 60 * 60;
  return validity->not_after > renew_at && validity->not_after - validity->not_before <= kMaxSpan;
}

// Made only on the two successful paths, which is why "ready" is a constant; failures travel as
// errors instead. "reason" is left out, not set to null, when nothing was issued.
json::Value setup_result(std::string_view action, const std::string& ip, std::optional<std::string_view> reason) {
  json::Object result;
  result.set("action", action);
  result.set("ip", ip);
  result.set("ready", true);
  if (reason) result.set("reason", *reason);
  return result;
}

Status write_step(std::string_view prefix, const fs::path& path, std::string_view bytes) {
  if (auto written = storage::atomic_write(path, bytes); !written) return fail(std::string(prefix) + written.error());
  return {};
}

// The root's key text: the stored one, or the key of a root made now and written first.
Result<std::string> root_key_text(const Paths& files) {
  // Both files must exist for the root to be kept. If either is missing a new authority is made
  // and both files are written, so devices have to trust the new root.
  if (platform::path_exists(files.root_cert) && platform::path_exists(files.root_key)) {
    // Read only to show that the file is readable; its text is dropped. An unreadable root is
    // reported as an error and not replaced, because a replacement would end the trust devices
    // already hold.
    if (auto cert = platform::read_file(files.root_cert); !cert) return fail("Read CA cert: " + cert.error().text());
    auto key = platform::read_file(files.root_key);
    if (!key) return fail("Read CA key: " + key.error().text());
    return std::move(*key);
  }
  auto key = x509::generate_key();
  if (!key) return fail("CA key generation failed: " + key.error());
  auto key_pem = x509::private_key_pem(*key);
  if (!key_pem) return fail("CA key generation failed: " + key_pem.error());
  auto root = x509::build_root(*key);
  // Carries a failed build over into the PEM result, so one test reports either failure under the
  // same prefix. Up to here nothing has been written, so a generation failure leaves the folder as
  // it was.
  auto root_pem = root ? x509::certificate_pem(*root) : Result<std::string>(tl::unexpected(root.error()));
  if (!root_pem) return fail("CA cert generation failed: " + root_pem.error());
  if (auto written = write_step("Write CA cert: ", files.root_cert, *root_pem); !written) {
    return tl::unexpected(written.error());
  }
  if (auto written = write_step("Write CA key: ", files.root_key, *key_pem); !written) {
    return tl::unexpected(written.error());
  }
  log::info(kTarget, "Generated new root CA");
  return std::move(*key_pem);
}

Result<std::vector<std::uint8_t>> address_bytes(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return fail("Invalid IP '" + ip + "': " + ec.message());
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Steps 5 to 9: the authority (kept or new), then a new server certificate for `ip`. The
// stored rootCA.pem is never parsed: a root rebuilt from the stored key has the same name and
// key identifier, so what is issued here chains to the file the devices trust.
Result<json::Value> issue(const Paths& files, const std::string& ip, std::string_view reason) {
  // May already write a new root to disk. If a later step fails, that root stays and the next call
  // picks it up through the same function.
  auto key_text = root_key_text(files);
  if (!key_text) return tl::unexpected(key_text.error());
  auto root_key = x509::parse_private_key(*key_text);
  if (!root_key) return fail("Failed to load CA key: " + root_key.error());
  auto root = x509::build_root(*root_key);
  if (!root) return fail("Failed to reconstruct CA: " + root.error());

  auto ip_bytes = address_bytes(ip);
  if (!ip_bytes) return tl::unexpected(ip_bytes.error());
  // The server key is new at each issue; only the root key lives on. All keys and certificates are
  // ready in memory before the first write below.
  auto server_key = x509::generate_key();
  if (!server_key) return fail("Server key generation failed: " + server_key.error());
  auto server_key_pem = x509::private_key_pem(*server_key);
  if (!server_key_pem) return fail("Server key generation failed: " + server_key_pem.error());
  auto server = x509::build_server(*root, *root_key, *server_key, *ip_bytes, platform::now());
  auto server_pem = server ? x509::certificate_pem(*server) : Result<std::string>(tl::unexpected(server.error()));
  if (!server_pem) return fail("Server cert signing failed: " + server_pem.error());

  // The two markers go last: a run that stops before them is repeated by the next call.
  const std::pair<std::string_view, std::pair<const fs::path*, std::string_view>> writes[] = {
      {"Write server cert: ", {&files.cert, *server_pem}},
      {"Write server key: ", {&files.key, *server_key_pem}},
      {"Write IP: ", {&files.last_ip, ip}},
      {"Write certificate profile: ", {&files.profile, kProfileVersion}},
  };
  // The first failure ends the loop and leaves the later targets untouched. The table holds only
  // pointers and views, so the PEM texts and `ip` must outlive it.
  for (const auto& [prefix, target] : writes) {
    if (auto written = write_step(prefix, *target.first, target.second); !written) {
      return tl::unexpected(written.error());
    }
  }
  log::info(kTarget, "SSL certs regenerated for {} ({})", ip, reason);
  return setup_result("regenerated", ip, reason);
}

Result<json::Value> ensure_locked() {
  // Read once, so the address that is compared, put into the certificate and recorded in the
  // marker is the same even if the network changes meanwhile.
  const std::string ip = mesh::local_lan_ip();
  const Paths files(ssl_dir());
  const auto recorded_ip = read_marker(files.last_ip);
  const auto profile = read_marker(files.profile);

  const bool has_root_cert = platform::path_exists(files.root_cert);
  const bool has_cert = platform::path_exists(files.cert);
  const bool all_present =
      has_root_cert && has_cert && platform::path_exists(files.root_key) && platform::path_exists(files.key);
  const bool current_profile = profile == kProfileVersion;
  // A missing marker is an empty optional, which equals no text and so forces an issue. The
  // certificate is read and parsed last, only when the cheaper tests have passed.
  if (all_present && recorded_ip == ip && current_profile && server_cert_fresh(files.cert)) {
    return setup_result("none", ip, std::nullopt);
  }

  // The first matching case wins, and the initial text stands when root and server certificate
  // exist but the profile marker differs or is missing. "IP changed" covers the rest: with both
  // certificates present and profile "2", it is also the reason for a missing key file or a
  // certificate that ends in 10 days.
  std::string_view reason = "Certificate profile upgraded";
  if (!has_root_cert) {
    reason = "No root CA found";
  } else if (!has_cert) {
    reason = "No server cert found";
  } else if (current_profile) {
    reason = "IP changed";
  }
  return issue(files, ip, reason);
}

}  // namespace

fs::path ssl_dir() {
  fs::path dir = storage::data_dir() / "ssl";
  if (platform::env_text("KIVO_DEV_SSL") == "1") {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // Without a readable working directory the relative path is used, which the system resolves
    // itself.
    const fs::path dev = ec ? fs::path("../dev/ssl") : cwd / "../dev/ssl";
    // The parent alone is enough: with "../dev" present and "ssl" absent, the folder is created
    // below.
    if (platform::path_exists(dev) || platform::path_exists(dev.parent_path())) dir = dev;
  }
  (void)platform::make_private_directory(dir);
  return dir;
}

Result<json::Value> ensure_certificates() {
  std::lock_guard lock(g_certificates_lock);
  return ensure_locked();
}

Result<json::Value> regenerate_certs() {
  // Taken before the marker is removed, so no other call in this process can see it missing and
  // issue in between.
  std::lock_guard lock(g_certificates_lock);
  (void)platform::remove_path(ssl_dir() / "last_ip.txt");
  return ensure_locked();
}

}  // namespace kivo::setup
