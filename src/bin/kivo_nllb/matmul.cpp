#include "bin/kivo_nllb/matmul.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <cblas.h>

// KIVO_NLLB_PORTABLE_KERNEL leaves out the vector kernel (the tests build it so once, to run the
// code that machines without AVX2 and FMA run).
#if defined(__x86_64__) && !defined(KIVO_NLLB_PORTABLE_KERNEL)
#define KIVO_NLLB_AVX2_KERNEL 1
#include <immintrin.h>
#endif

#include "platform/env.hpp"

#if defined(KIVO_NLLB_OPENBLAS)
extern "C" void openblas_set_num_threads(int threads);
#endif

namespace kivo::nllb {

namespace {

// Row counts up to this take the weight-streaming kernel (a beam of up to four).
constexpr std::size_t kStreamingRows = 4;
// Below this many weights a product is not worth waking the pool for.
constexpr std::size_t kParallelWeights = std::size_t{1} << 16;
// More parts than threads: a thread the system runs late finds its share taken by the others
// instead of holding up the whole product.
constexpr std::size_t kPartsPerThread = 8;

std::size_t threads_from_environment() {
  if (auto text = platform::env_text("OMP_NUM_THREADS")) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size() && n > 0) return std::min<std::size_t>(n, 256);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 4);
}

void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins for a short while until `done()` holds; false when it still does not. The products of
// one decoding step follow each other microseconds apart, so a thread that waits this long
// before it sleeps is mostly there for the next one without a wake-up through the kernel.
template <typename Done>
bool spin_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if ((i & 63U) == 63U && std::chrono::steady_clock::now() > limit) return false;
    cpu_relax();
  }
}

// A fixed set of workers that take parts of one job at a time from a shared counter.
class Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked for; the caller still does its share
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }

  void run(std::size_t parts, const std::function<void(std::size_t)>& body) {
    std::lock_guard turn(turn_);
    if (workers_.empty() || parts <= 1) {
      for (std::size_t p = 0; p < parts; ++p) body(p);
      return;
    }
    {
      // Under the mutex, so that a worker about to sleep sees the new job first.
      std::lock_guard lock(mutex_);
      body_ = &body;
      parts_ = parts;
      next_.store(0, std::memory_order_relaxed);
      pending_.store(workers_.size(), std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    drain();
    auto finished = [this] { return pending_.load(std::memory_order_acquire) == 0; };
    if (!spin_until(finished)) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, finished);
    }
  }

 private:
  void drain() {
    for (;;) {
      const std::size_t p = next_.fetch_add(1, std::memory_order_relaxed);
      if (p >= parts_) return;
      (*body_)(p);
    }
  }

  void work() {
    std::size_t seen = 0;
    auto woken = [&] {
      return stop_.load(std::memory_order_acquire) || generation_.load(std::memory_order_acquire) != seen;
    };
    for (;;) {
      if (!spin_until(woken)) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, woken);
      }
      if (stop_.load(std::memory_order_acquire)) return;
      seen = generation_.load(std::memory_order_acquire);
      drain();
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::mutex turn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  // Written by run() before the generation moves on, read by the workers after they see it.
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> generation_{0};
  std::atomic<bool> stop_{false};
};

std::size_t configure_threads() {
  const std::size_t threads = threads_from_environment();
#if defined(KIVO_NLLB_OPENBLAS)
  // The engine's own threads split every product; the BLAS computes each part on the thread that
  // asked, so its own workers never run (nor spin beside ours after a product).
  openblas_set_num_threads(1);
#endif
  return threads;
}

Pool& pool() {
  static Pool instance(configure_threads());
  return instance;
}

int blas_int(std::size_t n) { return static_cast<int>(n); }

// ---- the weight-streaming kernel: y[r, j] = x[r, :] . w[j, :] + bias[j] for r < M, j in [j0, j1)

template <int M>
void stream_rows_generic(const float* x, std::size_t in, const float* w, const float* bias, std::size_t j0, std::size_t j1,
                         float* y, std::size_t ldy) {
  for (std::size_t j = j0; j < j1; ++j) {
    const float* row = w + j * in;
    for (int r = 0; r < M; ++r) {
      const float* xr = x + r * in;
      float s[4] = {0, 0, 0, 0};
      std::size_t k = 0;
      for (; k + 4 <= in; k += 4) {
        s[0] += xr[k] * row[k];
        s[1] += xr[k + 1] * row[k + 1];
        s[2] += xr[k + 2] * row[k + 2];
        s[3] += xr[k + 3] * row[k + 3];
      }
      float sum = (s[0] + s[1]) + (s[2] + s[3]);
      for (; k < in; ++k) sum += xr[k] * row[k];
      y[r * ldy + j] = sum + (bias != nullptr ? bias[j] : 0.0F);
    }
  }
}

#if defined(KIVO_NLLB_AVX2_KERNEL)
__attribute__((target("avx2,fma"))) inline float horizontal_sum(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

template <int M>
__attribute__((target("avx2,fma"))) void stream_rows_avx2(const float* x, std::size_t in, const float* w, const float* bias,
                                                          std::size_t j0, std::size_t j1, float* y, std::size_t ldy) {
  for (std::size_t j = j0; j < j1; ++j) {
    const float* row = w + j * in;
    __m256 acc0[M];
    __m256 acc1[M];
    for (int r = 0; r < M; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    std::size_t k = 0;
    for (; k + 16 <= in; k += 16) {
      const __m256 w0 = _mm256_loadu_ps(row + k);
      const __m256 w1 = _mm256_loadu_ps(row + k + 8);
      for (int r = 0; r < M; ++r) {
        acc0[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + r * in + k), acc0[r]);
        acc1[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + r * in + k + 8), acc1[r]);
      }
    }
    for (int r = 0; r < M; ++r) {
      float sum = horizontal_sum(_mm256_add_ps(acc0[r], acc1[r]));
      for (std::size_t kk = k; kk < in; ++kk) sum += x[r * in + kk] * row[kk];
      y[r * ldy + j] = sum + (bias != nullptr ? bias[j] : 0.0F);
    }
  }
}

bool has_avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

template <int M>
void stream_rows(const float* x, std::size_t in, const float* w, const float* bias, std::size_t j0, std::size_t j1, float* y,
                 std::size_t ldy) {
#if defined(KIVO_NLLB_AVX2_KERNEL)
  if (has_avx2_fma()) return stream_rows_avx2<M>(x, in, w, bias, j0, j1, y, ldy);
#endif
  stream_rows_generic<M>(x, in, w, bias, j0, j1, y, ldy);
}

void stream_block(const float* x, std::size_t rows, const Linear& layer, std::size_t j0, std::size_t j1, float* y) {
  switch (rows) {
    case 1: return stream_rows<1>(x, layer.in, layer.weight, layer.bias, j0, j1, y, layer.out);
    case 2: return stream_rows<2>(x, layer.in, layer.weight, layer.bias, j0, j1, y, layer.out);
    case 3: return stream_rows<3>(x, layer.in, layer.weight, layer.bias, j0, j1, y, layer.out);
    default: return stream_rows<4>(x, layer.in, layer.weight, layer.bias, j0, j1, y, layer.out);
  }
}

void stream_linear(const float* x, std::size_t rows, const Linear& layer, float* y) {
  Pool& workers = pool();
  const std::size_t parts = layer.out * layer.in < kParallelWeights ? 1 : std::min(workers.size() * kPartsPerThread, layer.out);
  workers.run(parts, [&](std::size_t part) {
    const std::size_t j0 = layer.out * part / parts;
    const std::size_t j1 = layer.out * (part + 1) / parts;
    stream_block(x, rows, layer, j0, j1, y);
  });
}

}  // namespace

void linear(const float* x, std::size_t rows, const Linear& layer, float* y) {
  if (rows == 0) return;
  if (rows <= kStreamingRows) return stream_linear(x, rows, layer, y);
  // Split by output columns: each part multiplies every row by a block of weight rows.
  Pool& workers = pool();
  const std::size_t parts =
      layer.out * layer.in < kParallelWeights ? 1 : std::min(workers.size() * kPartsPerThread, (layer.out + 63) / 64);
  workers.run(parts, [&](std::size_t part) {
    const std::size_t j0 = layer.out * part / parts;
    const std::size_t j1 = layer.out * (part + 1) / parts;
    float beta = 0.0F;
    if (layer.bias != nullptr) {
      for (std::size_t r = 0; r < rows; ++r) std::memcpy(y + r * layer.out + j0, layer.bias + j0, (j1 - j0) * sizeof(float));
      beta = 1.0F;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas_int(rows), blas_int(j1 - j0), blas_int(layer.in), 1.0F, x,
                blas_int(layer.in), layer.weight + j0 * layer.in, blas_int(layer.in), beta, y + j0, blas_int(layer.out));
  });
}

void matmul_abt(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda, const float* b,
                std::size_t ldb, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  (void)pool();  // the BLAS is set to one thread before its first product
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blas_int(m), blas_int(n), blas_int(k), alpha, a, blas_int(lda), b,
              blas_int(ldb), 0.0F, c, blas_int(ldc));
}

void matmul_ab(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b, std::size_t ldb,
               float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  (void)pool();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, blas_int(m), blas_int(n), blas_int(k), 1.0F, a, blas_int(lda), b,
              blas_int(ldb), 0.0F, c, blas_int(ldc));
}

std::size_t compute_threads() { return pool().size(); }

void parallel_for(std::size_t parts, const std::function<void(std::size_t)>& body) { pool().run(parts, body); }

}  // namespace kivo::nllb
