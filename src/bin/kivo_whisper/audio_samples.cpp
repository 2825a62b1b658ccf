/*
 * Converts decoded samples to floats, mixes channels to mono, resamples to the model's rate and
 * measures loudness. The resampler counts inputs and outputs from the start of the recording, not
 * from the current piece, so samples can be fed in chunks. Each push emits what is settled, and
 * one finish after the last push emits the remainder.
 */
#include "bin/kivo_whisper/audio_samples.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::whisper {

float sample_from_u8(std::uint8_t v) { return static_cast<float>(v) * 0.0078125f - 1.0f; }

float sample_from_s16(std::int16_t v) { return static_cast<float>(v) * 3.0517578125e-05f; }

float sample_from_s24(std::int32_t v) {
  const std::int32_t clamped = std::clamp<std::int32_t>(v, -8'388'608, 8'388'607);
  return static_cast<float>(clamped) * 1.1920928955078125e-07f;
}

// A float holds 24 significant bits, fewer than the input has, so scaling in double leaves a
// single rounding at the end.
float sample_from_s32(std::int32_t v) { return static_cast<float>(static_cast<double>(v) * 4.656612873077392578125e-10); }

float sample_from_f64(double v) { return static_cast<float>(v); }

void mix_down(std::span<const float> interleaved, unsigned channels, std::vector<float>& out) {
  if (channels <= 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  const float divisor = static_cast<float>(channels);
  const float* frame = interleaved.data();
  if (channels == 2) {
    // The common case, spelled out so the loop stays simple for the compiler.
    for (std::size_t i = 0; i < frames; ++i, frame += 2) out.push_back((-0.0f + frame[0] + frame[1]) / 2.0f);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i, frame += channels) {
    float sum = -0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += frame[c];
    out.push_back(sum / divisor);
  }
}

LinearResampler::LinearResampler(std::uint32_t source_rate)
    : ratio_(static_cast<double>(source_rate) / static_cast<double>(kModelRate)) {}

// At 48 kHz the ratio is 3, so 10 inputs owe 3 outputs. The negated comparison also turns NaN into
// 0.
std::uint64_t LinearResampler::owed(std::uint64_t length) const {
  const double m = static_cast<double>(length) / ratio_;
  // Saturating, as a float-to-integer conversion that cannot fail.
  if (!(m > 0.0)) return 0;
  if (m >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(m);
}

void LinearResampler::push(std::span<const float> input, std::vector<float>& out) {
  kept_.insert(kept_.end(), input.begin(), input.end());
  received_ += input.size();
  emit(owed(received_), false, out);
}

void LinearResampler::finish(std::vector<float>& out) { emit(owed(received_), true, out); }

void LinearResampler::emit(std::uint64_t until, bool ended, std::vector<float>& out) {
  while (next_ < until) {
    // Computed from the index each time, not by adding the ratio up, so rounding errors do not
    // accumulate.
    const double p = static_cast<double>(next_) * ratio_;
    // At 8 kHz the ratio is 0.5, and inputs {a, b} owe four outputs at positions 0, 0.5, 1 and
    // 1.5. push emits the first two and stops at position 1, which needs a third input; finish
    // then emits b twice.
    const auto k = static_cast<std::uint64_t>(p);
    // Until the input has ended, an output waits for the sample after its position.
    if (!ended && k + 1 >= received_) break;
    const auto f = static_cast<float>(p - static_cast<double>(k));
    // kept_ starts at input kept_from_, so absolute indexes are shifted by it.
    const float s0 = k < received_ ? kept_[k - kept_from_] : 0.0f;
    const float s1 = k + 1 < received_ ? kept_[k + 1 - kept_from_] : s0;
    out.push_back(s0 + (s1 - s0) * f);
    ++next_;
  }
  // Inputs before the next output's position are never read again.
  const auto first_needed = static_cast<std::uint64_t>(static_cast<double>(next_) * ratio_);
  if (first_needed > kept_from_) {
    const std::uint64_t drop = std::min<std::uint64_t>(first_needed - kept_from_, kept_.size());
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    kept_from_ += drop;
  }
}

std::vector<float> resample_to_model_rate(std::span<const float> input, std::uint32_t source_rate) {
  LinearResampler resampler(source_rate);
  std::vector<float> out;
  resampler.push(input, out);
  resampler.finish(out);
  return out;
}

float signal_level(std::span<const float> samples) {
  // For {0.1, -0.1} the squares add up to 0.02, their mean is 0.01 and the level 0.1.
  float sum = -0.0f;
  for (const float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace kivo::whisper
