// kivo-probe setup: the installer's library and its Linux layer, one call per run, always
// under a test root (KIVO_SETUP_ROOT), so a probe never touches the real system.
#include <charconv>
#include <string>
#include <vector>

#include "installer/desktop_runtime.hpp"
#include "installer/install_log.hpp"
#include "installer/install_registry.hpp"
#include "installer/installer_main.hpp"
#include "installer/release_archive.hpp"
#include "installer/release_version.hpp"
#include "installer/setup_state.hpp"
#include "installer/staged_release.hpp"
#include "json/json_value.hpp"
#include "json/json_write.hpp"
#include "platform/command_line.hpp"
#include "platform/key_store.hpp"
#include "platform/mode_files.hpp"
#include "platform/setup_root.hpp"
#include "probe.hpp"

namespace kivo::probe {
namespace {

// Reads an unsigned number, decimal or hexadecimal after "0x", and accepts it only if the whole
// text is used. "16" and "0x10" both give 16.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  int base = 10;
  // from_chars does not take a prefix itself, so it is cut off first. Only a lower-case x counts:
  // "0X10" stays decimal, stops at the X and is refused.
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The error code covers text without digits and values too large for T, such as 4294967296 for
  // 32 bits. The end check refuses leftovers: "12kb" reads as 12 but stops two characters early.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

int print_json(const json::Value& value) { return print_ok(json::write_compact(value)); }

json::Value version_json(const installer::ReleaseVersion& version) {
  json::Array parts;
  for (std::uint64_t part : version) parts.emplace_back(part);
  return parts;
}

// TEXT is one whole command line in a single argument, so it must be quoted in the shell to reach
// the splitter undivided.
int run_split(Args args) {
  if (args.size() != 1) return print_error("usage: setup split TEXT");
  json::Array parts;
  for (std::string& part : platform::split_command_line(args[0])) parts.emplace_back(std::move(part));
  return print_json(parts);
}

int run_mode(Args args) {
  // The first word is also passed on its own below, and front() on an empty list would be
  // undefined.
  if (args.empty()) return print_error("usage: setup mode ARG...");
  const std::vector<std::string> list(args.begin(), args.end());
  const installer::RunChoice choice = installer::choose_run(list, list.front());
  json::Object out;
  out.set("silent", choice.silent);
  out.set("uninstall", choice.uninstall);
  return print_json(out);
}

int run_version(Args args) {
  if (args.empty() || args.size() > 2) return print_error("usage: setup version A [B]");
  const auto a = installer::parse_release_version(args[0]);
  // A version that cannot be parsed is an answer, not an error: it prints a default JSON value
  // with status 0, as does a comparison where either side fails to parse.
  if (args.size() == 1) return print_json(a ? version_json(*a) : json::Value());
  const auto b = installer::parse_release_version(args[1]);
  if (!a || !b) return print_json(json::Value());
  switch (installer::compare_release_versions(*a, *b)) {
    case installer::VersionOrder::less:
      return print_json("less");
    case installer::VersionOrder::equal:
      return print_json("equal");
    case installer::VersionOrder::greater:
      // Leaves the switch for the return below it, so the function returns a value on every path.
      break;
  }
  return print_json("greater");
}

int run_log_line(Args args) {
  // A wrong word count and an unreadable number both leave this empty, so one check covers them
  // and args is not indexed unless there are three words.
  const auto file_time = args.size() == 3 ? parse_number<std::uint64_t>(args[0]) : std::nullopt;
  if (!file_time) return print_error("usage: setup log-line FILETIME LEVEL MESSAGE");
  return print_ok(installer::install_log_line(*file_time, args[1], args[2]));
}

int run_reg(Args args) {
  // Without words the action is empty, matches no branch and falls through to the usage line.
  const std::string_view action = args.empty() ? std::string_view() : args[0];
  // Tested before the hive is parsed, because here the second word is the install folder and not a
  // hive name.
  if (action == "write-install" && args.size() == 4) {
    const auto kib = parse_number<std::uint32_t>(args[3]);
    if (!kib) return print_error("KIB must be a number 0..4294967295");
    installer::InstallLog log = installer::console_install_log();
    auto written = installer::write_install_registry(std::string(args[1]), std::string(args[2]), *kib, log);
    return written ? print_json(json::Value()) : print_error(written.error().text());
  }
  // An unknown hive leaves this empty, so read and delete are both skipped and the usage line is
  // printed.
  const auto hive = args.size() >= 3 ? platform::parse_hive(args[1]) : std::nullopt;
  if (action == "read" && hive && args.size() == 4) {
    auto key = platform::open_registry_key(*hive, args[2]);
    if (!key) return print_error(key.error().text());
    auto value = key->read(args[3]);
    if (!value) return print_error(value.error().text());
    // The stored value is a variant; the visitor builds the JSON value from whichever type it
    // holds, so each of those types must convert to json::Value.
    return std::visit([](const auto& v) { return print_json(json::Value(v)); }, *value);
  }
  if (action == "delete" && hive && args.size() == 3) {
    auto deleted = platform::delete_registry_tree(*hive, args[2]);
    return deleted ? print_json(json::Value()) : print_error(deleted.error().text());
  }
  return print_error("usage: setup reg write-install INSTALL ACCOUNT KIB | read HKLM|HKCU KEY NAME | delete HKLM|HKCU KEY");
}

int run_message(Args args) {
  const bool silent = args.size() == 4 && args[3] == "--silent";
  // The condition groups as (three words or silent), so four words whose last is not --silent give
  // no style and end in the usage line.
  const auto style = args.size() == 3 || silent ? parse_number<std::uint32_t>(args[0]) : std::nullopt;
  if (!style) return print_error("usage: setup message STYLE TITLE TEXT [--silent]");
  // Has to be set before the message is shown. The call after it takes text before title, the
  // reverse of the command line.
  installer::set_silent_mode(silent);
  return print_json(installer::show_message(args[2], args[1], *style));
}

// The release steps, their log on standard error.
int run_extract(Args args) {
  if (args.size() != 2) return print_error("usage: setup extract ZIP DIR");
  auto bytes = platform::read_whole_file(std::string(args[0]));
  if (!bytes) return print_error(bytes.error().text());
  installer::InstallLog log = installer::console_install_log();
  // The archive is already fully in memory at this point; a read failure has returned earlier,
  // before anything is extracted.
  auto size = installer::extract_release_archive(*bytes, std::string(args[1]), log);
  return size ? print_json(json::Value(*size)) : print_error(size.error());
}

int run_validate(Args args) {
  if (args.size() != 1) return print_error("usage: setup validate DIR");
  auto valid = installer::validate_staged_release(std::string(args[0]));
  return valid ? print_json(json::Value()) : print_error(valid.error().text);
}

int run_promote(Args args) {
  if (args.size() != 3) return print_error("usage: setup promote STAGING INSTALL ROLLBACK");
  installer::InstallLog log = installer::console_install_log();
  auto promoted = installer::promote_staged_release(std::string(args[0]), std::string(args[1]), std::string(args[2]), log);
  return promoted ? print_json(json::Value()) : print_error(promoted.error().text);
}

int run_runtime(Args args) {
  if (args.size() != 1) return print_error("usage: setup runtime STAGING");
  installer::InstallLog log = installer::console_install_log();
  auto bytes = installer::ensure_desktop_runtime(std::string(args[0]), log);
  return bytes ? print_json(json::Value(*bytes)) : print_error(bytes.error().text);
}

// One setup command; run gets the words after the command's name, so its args[0] is the first real
// argument.
struct SetupCommand {
  std::string_view name;
  int (*run)(Args);
};

constexpr SetupCommand kSetupCommands[] = {
    {"split", run_split},     {"mode", run_mode}, {"version", run_version},
    {"log-line", run_log_line}, {"reg", run_reg},   {"message", run_message},
    {"extract", run_extract},   {"validate", run_validate}, {"promote", run_promote},
    {"runtime", run_runtime},
};

}  // namespace

int run_setup(Args args) {
  auto root = platform::read_setup_root();
  // This check must stay ahead of the lookup: without a readable root that is marked as a test
  // root, no setup command runs, not even one that only parses text.
  if (!root || !root->is_test) return print_error(platform::kSetupRootError);
  if (!args.empty()) {
    for (const auto& command : kSetupCommands) {
      // For "setup version A B" the words are version, A and B; dropping the first leaves
      // run_version two, which selects its comparison.
      if (command.name == args[0]) return command.run(args.subspan(1));
    }
  }
  return print_error("usage: setup split|mode|version|log-line|reg|message|extract|validate|promote|runtime ...");
}

}  // namespace kivo::probe
