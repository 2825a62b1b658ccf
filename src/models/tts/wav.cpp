/*
 * Packs float samples into a 16-bit mono WAV image in memory: a 44-byte header, then the samples.
 * The put helpers write the low byte first, whatever the machine's byte order.
 */
#include "models/tts/wav.hpp"

#include <cmath>

#include "text/base64.hpp"

namespace kivo::models::tts {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

// The limits are tested before the cast because converting an out-of-range float to an integer is
// undefined; infinities end at the limits too. For example, 0.5 scales to 16383.5 and gives 16383.
std::int16_t pcm16_sample(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = x * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);  // toward zero
}

std::string encode_wav(std::span<const float> samples) {
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);  // modulo 2^32
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // Counts everything after this field: 100 samples give 200 data bytes and 236 here.
  put_u32(out, 36 + data_size);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, 1);  // mono
  put_u32(out, kSampleRate);
  put_u32(out, kSampleRate * 2);  // byte rate
  put_u16(out, 2);                // block align
  put_u16(out, 16);               // bits per sample
  out += "data";
  put_u32(out, data_size);
  for (const float x : samples) put_u16(out, static_cast<std::uint16_t>(pcm16_sample(x)));
  return out;
}

std::string encode_wav_base64(std::span<const float> samples) { return text::base64_encode(encode_wav(samples)); }

}  // namespace kivo::models::tts
