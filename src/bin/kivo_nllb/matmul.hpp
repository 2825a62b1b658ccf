// The matrix products of the forward pass, behind one door. A layer applied to many rows (the
// encoder) goes to the BLAS. A layer applied to one row per beam (decoding) goes to a kernel of
// our own that reads every weight once: the BLAS's general product reads a matrix of that shape
// more than once, and decoding is bound by reading the weights. Either way the layer's output
// columns are split over the engine's threads.
//
// The engine's threads: OMP_NUM_THREADS when it holds a positive number, else the smaller of 4
// and the machine's cores. The BLAS itself is held to one thread, the caller's, so that it
// never runs a second set of threads beside these. linear() and parallel_for() may be called
// from several threads, which then take turns on the pool, but never from inside a
// parallel_for() body; matmul_abt() and matmul_ab() run on the calling thread alone and may be
// called anywhere.
#pragma once

#include <cstddef>
#include <functional>

#include "bin/kivo_nllb/model_weights.hpp"

namespace kivo::nllb {

// y[rows, layer.out] = x[rows, layer.in] * weight^T + bias. Rows are packed (no padding).
void linear(const float* x, std::size_t rows, const Linear& layer, float* y);

// c[m, n] = alpha * a[m, k] * b[n, k]^T, row-major with leading dimensions.
void matmul_abt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda, const float* b,
                std::size_t ldb, float* c, std::size_t ldc);

// c[m, n] = a[m, k] * b[k, n], row-major with leading dimensions.
void matmul_ab(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
               float* c, std::size_t ldc);

std::size_t compute_threads();

// Runs body(part) for every part in [0, parts) on the engine's threads (the caller's included)
// and returns when all have run. The body must not throw.
void parallel_for(std::size_t parts, const std::function<void(std::size_t)>& body);

}  // namespace kivo::nllb
