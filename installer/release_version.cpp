/*
 * Turns version text into a list of numbers and orders two such lists part by part. One bad part
 * rejects the whole text, so a comparison never sees a half-read version.
 */
#include "installer/release_version.hpp"

#include <algorithm>
#include <limits>

#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned overflow would wrap silently: 1844674407370955161
    // may still take a 5, the 64-bit maximum, but not a 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = text::trim_white_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  ReleaseVersion version;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot this takes all that is left. "1..2" and "1." both yield an empty part and
    // fail.
    const auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    version.push_back(*part);
    if (dot == std::string_view::npos) return version;
    text.remove_prefix(dot + 1);
  }
}

VersionOrder compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    // Missing parts read as zero, so "1.2" equals "1.2.0", and "1.10" is above "1.9".
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? VersionOrder::less : VersionOrder::greater;
  }
  return VersionOrder::equal;
}

}  // namespace kivo::installer
