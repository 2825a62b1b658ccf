#include "bin/kivo_nllb/nllb_main.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bin/kivo_nllb/nllb_engine.hpp"
#include "bin/kivo_nllb/nllb_service.hpp"
#include "bin/service/service_identity.hpp"
#include "bin/service/service_listener.hpp"
#include "bin/service/service_port.hpp"
#include "bin/service/sidecar_auth.hpp"

namespace kivo::nllb {

namespace {

constexpr service::ServiceIdentity kIdentity{"[kivo-nllb] ", "KIVO_NLLB_PORT", "7781"};
constexpr unsigned kWorkers = 0;  // the listener's runtime: one worker per logical CPU

}  // namespace

int nllb_process_main() { return nllb_runtime_main(); }

// The listener builds its runtime itself, once the model is in its slot and "Ready on" is out
// (and ends the process when it cannot); the blocking pool starts its threads as work comes.
int nllb_runtime_main() { return nllb_main(); }

int nllb_main() {
  const std::string port_text = service::service_port_text(kIdentity);
  auto translator = nllb_load_models();
  if (!translator) {
    service::write_service_line(std::string(kIdentity.tag) + "FATAL: " + translator.error());
    return 1;
  }
  (void)translator_state().fill(std::move(*translator));  // the slot is empty: this is the one start
  http::Handler handler = nllb_service_handler(std::make_shared<service::SidecarTokenCache>());
  return service::run_service_listener(kIdentity, port_text, std::move(handler), nllb_server_options(), kWorkers);
}

}  // namespace kivo::nllb
