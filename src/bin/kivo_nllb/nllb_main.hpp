// The kivo_nllb process: load the translation model, put it in its slot, say "Ready on", serve
// the translation API on 127.0.0.1 at KIVO_NLLB_PORT ("7781" when unset) until killed.
//   "[kivo-nllb] Loading model: <folder>", "[kivo-nllb] Model loaded OK"  the load;
//   "[kivo-nllb] FATAL: <load error>"  the model cannot be had: exit 1, nothing listens;
//   the listener's own lines and exit codes (bin/service/service_listener.hpp) after that.
// Every line goes to standard error. No arguments are read. Called once, from main.
#pragma once

namespace kivo::nllb {

int nllb_process_main();
int nllb_runtime_main();
int nllb_main();

}  // namespace kivo::nllb
