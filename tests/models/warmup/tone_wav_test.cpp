// The speech-to-text warm-up's test tone, byte for byte where the layout is fixed.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "models/warmup/tone_wav.hpp"

namespace kivo::models::warmup {
namespace {

std::int16_t sample(const std::string& wav, std::size_t k) {
  const auto lo = static_cast<std::uint8_t>(wav[44 + 2 * k]);
  const auto hi = static_cast<std::uint8_t>(wav[44 + 2 * k + 1]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

TEST(ToneWav, HeaderAndFirstSamplesAreExact) {
  const std::string wav = warmup_tone_wav();
  ASSERT_EQ(wav.size(), 16'044u);
  // RIFF 16036, WAVE, fmt 16, PCM, mono, 16000 Hz, 32000 B/s, align 2, 16 bits, data 16000;
  // then samples 0, 345, 687 (0x0000, 0x0159, 0x02AF).
  const std::string expected_start(
      "RIFF\xa4\x3e\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00"
      "\x02\x00\x10\x00"
      "data\x80\x3e\x00\x00"
      "\x00\x00\x59\x01\xaf\x02",
      50);
  EXPECT_EQ(wav.substr(0, 50), expected_start);
}

TEST(ToneWav, EverySampleStaysWithinThePeakAndTheToneIsThere) {
  const std::string wav = warmup_tone_wav();
  std::int16_t low = 0, high = 0;
  for (std::size_t k = 0; k < 8000; ++k) {
    low = std::min(low, sample(wav, k));
    high = std::max(high, sample(wav, k));
  }
  EXPECT_GE(low, -4000);
  EXPECT_LE(high, 4000);
  // 110 whole periods in half a second: the peaks come close to the amplitude.
  EXPECT_GT(high, 3990);
  EXPECT_LT(low, -3990);
  // Sample 1000 sits at 220 * 1000 / 16000 = 13.75 periods, three quarters into one: near the trough.
  EXPECT_LT(sample(wav, 1000), -3990);
}

}  // namespace
}  // namespace kivo::models::warmup
