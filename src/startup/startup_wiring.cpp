// The real steps of the start-up sequence: the certificate and onboarding operations of the
// setup commands, the port reclamation, the two listener bodies and the model warm-up.
#include "commands/setup/certificates.hpp"
#include "commands/setup/onboarding.hpp"
#include "startup/listeners.hpp"
#include "startup/startup_sequence.hpp"
#include "startup/warmup.hpp"

namespace kivo::startup {

StartupSteps default_startup_steps() {
  return StartupSteps{
      .load_onboarding_receipt = [] { setup::load_onboarding_receipt(); },
      .onboarding_complete = [] { return setup::ONBOARDING_COMPLETE.load(); },
      .ensure_certificates = [] { return setup::ensure_certificates(); },
      .reclaim_ports = [](std::chrono::steady_clock::time_point start) { return reclaim_service_ports(start); },
      .http_listener = [] { run_http_listener(); },
      .https_listener = [] { run_https_listener(); },
      .run_model_warmup = [] { return run_model_warmup(); },
  };
}

void run_startup_sequence() { run_startup_steps(default_startup_steps()); }

}  // namespace kivo::startup
