#include "installer/desktop_runtime.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/setup/install_files.hpp"
#include "platform/mode_files.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/setup/release_files.hpp"
#include "platform/self_process.hpp"
#include "platform/setup_root.hpp"
#include "text/unicode_text.hpp"

namespace kivo::installer {
namespace {

tl::unexpected<ReleaseError> runtime_fail(std::string text, int code = 0) {
  return tl::unexpected(ReleaseError{std::move(text), code});
}

std::filesystem::path setup_root_path() {
  auto root = platform::read_setup_root();
  return root ? root->path : std::filesystem::path("/");
}

std::chrono::milliseconds g_lock_bound = std::chrono::minutes(2);

std::filesystem::path root_file(std::string_view relative) { return setup_root_path() / relative; }

// The package tools run with a fixed environment of their own: nothing of the session or of
// whoever started the installer reaches dpkg or its maintainer scripts.
Result<platform::HelperRun, platform::OsError> run_package_tool(std::string_view program,
                                                                const std::vector<std::string>& args, bool capture) {
  return platform::run_helper(std::string(program), args,
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                               {"LC_ALL", "C.UTF-8"},
                               {"DEBIAN_FRONTEND", "noninteractive"},
                               {"DPKG_FRONTEND_LOCKED", "1"}},
                              capture, true);
}

struct CarriedPackage {
  std::string name;
  std::string version;
  std::filesystem::path file;
};

// The .deb files of the dependencies folder (its top level) with their names and versions.
Result<std::vector<CarriedPackage>, platform::OsError> carried_packages(const std::filesystem::path& dependencies) {
  auto names = platform::list_folder_names(dependencies);
  if (!names) return tl::unexpected(names.error());
  std::vector<CarriedPackage> carried;
  for (const std::string& name : *names) {
    if (!name.ends_with(".deb")) continue;
    const std::filesystem::path file = dependencies / name;
    auto run = run_package_tool("dpkg-deb", {"--showformat=${Package}\\t${Version}\\n", "--show", file.string()}, true);
    if (!run) return tl::unexpected(run.error());
    const std::string_view out = text::trim_white_space(run->out);
    const std::size_t tab = out.find('\t');
    if (!run->exited || run->code != 0 || tab == std::string_view::npos) continue;
    carried.push_back(CarriedPackage{std::string(out.substr(0, tab)), std::string(out.substr(tab + 1)), file});
  }
  return carried;
}

// The installed ("ii") version of each carried package the root's database has.
std::map<std::string, std::string, std::less<>> installed_versions(const std::vector<CarriedPackage>& carried) {
  std::map<std::string, std::string, std::less<>> found;
  if (carried.empty()) return found;
  std::vector<std::string> args = {"--admindir=" + root_file("var/lib/dpkg").string(), "-W",
                                   "--showformat=${Package}\\t${db:Status-Abbrev}\\t${Version}\\n"};
  for (const CarriedPackage& package : carried) args.push_back(package.name);
  auto run = run_package_tool("dpkg-query", args, true);
  if (!run || !run->exited) return found;
  std::string_view out = run->out;
  while (!out.empty()) {
    const std::size_t cut = out.find('\n');
    const std::string_view line = out.substr(0, cut);
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 != std::string_view::npos && line.substr(tab1 + 1, 2) == "ii") {
      found.emplace(std::string(line.substr(0, tab1)), std::string(line.substr(tab2 + 1)));
    }
    if (cut == std::string_view::npos) break;
    out.remove_prefix(cut + 1);
  }
  return found;
}

// dpkg's own order of versions; a comparison that cannot run counts as not older, so nothing
// is ever replaced on a doubt.
bool version_older(const std::string& installed, const std::string& carried) {
  auto run = run_package_tool("dpkg", {"--compare-versions", installed, "lt", carried}, true);
  return run && run->exited && run->code == 0;
}

// After a failed install: the packages this step added are purged again (the newest first),
// so no half-installed package is left for apt to trip over. One that was upgraded keeps
// dpkg's own state; its earlier version is not carried.
void undo_new_packages(const std::vector<const CarriedPackage*>& wanted,
                       const std::map<std::string, std::string, std::less<>>& installed, InstallLog& log) {
  std::vector<std::string> added;
  for (const CarriedPackage* package : wanted) {
    if (!installed.contains(package->name)) added.push_back(package->name);
  }
  if (added.empty()) return;
  std::vector<std::string> args = {"--root=" + setup_root_path().string(), "--purge"};
  args.insert(args.end(), added.begin(), added.end());
  auto run = run_package_tool("dpkg", args, true);
  if (run && run->exited && run->code == 0) {
    log_info(log, fmt::format("Removed the runtime packages this step added: {}", fmt::join(added, " ")));
  } else {
    log_warn(log, fmt::format("Could not remove the runtime packages this step added: {}", fmt::join(added, " ")));
  }
}

// A new private file of a name nobody can take first: in the log folder, which is root's
// alone, and with a random part all the same.
Result<std::filesystem::path, platform::OsError> new_runtime_log() {
  auto folder = install_log_folder();
  if (!folder) return tl::unexpected(folder.error());
  auto id = platform::random_uuid_v4();
  if (!id) return tl::unexpected(id.error());
  const std::filesystem::path path =
      *folder / fmt::format("KIVO_runtime_install_{}_{}.log", platform::current_process_id(), *id);
  if (auto made = platform::create_private_new_file(path); !made) return tl::unexpected(made.error());
  return path;
}

}  // namespace

std::vector<std::string> parse_runtime_list(std::string_view text) {
  std::vector<std::string> packages;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    const std::string_view line = text::trim_white_space(text.substr(0, cut));
    if (!line.empty() && !line.starts_with('#')) packages.emplace_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return packages;
}

std::optional<std::string> probe_desktop_runtime(const std::vector<std::string>& packages) {
  if (packages.empty()) return std::nullopt;
  std::vector<std::string> args = {"--admindir=" + (setup_root_path() / "var/lib/dpkg").string(), "-W",
                                   "--showformat=${Package}\\t${db:Status-Abbrev}\\t${Version}\\n"};
  args.insert(args.end(), packages.begin(), packages.end());
  // dpkg-query ends with 1 when a package is unknown and still lists the others: the listing
  // decides, not the exit code.
  auto run = platform::run_helper("dpkg-query", args, {}, true);
  if (!run || !run->exited) return std::nullopt;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> found;
  std::string_view out = run->out;
  while (!out.empty()) {
    const std::size_t cut = out.find('\n');
    const std::string_view line = out.substr(0, cut);
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 != std::string_view::npos) {
      found.emplace(std::string(line.substr(0, tab1)),
                    std::pair(std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)), std::string(line.substr(tab2 + 1))));
    }
    if (cut == std::string_view::npos) break;
    out.remove_prefix(cut + 1);
  }
  for (const std::string& package : packages) {
    const auto it = found.find(package);
    // Status-Abbrev: wanted, status, error flag; "i" installed, a blank flag no error.
    if (it == found.end()) return std::nullopt;
    const std::string& abbrev = it->second.first;
    if (abbrev.size() < 2 || abbrev[1] != 'i' || (abbrev.size() > 2 && abbrev[2] != ' ')) return std::nullopt;
  }
  const std::string& version = found.find(packages.front())->second.second;
  const std::string_view trimmed = text::trim_white_space(version);
  if (trimmed.empty() || version == "0.0.0.0") return std::nullopt;
  return version;
}

Result<std::uint64_t, ReleaseError> ensure_desktop_runtime(const std::filesystem::path& staging, InstallLog& log) {
  const std::filesystem::path dependencies = staging / "dependencies";
  auto list = platform::read_whole_file(dependencies / "runtime.list");
  if (!list) return runtime_fail(list.error().text(), list.error().code);
  const std::vector<std::string> packages = parse_runtime_list(*list);
  auto bytes = platform::tree_file_bytes(dependencies);
  if (!bytes) return runtime_fail(bytes.error().text(), bytes.error().code);

  auto carried = carried_packages(dependencies);
  if (!carried) return runtime_fail(carried.error().text(), carried.error().code);
  const auto installed = installed_versions(*carried);
  // Only what is missing or older than the bundle's: a newer one the system has stays.
  std::vector<const CarriedPackage*> wanted;
  for (const CarriedPackage& package : *carried) {
    const auto it = installed.find(package.name);
    if (it == installed.end() || version_older(it->second, package.version)) wanted.push_back(&package);
  }
  const auto registered = probe_desktop_runtime(packages);
  if (registered && wanted.empty()) {
    log_info(log, fmt::format("Desktop runtime already registered (version {}); offline prerequisite install skipped.",
                              *registered));
  } else {
    log_info(log, "Desktop runtime is absent; installing bundled offline prerequisite.");
    auto log_path = new_runtime_log();
    if (!log_path) return runtime_fail(log_path.error().text(), log_path.error().code);
    if (!wanted.empty()) {
      // apt's lock first, as apt itself does, then dpkg's own free: another package tool at
      // work is waited for, never run into.
      auto frontend = platform::wait_for_file_lock(root_file("var/lib/dpkg/lock-frontend"), g_lock_bound);
      auto database = frontend ? platform::wait_for_file_lock(root_file("var/lib/dpkg/lock"), g_lock_bound, false)
                               : Result<platform::HeldLock, platform::OsError>(tl::unexpected(frontend.error()));
      if (!database) {
        return runtime_fail(fmt::format("the package database stayed locked by another program: {}",
                                        database.error().text()),
                            database.error().code);
      }
      std::vector<std::string> args = {"--root=" + setup_root_path().string(), "--install",
                                       "--log=" + log_path->string()};
      for (const CarriedPackage* package : wanted) args.push_back(package->file.string());
      auto run = run_package_tool("dpkg", args, false);
      if (!run) return runtime_fail(run.error().text(), run.error().code);
      const int code = run->exited ? run->code : 128 + run->code;
      if (code != 0) {
        undo_new_packages(wanted, installed, log);
        return runtime_fail(
            fmt::format("bundled runtime installer failed with exit code {}; log: {}", code, log_path->string()));
      }
    }
    auto now_registered = probe_desktop_runtime(packages);
    if (!now_registered) {
      return runtime_fail(fmt::format(
          "bundled runtime installer reported success but no Runtime registration was found; log: {}",
          log_path->string()));
    }
    log_info(log, fmt::format("Bundled desktop runtime installed and verified (version {}).", *now_registered));
  }
  auto removed = platform::remove_tree(dependencies);
  if (!removed) return runtime_fail(removed.error().text(), removed.error().code);
  log_info(log, "Removed transient runtime prerequisite payload from installed application.");
  return *bytes;
}

void set_package_lock_bound(std::chrono::milliseconds bound) { g_lock_bound = bound; }

}  // namespace kivo::installer
