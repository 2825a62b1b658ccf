/*
 * Decides whether a pack URL may be fetched, by parsing it with libcurl's URL API and testing the
 * lower-cased scheme and then the host against the allowed list. validate_download_url drives the
 * work: url_part copies parts out of the parsed handle, allowed_download_hosts builds the list
 * afresh on each call, and host_allowed compares. The first rule that fails ends the check, so the
 * message depends on their order.
 */
#include "commands/distribution/download_url.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "commands/distribution/pack_build_data.hpp"
#include "commands/distribution/test_seam.hpp"

namespace kivo::distribution {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One part of a parsed URL, or none when the URL has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  // Copied first, because libcurl hands the caller an allocation of its own, which has to go back
  // through curl_free.
  std::string out(value);
  curl_free(value);
  return out;
}

std::string hosts_text(const std::vector<std::string>& hosts) {
  std::string out = "[";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + hosts[i] + '"';
  }
  return out + "]";
}

// Entries are compared as they are stored while the caller lower-cases the host, so a list entry
// with a capital letter would never match.
bool host_allowed(std::string_view host, const std::vector<std::string>& hosts) {
  for (const std::string& allowed : hosts) {
    if (host == allowed) return true;
    // The character before the matching tail must be a dot. With example.com (11 characters)
    // allowed, eu.example.com (14) has a dot at index 14 - 11 - 1 = 2 and passes, while
    // badexample.com has a "d" there and fails. The size test keeps that index from wrapping below
    // zero.
    if (host.size() > allowed.size() && host.ends_with(allowed) && host[host.size() - allowed.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> allowed_download_hosts() {
  std::vector<std::string> hosts(build_data::kAllowedDownloadHosts.begin(), build_data::kAllowedDownloadHosts.end());
#if KIVO_DISTRIBUTION_TEST_SEAM
  if (const auto* seam = testing::active_pack_seam()) hosts.insert(hosts.end(), seam->extra_hosts.begin(), seam->extra_hosts.end());
#endif
  return hosts;
}

Status validate_download_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail("Invalid download URL: out of memory");
  const std::string text(url);
  // Any scheme parses, so that the scheme rule below, not the parser, refuses "ftp" or "file".
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code == CURLUE_NO_HOST) {
    // The parser refuses a URL without a host; its scheme still decides first.
    const auto colon = text.find(':');
    const std::string scheme = lower_ascii(text.substr(0, colon));
    if (scheme != "https") return fail("Refusing non-HTTPS download URL: scheme=" + scheme);
    return fail("Download URL has no host");
  }
  if (code != CURLUE_OK) return fail(std::string("Invalid download URL: ") + curl_url_strerror(code));

  const std::string scheme = lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "https") return fail("Refusing non-HTTPS download URL: scheme=" + scheme);
  const std::string host = lower_ascii(url_part(parsed.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return fail("Download URL has no host");
  const std::vector<std::string> hosts = allowed_download_hosts();
  if (!host_allowed(host, hosts)) {
    return fail("Refusing download from non-allowlisted host: " + host + ". Allowed hosts: " + hosts_text(hosts));
  }
  return {};
}

}  // namespace kivo::distribution
