// Release versions as the installer compares them: dot-separated unsigned 64-bit numbers,
// "1.2.22" being 1, 2, 22. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::installer {

using ReleaseVersion = std::vector<std::uint64_t>;  // never empty

// White space (Unicode White_Space) stripped from both ends, then every leading "v" or "V";
// what is left split at "." into parts of an optional single "+" and one or more digits
// (leading zeros allowed) that fit in 64 bits. No version for an empty rest or any other part.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

enum class VersionOrder { less, equal, greater };

// The shorter list counts as extended with zeros; the first differing part decides.
VersionOrder compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace kivo::installer
