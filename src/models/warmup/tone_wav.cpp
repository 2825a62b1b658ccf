/*
 * Builds the warm-up recording in memory: a 44-byte WAV header written field by field, then the
 * sine samples, all little-endian whatever the machine's byte order.
 */
#include "models/warmup/tone_wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kivo::models::warmup {
namespace {

constexpr std::uint32_t kSampleRate = 16'000;
constexpr std::uint32_t kSamples = 8'000;
constexpr std::uint32_t kDataBytes = kSamples * 2;

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string warmup_tone_wav() {
  std::string wav;
  wav.reserve(kToneWavBytes);
  wav += "RIFF";
  // The RIFF size leaves out the eight bytes before its end: 36 + 16000 = 16036 for a 16044-byte
  // file.
  put_u32(wav, 36 + kDataBytes);
  wav += "WAVEfmt ";
  put_u32(wav, 16);
  put_u16(wav, 1);  // PCM
  put_u16(wav, 1);  // mono
  put_u32(wav, kSampleRate);
  put_u32(wav, kSampleRate * 2);
  put_u16(wav, 2);
  put_u16(wav, 16);
  wav += "data";
  put_u32(wav, kDataBytes);
  for (std::uint32_t k = 0; k < kSamples; ++k) {
    // Single precision throughout, in this order: a double anywhere would move some samples
    // by one step.
    const float phase = 220.0f * static_cast<float>(k) * 6.2831855f / 16000.0f;
    // For k = 1 the phase is about 0.0864 and the product about 345.1, which the cast below
    // truncates to 345.
    const float value = std::clamp(std::sin(phase) * 4000.0f, -32768.0f, 32767.0f);
    // Through int16_t first, because converting a negative float straight to an unsigned type is
    // undefined.
    put_u16(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
  }
  return wav;
}

}  // namespace kivo::models::warmup
