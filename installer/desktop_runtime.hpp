// The desktop runtime kivo-triage draws its window with (the packages of
// dependencies/runtime.list, beyond a bare Debian 12): found registered in the package
// database of the setup root, or installed from the .debs the release carries, proved
// registered afterwards, and the dependencies folder removed from the staged release either
// way. dpkg and dpkg-query are started, waited for and read by their exit code and output.
// From the installer's (single) thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/install_log.hpp"
#include "installer/staged_release.hpp"
#include "platform/result.hpp"

namespace kivo::installer {

// The package names of a runtime.list: one a line, blank lines and "#" lines skipped.
std::vector<std::string> parse_runtime_list(std::string_view text);

// The first package's version when every package is installed without an error flag in
// <root>/var/lib/dpkg; nothing when one is not, when the query cannot run, or when that
// version is blank or "0.0.0.0".
std::optional<std::string> probe_desktop_runtime(const std::vector<std::string>& packages);

// The runtime's provisioning for the staged release (see above): the bytes of the files of the
// staged dependencies folder, which this removes. dpkg runs as
// `dpkg --root=<root> --install --recursive --log=<log> <staging>/dependencies` with
// DEBIAN_FRONTEND=noninteractive; its log is KIVO_runtime_install_<pid>.log in the temporary
// folder, made new and private before dpkg starts. A dpkg ended by a signal counts as exit code
// 128 + the signal.
Result<std::uint64_t, ReleaseError> ensure_desktop_runtime(const std::filesystem::path& staging, InstallLog& log);

// How long provisioning waits for another package tool's lock (two minutes unless a test sets
// it).
void set_package_lock_bound(std::chrono::milliseconds bound);

}  // namespace kivo::installer
