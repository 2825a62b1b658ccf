#include "installer/desktop_runtime.hpp"

#include <map>

#include <fmt/format.h>

#include "platform/mode_files.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/release_files.hpp"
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

  if (auto version = probe_desktop_runtime(packages)) {
    log_info(log, fmt::format("Desktop runtime already registered (version {}); offline prerequisite install skipped.",
                              *version));
  } else {
    log_info(log, "Desktop runtime is absent; installing bundled offline prerequisite.");
    auto log_path = new_runtime_log();
    if (!log_path) return runtime_fail(log_path.error().text(), log_path.error().code);
    auto run = platform::run_helper("dpkg",
                                    {"--root=" + setup_root_path().string(), "--install", "--recursive",
                                     "--log=" + log_path->string(), dependencies.string()},
                                    {{"DEBIAN_FRONTEND", "noninteractive"}}, false);
    if (!run) return runtime_fail(run.error().text(), run.error().code);
    const int code = run->exited ? run->code : 128 + run->code;
    if (code != 0) {
      return runtime_fail(
          fmt::format("bundled runtime installer failed with exit code {}; log: {}", code, log_path->string()));
    }
    auto installed = probe_desktop_runtime(packages);
    if (!installed) {
      return runtime_fail(fmt::format(
          "bundled runtime installer reported success but no Runtime registration was found; log: {}",
          log_path->string()));
    }
    log_info(log, fmt::format("Bundled desktop runtime installed and verified (version {}).", *installed));
  }
  auto removed = platform::remove_tree(dependencies);
  if (!removed) return runtime_fail(removed.error().text(), removed.error().code);
  log_info(log, "Removed transient runtime prerequisite payload from installed application.");
  return *bytes;
}

}  // namespace kivo::installer
