// What the probes call, as one table of plain functions: the model clients and the synthesis.
// The program always uses the real ones; a test may put a table of its own in place for a
// while (ScopedProbeServices), to make a client answer what no real service would (a blank
// translation, which the client itself already refuses). Any thread.
#pragma once

#include <string>
#include <string_view>

#include "commands/tts/tts_commands.hpp"
#include "platform/result.hpp"
#include "records/model_replies.hpp"
#include "records/speech_requests.hpp"

namespace kivo::models::warmup {

struct ProbeServices {
  Result<std::string> (*ensure_whisper)();
  Result<records::TranscriptionResult> (*whisper_transcribe)(std::string_view audio, std::string_view language,
                                                             bool fast);
  Result<std::string> (*nllb_ensure)();
  Result<std::string> (*nllb_translate)(std::string_view text, std::string_view source, std::string_view target);
  Result<commands::tts::SynthesisResponse> (*tts_synthesize)(const records::SynthesizeRequest& request);
  Status (*ensure_inference_sidecar)();
};

const ProbeServices& real_probe_services();
// The table in use: the test's while a ScopedProbeServices lives, else the real one.
const ProbeServices& probe_services();

// Test seam: `services` is used for the object's lifetime (install it before the probes run,
// end it after they have returned); the previous table comes back after.
class ScopedProbeServices {
 public:
  explicit ScopedProbeServices(const ProbeServices& services);
  ~ScopedProbeServices();
  ScopedProbeServices(const ScopedProbeServices&) = delete;
  ScopedProbeServices& operator=(const ScopedProbeServices&) = delete;

 private:
  ProbeServices services_;
  const ProbeServices* previous_;
};

}  // namespace kivo::models::warmup
