// Which URLs a pack archive may be fetched from: https only, from a host of the allowed list
// or a subdomain of one. Checked by the commands before anything starts and again by the
// download. Pure function of its input and the build data; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kivo::distribution {

// The allowed hosts in list order (the build's list; in test builds the seam's hosts after it).
std::vector<std::string> allowed_download_hosts();

// In this order: "Invalid download URL: " + the parser's text; "Refusing non-HTTPS download
// URL: scheme=" + the lower-case scheme; "Download URL has no host"; "Refusing download from
// non-allowlisted host: " + host + ". Allowed hosts: " + ["a", "b", ...]. The host accepted
// equals an allowed name or ends with "." + that name, compared byte-wise in lower case.
Status validate_download_url(std::string_view url);

}  // namespace kivo::distribution
