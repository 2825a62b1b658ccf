// The real steps of the start-up sequence: the certificate and onboarding operations of the
// setup commands, the port reclamation, the two listener bodies and the model warm-up.
#include <chrono>

#include "commands/patient_index.hpp"
#include "commands/setup/certificates.hpp"
#include "commands/setup/onboarding.hpp"
#include "startup/listeners.hpp"
#include "startup/startup_sequence.hpp"
#include "platform/log.hpp"
#include "startup/warmup.hpp"

namespace kivo::startup {

StartupSteps default_startup_steps() {
  return StartupSteps{
      .load_onboarding_receipt = [] { setup::load_onboarding_receipt(); },
      .onboarding_complete = [] { return setup::ONBOARDING_COMPLETE.load(); },
      .ensure_certificates = [] { return setup::ensure_certificates(); },
      .reclaim_ports = [](std::chrono::steady_clock::time_point start) { return reclaim_service_ports(start); },
      .build_patient_index =
          [] {
            const auto began = std::chrono::steady_clock::now();
            commands::build_patient_index();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            log::info("app_lib::startup", "[startup] patient index built in {} ms ({} unreadable files)", took.count(),
                      commands::unreadable_patient_files());
          },
      .http_listener = [] { run_http_listener(); },
      .https_listener = [] { run_https_listener(); },
      .run_model_warmup = [] { return run_model_warmup(); },
  };
}

void run_startup_sequence() { run_startup_steps(default_startup_steps()); }

}  // namespace kivo::startup
