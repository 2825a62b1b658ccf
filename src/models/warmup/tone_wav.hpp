// The recording the speech-to-text warm-up sends: a WAV file of exactly 16,044 bytes, 0.5 s of
// a 220 Hz sine at peak amplitude 4000, 16 kHz mono 16-bit PCM. Every sample is computed in
// single precision, so the file is the same on every machine whose sinf rounds correctly
// (samples 0, 1 and 2 are 0, 345 and 687). Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace kivo::models::warmup {

inline constexpr std::size_t kToneWavBytes = 16'044;

std::string warmup_tone_wav();

}  // namespace kivo::models::warmup
