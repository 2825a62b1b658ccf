// The entry of kivo-triage and the building of the desktop application, in this order:
// crash record handler; data directory and its folders; the event log's session record;
// logging; the command table and the bridge; the application context (built on a thread with
// an 8 MiB stack); the window "main", after which the setup hook starts the start-up thread;
// at the end of the event loop, the task pool stops (a command still waiting for a worker is
// answered that it was not run) and the exit clean-up runs.
//
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) the window is not available:
// one line says so, everything else runs as with a window, and SIGINT or SIGTERM then ends
// the program through the same exit clean-up as closing the window. With a window, SIGINT
// and SIGTERM close it.
#pragma once

#include <filesystem>
#include <span>

#include "platform/log.hpp"

namespace kivo::app {

// Reads the command line: any argument equal to "--benchmark-llm" (exactly) runs the
// language-model benchmark; otherwise the desktop application runs. Returns the exit code.
int program_entry(int argc, char** argv);

bool wants_llm_benchmark(std::span<char* const> args);

int run_llm_benchmark();
int run_desktop_app(int argc, char** argv);

// logs/ in the folder named after the application identifier in the per-user local data
// folder (LOCALAPPDATA, else an absolute XDG_DATA_HOME, else ~/.local/share).
std::filesystem::path app_log_dir();

// Info for every module, debug for kivo_triage and app_lib; standard output, KIVO.log and
// "KIVO Fieldkit.log" in app_log_dir(), rotated above 5,000,000 bytes keeping 3 files.
log::Config desktop_log_config();

}  // namespace kivo::app
