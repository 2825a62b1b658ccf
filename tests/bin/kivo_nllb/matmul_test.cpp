// The products of the forward pass against a plain double-precision computation: every row
// count of the weight-streaming kernel and the BLAS beyond it, widths that leave a tail after
// the vector loop, and layers wide enough to be split over the threads. Built twice: as the
// engine is, and with the portable kernel that machines without AVX2 and FMA run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "bin/kivo_nllb/matmul.hpp"

#if defined(KIVO_NLLB_PORTABLE_KERNEL)
#define MATMUL_SUITE NllbPortableMatmul
#else
#define MATMUL_SUITE NllbMatmul
#endif

namespace kivo::nllb {
namespace {

std::vector<float> values(std::size_t n, float seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(seed + 0.37F * static_cast<float>(i));
  return v;
}

// |a - b| within 1e-5 of the sum of the magnitudes that went into b, the scale of float rounding.
void expect_close(float a, double b, double magnitude) { EXPECT_NEAR(a, b, 1e-5 * magnitude + 1e-6); }

TEST(MATMUL_SUITE, LinearMatchesAPlainProduct) {
  struct Case {
    std::size_t rows, out, in;
    bool bias;
  };
  const Case cases[] = {
      {1, 3, 4, true},       {2, 3, 19, false},  {3, 5000, 19, true}, {4, 70, 40, true},
      {1, 300, 1024, false}, {2, 300, 1024, true}, {5, 5000, 19, true}, {7, 3, 33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.in) + " -> " + std::to_string(c.out));
    const std::vector<float> x = values(c.rows * c.in, 0.3F);
    const std::vector<float> w = values(c.out * c.in, 1.1F);
    const std::vector<float> b = values(c.out, 2.9F);
    std::vector<float> y(c.rows * c.out, -7.0F);
    linear(x.data(), c.rows, Linear{w.data(), c.bias ? b.data() : nullptr, c.out, c.in}, y.data());
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t j = 0; j < c.out; ++j) {
        double sum = c.bias ? b[j] : 0.0;
        double magnitude = std::abs(sum);
        for (std::size_t k = 0; k < c.in; ++k) {
          sum += static_cast<double>(x[r * c.in + k]) * w[j * c.in + k];
          magnitude += std::abs(static_cast<double>(x[r * c.in + k]) * w[j * c.in + k]);
        }
        expect_close(y[r * c.out + j], sum, magnitude);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Row-major with leading dimensions larger than the rows, as attention reads one head's columns.
TEST(MATMUL_SUITE, StridedProductsMatchAPlainProduct) {
  const std::size_t m = 5, n = 6, k = 3, lda = 8, ldb = 9, ldc = 7;
  const std::vector<float> a = values(m * lda, 0.5F);
  const std::vector<float> bt = values(n * ldb, 1.5F);  // n rows of k, for a * b^T
  const std::vector<float> b = values(k * ldb, 2.5F);   // k rows of n, for a * b
  std::vector<float> c(m * ldc, 99.0F);
  matmul_abt(m, n, k, 0.5F, a.data(), lda, bt.data(), ldb, c.data(), ldc);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0;
      for (std::size_t p = 0; p < k; ++p) sum += 0.5 * a[i * lda + p] * bt[j * ldb + p];
      expect_close(c[i * ldc + j], sum, 3.0);
    }
    EXPECT_EQ(c[i * ldc + n], 99.0F);  // the gap between rows is left alone
  }
  matmul_ab(m, n, k, a.data(), lda, b.data(), ldb, c.data(), ldc);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0;
      for (std::size_t p = 0; p < k; ++p) sum += static_cast<double>(a[i * lda + p]) * b[p * ldb + j];
      expect_close(c[i * ldc + j], sum, 3.0);
    }
  }
}

TEST(MATMUL_SUITE, ParallelForRunsEveryPartOnce) {
  for (std::size_t parts : {0, 1, 3, 100}) {
    SCOPED_TRACE(parts);
    std::vector<std::atomic<int>> runs(parts);
    parallel_for(parts, [&](std::size_t p) { runs[p].fetch_add(1); });
    for (std::size_t p = 0; p < parts; ++p) EXPECT_EQ(runs[p].load(), 1) << p;
  }
  EXPECT_GE(compute_threads(), 1U);
}

}  // namespace
}  // namespace kivo::nllb
