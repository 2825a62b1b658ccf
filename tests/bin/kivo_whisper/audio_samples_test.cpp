// The sample arithmetic between the decoders and the model: conversion to floats, the
// down-mix, the linear resampler fed whole or piece by piece, and the silence level.
#include "bin/kivo_whisper/audio_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kivo::whisper {
namespace {

// Each integer type is divided by half the size of its range, so the lowest value gives exactly -1
// and the highest stays just under 1: (255 - 128) / 128 is 0.9921875 and 32767 / 32768 is
// 0.999969482421875. The highest s32 is the exception, since a float's 24 bits cannot hold
// 2147483647 / 2147483648 and it rounds to 1.
TEST(SampleConversion, IntegerSamplesScaleToTheUnitRange) {
  struct Case {
    const char* what;
    float got;
    float expected;
  };
  const Case cases[] = {
      {"u8 lowest", sample_from_u8(0), -1.0f},
      {"u8 middle", sample_from_u8(128), 0.0f},
      {"u8 highest", sample_from_u8(255), 0.9921875f},
      {"s16 lowest", sample_from_s16(-32768), -1.0f},
      {"s16 half", sample_from_s16(16384), 0.5f},
      {"s16 highest", sample_from_s16(32767), 0.999969482421875f},
      {"s24 highest", sample_from_s24(8'388'607), 0.99999988079071044921875f},
      {"s24 lowest", sample_from_s24(-8'388'608), -1.0f},
      {"s24 above its range is clamped", sample_from_s24(9'000'000), 0.99999988079071044921875f},
      {"s24 below its range is clamped", sample_from_s24(-9'000'000), -1.0f},
      {"s32 lowest", sample_from_s32(std::numeric_limits<std::int32_t>::min()), -1.0f},
      {"s32 smallest step", sample_from_s32(1), 4.656612873077392578125e-10f},
      {"s32 highest", sample_from_s32(std::numeric_limits<std::int32_t>::max()), 1.0f},
      {"f64 narrowed", sample_from_f64(0.1), 0.100000001490116119384765625f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact equality is intended: dividing by a power of two adds no rounding of its own, so a
    // tolerance would only hide a wrong divisor.
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(MixDown, OneSamplePerFrameOfTheTracksChannels) {
  struct Case {
    const char* what;
    std::vector<float> interleaved;
    unsigned channels;
    std::vector<float> expected;
  };
  // Only whole frames count: seven samples of six channels give one output, and one sample of
  // stereo gives none. A channel count of zero is treated like mono, so nothing is divided by it.
  const Case cases[] = {
      {"mono passes as it is", {0.25f, -0.5f, 1.0f}, 1, {0.25f, -0.5f, 1.0f}},
      {"no channel count passes as it is", {0.25f, -0.5f}, 0, {0.25f, -0.5f}},
      {"stereo is the mean", {0.5f, 0.25f, -1.0f, 0.0f}, 2, {0.375f, -0.5f}},
      {"opposite channels cancel", {0.75f, -0.75f, -0.125f, 0.125f}, 2, {0.0f, 0.0f}},
      {"a trailing half frame is dropped", {0.5f, 0.5f, 0.25f}, 2, {0.5f}},
      {"three channels", {0.25f, 0.5f, 0.75f, -0.25f, -0.5f, -0.75f}, 3, {0.5f, -0.5f}},
      {"six channels, one incomplete frame", {1, 1, 1, 1, 1, 1, 1}, 6, {1.0f}},
      {"less than one frame", {0.5f}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out = {9.0f};  // appended to, never replaced
    mix_down(c.interleaved, c.channels, out);
    std::vector<float> expected = {9.0f};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);
  }
}

// Adding -0 to -0 keeps the sign, while +0 plus -0 gives +0, so a sum started at +0 would lose the
// sign of an all-negative-zero frame. The test reads the sign bit because -0 and +0 compare equal.
TEST(MixDown, TheSumStartsAtNegativeZero) {
  std::vector<float> out;
  mix_down(std::vector<float>{-0.0f, -0.0f, -0.0f, 0.0f}, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::signbit(out[0]));   // -0 + -0 + -0
  EXPECT_FALSE(std::signbit(out[1]));  // -0 + -0 + +0
}

// The ratio is the source rate over 16,000. For 44,100 Hz it is 2.75625, and 1,000 / 2.75625 is
// 362.8, cut to 362. Two samples at 48 kHz give 2 / 3, so no output at all.
TEST(Resampler, OutputLengthIsTheInputOverTheRatioTruncated) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  const Case cases[] = {
      {44'100, 1'000, 362}, {48'000, 48'000, 16'000}, {48'000, 2, 0},  {48'000, 3, 1},
      {8'000, 3, 6},        {22'050, 22'050, 16'000}, {11'025, 1, 1},  {32'000, 1, 0},
      {96'000, 1'000, 166}, {44'100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.input << " samples");
    const std::vector<float> input(c.input, 0.5f);
    EXPECT_EQ(resample_to_model_rate(input, c.rate).size(), c.output);
  }
}

TEST(Resampler, FortyFourPointOneKilohertzInterpolatesBetweenItsNeighbours) {
  std::vector<float> input(1'000, 0.0f);
  // The inputs around position 2.75625 are unlike the rest: reading one place too early would mix
  // 0 and 1 and give 0.75625 instead of 1.75625.
  input[0] = 8.0f;
  input[2] = 1.0f;
  input[3] = 2.0f;
  const std::vector<float> out = resample_to_model_rate(input, 44'100);
  ASSERT_EQ(out.size(), 362u);
  EXPECT_EQ(out[0], 8.0f);
  // Position 2.75625: three quarters and a bit of the way from input[2] to input[3].
  EXPECT_EQ(out[1], 1.75625f);
}

TEST(Resampler, FortyEightKilohertzStereoKeepsTheMeanOfEveryThirdFrame) {
  // One second of stereo whose frames all differ: output i is frame 3i's mean exactly.
  std::vector<float> interleaved;
  for (int i = 0; i < 48'000; ++i) {
    interleaved.push_back(static_cast<float>(i % 1000) / 1000.0f);
    interleaved.push_back(static_cast<float>(i % 7) / 8.0f);
  }
  std::vector<float> mono;
  mix_down(interleaved, 2, mono);
  const std::vector<float> out = resample_to_model_rate(mono, 48'000);
  ASSERT_EQ(out.size(), 16'000u);
  const std::size_t probes[] = {0, 1, 2, 333, 7'777, 15'999};
  for (std::size_t i : probes) {
    SCOPED_TRACE(i);
    // Output i sits at input frame 3i, and each frame holds two values, hence index 6i. The sum
    // starts at -0 as it does in mix_down, and the ratio is a whole 3, so interpolation adds
    // nothing and the values match exactly.
    EXPECT_EQ(out[i], (-0.0f + interleaved[6 * i] + interleaved[6 * i + 1]) / 2.0f);
  }
  // Frame 3 worked by hand: 3 / 1000 on the left and 3 / 8 on the right.
  EXPECT_EQ(out[1], (0.003f + 0.375f) / 2.0f);
}

TEST(Resampler, TheLastOutputRepeatsTheLastInputPastTheEnd) {
  // 8 kHz to 16 kHz: outputs at half positions; the last one has no right neighbour.
  const std::vector<float> out = resample_to_model_rate(std::vector<float>{0.0f, 1.0f, 3.0f}, 8'000);
  // The positions are 0, 0.5, 1, 1.5, 2 and 2.5. At 1.5 the result is halfway between 1 and 3,
  // which is 2.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 3.0f}));
}

// The rule itself, written out once over a whole buffer, against the streaming form fed in
// pieces of every size.
std::vector<float> rule(std::span<const float> in, std::uint32_t rate) {
  const double r = static_cast<double>(rate) / 16000.0;
  const auto m = static_cast<std::size_t>(static_cast<double>(in.size()) / r);
  std::vector<float> out;
  for (std::size_t i = 0; i < m; ++i) {
    // Each position is multiplied out from its index instead of adding the ratio again and again,
    // so rounding errors do not build up along the buffer.
    const double p = static_cast<double>(i) * r;
    const auto k = static_cast<std::size_t>(p);
    // The fraction is taken in double and only then narrowed. The streaming form is compared for
    // exact equality, so the order of these conversions matters.
    const auto f = static_cast<float>(p - static_cast<double>(k));
    const float s0 = k < in.size() ? in[k] : 0.0f;
    // Past the end the right neighbour is the left one again, which makes the difference zero and
    // repeats the last input.
    const float s1 = k + 1 < in.size() ? in[k + 1] : s0;
    out.push_back(s0 + (s1 - s0) * f);
  }
  return out;
}

TEST(Resampler, PiecesGiveWhatTheWholeBufferGives) {
  std::vector<float> input;
  // The length 10,007 is prime, so each piece size above one leaves a short last piece, and the
  // size 20,000 covers the buffer in a single push.
  for (int i = 0; i < 10'007; ++i) input.push_back(std::sin(static_cast<float>(i) * 0.01f) + static_cast<float>(i % 5) * 0.1f);
  const std::uint32_t rates[] = {8'000, 11'025, 22'050, 24'000, 44'100, 48'000, 96'000};
  const std::size_t pieces[] = {1, 2, 3, 7, 960, 4'096, 20'000};
  for (std::uint32_t rate : rates) {
    const std::vector<float> expected = rule(input, rate);
    for (std::size_t piece : pieces) {
      SCOPED_TRACE(testing::Message() << rate << " Hz in pieces of " << piece);
      // A new resampler for each pairing, since it carries its position and earlier input from one
      // push to the next.
      LinearResampler resampler(rate);
      std::vector<float> out;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        resampler.push(std::span<const float>(input).subspan(at, n), out);
      }
      // An output that still waits for a right neighbour can be settled only when the input is
      // known to have ended. At 8 kHz that is the last one, at position 10,006.5.
      resampler.finish(out);
      EXPECT_EQ(resampler.consumed(), input.size());
      EXPECT_EQ(out, expected);
    }
  }
}

// For 3 and 4 the mean square is 25 / 2, and its root is 3.5355. Squaring drops the sign, so the
// alternating halves have a level of 0.5 and do not cancel.
TEST(SignalLevel, RootOfTheMeanSquare) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    float level;
  };
  const Case cases[] = {
      {"zeros", {0.0f, 0.0f, 0.0f}, 0.0f},
      {"three and four", {3.0f, 4.0f}, 3.5355339050292969f},
      {"constant", {0.5f, -0.5f, 0.5f, -0.5f}, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(signal_level(c.samples), c.level);
  }
  EXPECT_LT(signal_level(std::vector<float>{0.0049f}), kSilenceLevel);
  // The level of a single sample is its size, so this one sits at the gate. The comparison is
  // strict: a level equal to the gate does not count as silence.
  EXPECT_FALSE(signal_level(std::vector<float>{0.005f}) < kSilenceLevel);
  // Not a number is not below the gate: such a recording goes on to the model.
  EXPECT_TRUE(std::isnan(signal_level(std::vector<float>{std::nanf(""), 1.0f})));
  // With no samples the mean is zero over zero, not a number, so an empty recording does not
  // compare as silent either.
  EXPECT_TRUE(std::isnan(signal_level(std::vector<float>{})));
}

}  // namespace
}  // namespace kivo::whisper
