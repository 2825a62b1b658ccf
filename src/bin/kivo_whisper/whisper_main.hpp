// The kivo_whisper process: load the model, say "Ready on", serve the speech-to-text API on
// 127.0.0.1 at KIVO_WHISPER_PORT ("7783" when unset) until killed.
//   "[kivo-whisper] FATAL: <error>"  the model cannot be had, exit 1;
//   the listener's own lines and exit codes (bin/service/service_listener.hpp) after that.
// Everything goes to standard error. Called once, from main.
#pragma once

namespace kivo::whisper {

inline constexpr unsigned kDefaultWorkers = 0;  // the listener's runtime: one worker per logical CPU

int whisper_process_main();
int whisper_runtime_main();
int whisper_main();

}  // namespace kivo::whisper
