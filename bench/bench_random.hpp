// A small deterministic generator for benchmark inputs, so every run measures the same bytes.
#pragma once

#include <cstdint>

namespace kivo::bench {

class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  double unit() { return static_cast<double>(next() % 1000000) / 1000000.0; }

 private:
  std::uint64_t state_;
};

}  // namespace kivo::bench
