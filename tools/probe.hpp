// Shared conventions of kivo-probe's subcommands: compact JSON (or the asked-for bytes) on
// standard output and exit 0; "error: <text>" on standard output and exit 1 on failure;
// log lines on standard error as "<LEVEL> <target>: <message>".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kivo::probe {

using Args = std::span<const std::string_view>;  // the words after the subcommand

// Reads all of standard input as bytes.
std::string read_stdin();
// Writes text to standard output as it is (no newline added) and returns 0.
int print_ok(std::string_view text);
// Writes "error: <text>" to standard output and returns 1.
int print_error(std::string_view text);

// Subcommands, one per row of the table in probe_main.cpp.
int run_json(Args args);         // probe_json.cpp
int run_dirs(Args args);         // probe_storage.cpp
int run_store(Args args);        // probe_storage.cpp
int run_token(Args args);        // probe_storage.cpp
int run_thread_path(Args args);  // probe_storage.cpp
int run_activity(Args args);     // probe_storage.cpp
int run_migrate(Args args);      // probe_storage.cpp
int run_record(Args args);       // probe_records.cpp
int run_arg(Args args);          // probe_records.cpp
int run_query(Args args);        // probe_records.cpp
int run_cmd(Args args);          // probe_cmd.cpp
int run_serve(Args args);        // probe_serve.cpp
int run_assets(Args args);       // probe_assets.cpp
int run_setup(Args args);        // probe_setup.cpp

// One desktop command through the window's bridge door, dispatcher and command table
// (probe_cmd.cpp), blocking until its reply is in: ok and the reply's compact JSON, or not ok
// and the rejection as a JSON string. One application serves every call of the process.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};
CommandAnswer answer_desktop_command(std::string_view name, std::string_view args_json);

}  // namespace kivo::probe
