// The system's one WAV layout for spoken audio: RIFF/WAVE, a 44-byte header, integer PCM, one
// channel, 24000 samples per second, 16 bits per sample, little-endian. A model sample x
// becomes trunc(clamp(x * 32767, -32768, 32767)); not-a-number becomes 0 (so 1.0 gives 32767,
// -1.0 gives -32767 and -1.5 gives -32768). The 32-bit size fields hold their values modulo
// 2^32. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kivo::models::tts {

inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::string_view kWavDataUrlPrefix = "data:audio/wav;base64,";

std::int16_t pcm16_sample(float x);

// The file's bytes: 44 + 2 × samples.size().
std::string encode_wav(std::span<const float> samples);

// The same file in padded standard base64, without the data-URL prefix.
std::string encode_wav_base64(std::span<const float> samples);

}  // namespace kivo::models::tts
