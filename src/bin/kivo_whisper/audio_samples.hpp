// The sample arithmetic between a decoder's output and the model's input: integer samples to
// floats, interleaved channels to mono, any rate to 16 kHz by linear interpolation (no
// filtering), and the level of the silence gate. Every step is done in the precision and the
// order given here, so a recording gives the same samples on every machine.
// Pure functions and a value type; any thread, one resampler per decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::whisper {

inline constexpr std::uint32_t kModelRate = 16'000;

// Integer samples as floats: signed n-bit times 2^-(n-1) (16 and 24 bits in single precision,
// 32 bits in double and then narrowed; 24-bit values clamped to their range first), unsigned
// 8-bit times 2^-7 minus 1, 64-bit floats narrowed.
float sample_from_u8(std::uint8_t v);
float sample_from_s16(std::int16_t v);
float sample_from_s24(std::int32_t v);
float sample_from_s32(std::int32_t v);
float sample_from_f64(double v);

// Appends one mono sample per frame of `channels` consecutive values of `interleaved`: the
// values added in channel order to a start of -0.0 in single precision, then divided by
// `channels`. A trailing incomplete frame is dropped. One channel or none: appended as they are.
void mix_down(std::span<const float> interleaved, unsigned channels, std::vector<float>& out);

// Linear interpolation from `source_rate` to 16 kHz, fed piece by piece: output i is taken at
// position p = i * r (r = source_rate / 16000 in double precision) between input[k] and
// input[k+1], k = p truncated, at f = p - k narrowed to single precision; past the end input[k+1]
// is input[k]. The output has (input length / r) samples, truncated. Only the inputs that a
// later output still needs are kept, so its memory is the output's.
class LinearResampler {
 public:
  explicit LinearResampler(std::uint32_t source_rate);

  // Appends every output sample that the input so far fully determines.
  void push(std::span<const float> input, std::vector<float>& out);
  // Appends the rest once the input has ended.
  void finish(std::vector<float>& out);

  // Input samples taken so far.
  std::uint64_t consumed() const { return received_; }

 private:
  // Output samples owed for an input of `length` samples.
  std::uint64_t owed(std::uint64_t length) const;
  void emit(std::uint64_t until, bool ended, std::vector<float>& out);

  double ratio_;
  std::uint64_t received_ = 0;  // input samples pushed
  std::uint64_t next_ = 0;      // index of the next output sample
  std::uint64_t kept_from_ = 0; // input index of kept_[0]
  std::vector<float> kept_;
};

// The whole resampling of a finished buffer (what the streaming form gives, in one call).
std::vector<float> resample_to_model_rate(std::span<const float> input, std::uint32_t source_rate);

// The root of the mean square: squares added in sample order to a start of -0.0, divided by
// the count as a float, all in single precision. NaN for no samples.
float signal_level(std::span<const float> samples);

// Below this level a recording is answered as silent without running the model.
inline constexpr float kSilenceLevel = 0.005f;

}  // namespace kivo::whisper
