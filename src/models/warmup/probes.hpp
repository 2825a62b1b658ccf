// The model warm-up probes: each brings one model's service or engine up and pushes one small
// real request through it. They keep no state, take no arguments, never retry (that is their
// caller's choice) and log nothing of their own; a failure of what they call comes back with
// its text unchanged. Each blocks its thread until done, which for a service that has to be
// started lasts as long as that service's start-up limits allow: callers run them on threads
// of their own (probe_thread.hpp). Shared by the start-up warm-up and the post-download one,
// which may overlap: the service clients serialise their own starts and synthesis its queue.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace kivo::models::warmup {

// ensure_whisper, then the test tone (tone_wav.hpp) through whisper_transcribe with language
// "en" and fast mode off. Any transcript, an empty one included, is a success.
Status warm_up_whisper();

// nllb::ensure, then "Ready" from "en" to "es"; a translation that is blank after trimming
// Unicode white space fails with "NLLB warmup returned no text".
Status warm_up_nllb();

// tts_synthesize of "Ready" (voice "auto", lang "en", speed 1.0); the audio is judged by
// check_kokoro_warmup_audio.
Status warm_up_kokoro();

// The language model: ensure_inference_sidecar itself (started or reused, and ready). No
// prompt is sent.
Status warm_up_llm();

// The judgements of the translation and synthesis probes on what came back.
// "NLLB warmup returned no text" when `translated` is empty or only white space.
Status check_nllb_warmup_text(std::string_view translated);
// `audio` is the synthesis's data text: "data:audio/wav;base64," is dropped when it leads,
// the rest decoded as strict padded standard base64 ("Kokoro warmup audio decode failed: " +
// the decoder's text), and more than 44 bytes (a WAV header) are a success, else "Kokoro
// warmup returned no audio".
Status check_kokoro_warmup_audio(std::string_view audio);

}  // namespace kivo::models::warmup
