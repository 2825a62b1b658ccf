/*
 * Runs the probe program: it prepares the process and its logging, picks a subcommand by the first
 * word and passes it the remaining words, and the subcommand's return value becomes the exit
 * status. The shared helpers take standard input whole and write answers to standard output, with
 * status 0 for a result and 1 for text behind "error: ". The preparation comes before the lookup
 * because a subcommand does all its work inside that one call.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <vector>

#include "platform/descriptor_limit.hpp"
#include "platform/heap_tuning.hpp"
#include "platform/log.hpp"
#include "probe.hpp"

namespace kivo::probe {

std::string read_stdin() {
  std::string data;
  char buf[65536];
  // For 70000 bytes of input the counts are 65536, then 4464, then 0, which ends the loop.
  // Appending by count keeps zero bytes in the data.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
  return data;
}

int print_ok(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Errors share standard output with results, so a caller tells them apart by the exit status as
// well as the prefix.
int print_error(std::string_view text) {
  std::fputs("error: ", stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 1;
}

namespace {

struct Subcommand {
  std::string_view name;
  std::string_view usage;
  int (*run)(Args);
};

constexpr Subcommand kSubcommands[] = {
    {"json", "json compact|pretty            JSON text on stdin, re-written on stdout", run_json},
    {"dirs", "dirs                           data, models and install folders, one per line", run_dirs},
    {"store", "store read-json|write-json|read-bytes|write-bytes PATH", run_store},
    {"token", "token create|read", run_token},
    {"thread-path", "thread-path A B", run_thread_path},
    {"activity", "activity append WHO ACTION TARGET [DETAILS-JSON]", run_activity},
    {"migrate", "migrate                        moves older layouts, prints the count", run_migrate},
    {"record", "record TYPE --value|--text|--text-path [--as-value]   JSON on stdin", run_record},
    {"arg", "arg COMMAND KEY                arguments object on stdin", run_arg},
    {"query", "query RECORD 'QUERY-STRING'", run_query},
    {"cmd", "cmd [--events FILE] COMMAND 'ARGS-JSON'   one desktop command, no window", run_cmd},
    {"serve", "serve                          start-up and listeners, no window; stdin: COMMAND ARGS-JSON lines", run_serve},
    {"assets", "assets                         the embedded front end: SHA256 SIZE KEY lines", run_assets},
    {"setup", "setup split|mode|version|log-line|reg|message ...   the installer, under KIVO_SETUP_ROOT", run_setup},
};

int usage() {
  std::string text = "usage: kivo-probe SUBCOMMAND ...\n";
  for (const auto& sub : kSubcommands) text += fmt::format("  kivo-probe {}\n", sub.usage);
  std::fputs(text.c_str(), stderr);
  return print_error("unknown subcommand");
}

}  // namespace
}  // namespace kivo::probe

int main(int argc, char** argv) {
  kivo::platform::release_large_blocks_promptly();  // as kivo-triage, whose routes `serve` runs
  (void)kivo::platform::raise_descriptor_limit();
  using namespace kivo::probe;
  kivo::log::init({.console = kivo::log::Config::Console::err,
                   .default_level = kivo::log::Level::info,
                   .debug_targets = {"kivo_triage", "app_lib"}});
  if (argc < 2) return usage();
  // The argc check above must come first: with no subcommand, argv + 2 would lie beyond the end of
  // the range. With only a subcommand the range is empty.
  std::vector<std::string_view> words(argv + 2, argv + argc);
  std::string_view name = argv[1];
  for (const auto& sub : kSubcommands) {
    if (sub.name == name) return sub.run(words);
  }
  return usage();
}
