/*
 * Holds one process-wide atomic pointer to the function table in use; it starts at the constant
 * real table, and a ScopedProbeServices points it at its own copy until it ends.
 */
#include "models/warmup/probe_services.hpp"

#include <atomic>

#include "models/inference_sidecar/supervisor.hpp"
#include "models/nllb_sidecar/nllb_client.hpp"
#include "models/nllb_sidecar/nllb_supervisor.hpp"
#include "models/whisper_sidecar/whisper_client.hpp"
#include "models/whisper_sidecar/whisper_supervisor.hpp"

namespace kivo::models::warmup {
namespace {

constexpr ProbeServices kReal{
    &ensure_whisper, &whisper_transcribe, &nllb::ensure, &nllb::translate, &commands::tts::tts_synthesize,
    &ensure_inference_sidecar,
};

std::atomic<const ProbeServices*> g_services{&kReal};

}  // namespace

const ProbeServices& real_probe_services() { return kReal; }

const ProbeServices& probe_services() { return *g_services.load(); }

// Scopes have to end in reverse order of creation, because each puts back the pointer it found.
// The table is copied into the object, so the caller's may go away sooner.
ScopedProbeServices::ScopedProbeServices(const ProbeServices& services)
    : services_(services), previous_(g_services.load()) {
  g_services.store(&services_);
}

ScopedProbeServices::~ScopedProbeServices() { g_services.store(previous_); }

}  // namespace kivo::models::warmup
