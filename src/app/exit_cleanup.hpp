// What happens when the window's event loop ends (the window was closed, or SIGINT/SIGTERM
// arrived): the model warm-up is stopped, then the model services this program started are stopped in the fixed order
// translation, speech-to-text, language model, each waited for before the next. The stops
// belong to the service supervision, which installs them; until it does, each is a no-op.
// A stop logs its own "Subprocess terminated" line when it ended a running service; the
// speech-to-text line is written here in every case. A stop that throws is passed over after
// the error line "[KIVO] could not stop <nllb|whisper|inference-sidecar>: <text>".
#pragma once

#include <functional>

namespace kivo::app {

struct SidecarStops {
  // Runs first: a warm-up that is still starting services must not start one after the
  // stops below have run.
  std::function<void()> stop_warmup;
  std::function<void()> stop_nllb;
  std::function<void()> stop_whisper;
  std::function<void()> stop_inference_sidecar;
};

// Replaces the stops (any of them may be empty). Install before the window opens.
void install_sidecar_stops(SidecarStops stops);

enum class RunEvent { ready, exit_requested, exit };

// Acts on RunEvent::exit only; runs on the main thread.
void kill_sidecars_on_exit(RunEvent event);

}  // namespace kivo::app
