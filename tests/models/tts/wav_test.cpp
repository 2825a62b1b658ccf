// The one WAV layout of spoken audio, byte for byte, and the conversion of model samples.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/tts/wav.hpp"

namespace kivo::models::tts {
namespace {

TEST(Wav, HeaderAndSamplesByteForByte) {
  const std::vector<float> samples{1.0f, -1.0f, -1.5f, std::numeric_limits<float>::quiet_NaN()};
  // The length is passed because the literal holds zero bytes, where a plain C string would end:
  // 44 header bytes and four 2-byte samples make 52. It is split before "data" because a hex
  // escape swallows following hex digits, such as d and a.
  const std::string expected(
      "RIFF\x2C\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\xC0\x5D\x00\x00\x80\xBB\x00\x00\x02\x00\x10\x00"
      "data\x08\x00\x00\x00"
      "\xFF\x7F\x01\x80\x00\x80\x00\x00",
      52);
  EXPECT_EQ(encode_wav(samples), expected);
  EXPECT_EQ(encode_wav_base64(samples), "UklGRiwAAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQgAAAD/fwGAAIAAAA==");
  EXPECT_EQ(encode_wav_base64({}), "UklGRiQAAABXQVZFZm10IBAAAAABAAEAwF0AAIC7AAACABAAZGF0YQAAAAA=");
}

TEST(Wav, SampleConversionClampsAndTruncatesTowardZero) {
  const float inf = std::numeric_limits<float>::infinity();
  // Scaling is by 32767 and the limits apply afterwards: 0.5 gives 16383.5, cut to 16383, while
  // -1.5 gives -49150.5, held at -32768.
  const std::pair<float, std::int16_t> cases[] = {
      {1.0f, 32767},   {-1.0f, -32767}, {-1.5f, -32768}, {1.5f, 32767},     {inf, 32767},
      {-inf, -32768},  {0.5f, 16383},   {-0.5f, -16383}, {-0.00001f, 0},    {0.0f, 0},
      {std::nanf(""), 0},
  };
  for (const auto& [x, pcm] : cases) EXPECT_EQ(pcm16_sample(x), pcm) << x;
}

TEST(Wav, LengthIs44PlusTwicePerSample) {
  for (std::size_t n : {0u, 1u, 24000u, 31200u}) {
    const std::string wav = encode_wav(std::vector<float>(n, 0.25f));
    ASSERT_EQ(wav.size(), 44 + 2 * n);
    // Going through unsigned char keeps a high byte from being sign-extended: 31200 samples make
    // 62400 data bytes, 0xF3C0, with both bytes above 0x7F.
    const auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at])) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 1])) << 8 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 2])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(wav[at + 3])) << 24;
    };
    // The RIFF size leaves out its own field and the tag before it, 8 bytes.
    EXPECT_EQ(u32(4), 36 + 2 * n);
    EXPECT_EQ(u32(40), 2 * n);
  }
}

}  // namespace
}  // namespace kivo::models::tts
