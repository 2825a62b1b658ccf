#include "bin/kivo_whisper/whisper_main.hpp"

#include <memory>
#include <string>

#include "bin/kivo_whisper/listen_service.hpp"
#include "bin/kivo_whisper/whisper_lines.hpp"
#include "bin/kivo_whisper/whisper_model.hpp"
#include "bin/service/service_identity.hpp"
#include "bin/service/service_listener.hpp"
#include "bin/service/service_port.hpp"
#include "bin/service/service_router.hpp"

namespace kivo::whisper {

namespace {

constexpr service::ServiceIdentity kIdentity{kTag, "KIVO_WHISPER_PORT", "7783"};

}  // namespace

int whisper_process_main() { return whisper_runtime_main(); }

// The listener builds its runtime itself (and ends the process when it cannot), once the
// model is in place and the "Ready on" line is out.
int whisper_runtime_main() { return whisper_main(); }

int whisper_main() {
  const std::string port_text = service::service_port_text(kIdentity);
  auto model = whisper_load_model();
  if (!model) {
    whisper_line("FATAL: " + model.error());
    return 1;
  }
  http::Handler handler = whisper_service_handler(std::make_shared<service::SidecarTokenCache>());
  return service::run_service_listener(kIdentity, port_text, std::move(handler), service::service_server_options(),
                                       kDefaultWorkers, whisper_line_sink());
}

}  // namespace kivo::whisper
