// Kernel benchmark: measures the machine's streaming read bandwidth and FMA peak, then times
// the hot kernels against them. One-thread figures use thread CPU time (see now()).
// Not a test; run by hand: build/tools/bench_kernels [--quick] [qmm] [rows] [qrows] [batch] [cold] [core] [prefill]
// [int8] [matmul] [step] [layers] [llama] [pool] [attention]
//
// Effective GB/s counts the bytes a kernel must touch (weights, scales, biases, activations,
// outputs) once; the ratio compares it with the measured read bandwidth.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "array/kernels/attention.h"
#include "array/kernels/attention_fast.h"
#include "array/kernels/matmul.h"
#include "array/kernels/quantized.h"
#include "array/kernels/quantized_fast.h"
#include "array/kernels/quantized_int8.h"
#include "array/kernels/quantized_prefill.h"
#include "array/thread_pool.h"
#include "bench_util.h"

#ifdef ZO_HAVE_OPENBLAS
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

using namespace zo::array;

using zo::tools::bench::best_time;
using zo::tools::bench::fma_peak;

uint16_t bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

struct QuantWeights {
  int64_t N, K;
  int bits, group;
  bool mxfp4;
  std::vector<uint32_t> w;
  std::vector<uint16_t> scales, biases;  // bf16 (affine)
  std::vector<uint8_t> exps;             // E8M0 scales (mxfp4)
  QuantWeights(int64_t n, int64_t k, int b, int g, std::mt19937& rng, bool mx = false)
      : N(n), K(k), bits(b), group(g), mxfp4(mx) {
    w.resize(size_t(N * K * bits / 32));
    for (auto& v : w) v = uint32_t(rng());
    if (mxfp4) {
      exps.resize(size_t(N * K / g));
      for (auto& e : exps) e = uint8_t(118 + rng() % 6);
      return;
    }
    scales.resize(size_t(N * K / g));
    biases.resize(scales.size());
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    for (auto& s : scales) s = bf16_bits(d(rng));
    for (auto& s : biases) s = bf16_bits(d(rng));
  }
  double bytes() const { return double(w.size()) * 4 + double(scales.size()) * 4 + double(exps.size()); }
  std::string name() const {
    char text[64];
    if (mxfp4) {
      std::snprintf(text, sizeof text, "mxfp4 %lldx%lld (%.0f MB)", (long long)N, (long long)K, bytes() / 1e6);
    } else {
      std::snprintf(text, sizeof text, "%d-bit g%d bf16 %lldx%lld (%.0f MB)", bits, group, (long long)N, (long long)K,
                    bytes() / 1e6);
    }
    return text;
  }
  kernels::QuantMatrix matrix() const {
    kernels::QuantMatrix m;
    m.mode = mxfp4 ? kernels::QuantMode::mxfp4 : kernels::QuantMode::affine;
    m.bits = bits;
    m.group_size = group;
    m.w = w.data();
    m.w_row_stride = K * bits / 32;
    m.scales = mxfp4 ? static_cast<const void*>(exps.data()) : scales.data();
    m.biases = mxfp4 ? nullptr : biases.data();
    m.scale_elem = Dtype::Bfloat16;
    m.s_row_stride = K / group;
    return m;
  }
};

// The arguments of M rows of bf16 x times q into f32 y.
kernels::QmmArgs qmm_args(const QuantWeights& q, const uint16_t* x, int64_t M, float* y) {
  kernels::QmmArgs a;
  a.x = x;
  a.x_elem = Dtype::Bfloat16;
  a.x_row_stride = q.K;
  a.M = M;
  a.N = q.N;
  a.K = q.K;
  a.w = q.matrix();
  a.y = y;
  a.y_elem = Dtype::Float32;
  a.y_row_stride = q.N;
  a.x_token = kernels::next_qmm_token();
  return a;
}

// The quantised product split over blocks of rows (all rows, or 256 for prefill) and 64 columns
// (int8 products: up to 512 rows and 32 columns), as the array operation does.
void run_qmm(const QuantWeights& q, const std::vector<uint16_t>& x, int64_t M, std::vector<float>& y, bool ref,
             bool shared_rows = false) {
  kernels::QmmArgs a = qmm_args(q, x.data(), M, y.data());
  a.shared_rows = shared_rows;
  // As the array operation: the rows of an int8 product quantised once for all threads.
  std::unique_ptr<kernels::QmmInt8Rows> int8_rows;
  if (!ref && M >= kernels::QmmInt8Rows::kChunk && kernels::qmm_int8_supported(a)) {
    int8_rows = std::make_unique<kernels::QmmInt8Rows>(a);
    a.int8_rows = int8_rows.get();
  }
  const int64_t rb = a.int8_rows != nullptr ? std::min<int64_t>(M, 512) : M >= kernels::kQmmPrefillRows ? 256 : M;
  const int64_t cb = a.int8_rows != nullptr ? 32 : 64, nb = (q.N + cb - 1) / cb, mb = (M + rb - 1) / rb;
  parallel_for(nb * mb, cb * q.K * q.bits / 8, [&](int64_t b, int64_t e) {
    for (int64_t it = b; it < e; ++it) {
      const int64_t m = (it / nb) * rb, n0 = (it % nb) * cb;
      if (ref) {
        kernels::quantized_matmul_ref(a, m, std::min(M, m + rb), n0, std::min(q.N, n0 + cb));
      } else {
        kernels::quantized_matmul(a, m, std::min(M, m + rb), n0, std::min(q.N, n0 + cb));
      }
    }
  });
}

// y = x * W^T for a bf16 weight W [N, K] read in place, split over the pool like the array
// operation (blocks of rows and columns).
// plain: W is stored [K, N] row-major instead (a head kept transposed) and read as it is.
void run_matmul(const uint16_t* w, int64_t N, int64_t K, const uint16_t* x, int64_t M, float* y, bool ref,
                bool plain = false) {
  kernels::MatmulArgs p;
  p.a = x;
  p.a_elem = Dtype::Bfloat16;
  p.a_row_stride = K;
  p.a_token = kernels::next_matmul_token();
  p.b = w;
  p.b_elem = Dtype::Bfloat16;
  p.b_row_stride = plain ? N : 1;
  p.b_col_stride = plain ? 1 : K;
  p.M = M;
  p.N = N;
  p.K = K;
  p.y = y;
  p.y_elem = Dtype::Float32;
  p.y_row_stride = N;
  const int64_t rb = M >= 32 ? 256 : M;
  // A plain weight's few rows take blocks of up to 1024 columns, as the array operation does.
  int64_t cb = plain && M < 32 ? 64 * std::clamp<int64_t>(N / (64 * 4 * int64_t(num_threads())), 1, 16) : 64;
  // A few rows against a transposed weight: narrower blocks (down to 16 columns) until every
  // thread has four or more, as the array operation does.
  if (!plain && M < 32)
    while (cb > 16 && (N + cb - 1) / cb < 4 * int64_t(num_threads())) cb /= 2;
  const int64_t mb = (M + rb - 1) / rb, nb = (N + cb - 1) / cb;
  parallel_for(mb * nb, K * cb * 2 * rb, [&](int64_t b, int64_t e) {
    for (int64_t it = b; it < e; ++it) {
      const int64_t m = (it / nb) * rb, n0 = (it % nb) * cb;
      if (ref) {
        kernels::matmul_ref(p, m, std::min(M, m + rb), n0, std::min(N, n0 + cb));
      } else {
        kernels::matmul(p, m, std::min(M, m + rb), n0, std::min(N, n0 + cb));
      }
    }
  });
}

void run_matmul(const std::vector<uint16_t>& w, int64_t N, int64_t K, const std::vector<uint16_t>& x, int64_t M,
                std::vector<float>& y, bool ref, bool plain = false) {
  run_matmul(w.data(), N, K, x.data(), M, y.data(), ref, plain);
}

// Random bf16 values in [-1, 1) on 2 MB pages, as the runtime maps a model's weights: a decode
// step's stream of them crosses no 4 KB page boundary the prefetchers stop at.
class MappedBf16 {
 public:
  MappedBf16(size_t n, std::mt19937& rng) {
    constexpr size_t kHuge = size_t(2) << 20;
    len_ = (n * 2 + kHuge - 1) / kHuge * kHuge + kHuge;
    raw_ = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw_ == MAP_FAILED) {
      std::fprintf(stderr, "bench_kernels: cannot map %zu bytes\n", len_);
      std::exit(1);
    }
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw_) + kHuge - 1) / kHuge * kHuge;
    data_ = reinterpret_cast<uint16_t*>(aligned);
    (void)madvise(data_, len_ - kHuge, MADV_HUGEPAGE);
    std::uniform_real_distribution<float> d(-1, 1);
    for (size_t i = 0; i < n; ++i) data_[i] = bf16_bits(d(rng));
  }
  ~MappedBf16() { munmap(raw_, len_); }
  MappedBf16(const MappedBf16&) = delete;
  MappedBf16& operator=(const MappedBf16&) = delete;
  const uint16_t* data() const { return data_; }

 private:
  size_t len_ = 0;
  void* raw_ = nullptr;
  uint16_t* data_ = nullptr;
};

// The bf16 attention arguments of the attention sections: queries [B, Hq, S, D], keys and
// values [B, Hkv, cap, D] of which L are in use (k and v set by the caller), f32 output.
kernels::AttentionArgs bf16_attention_args(const uint16_t* q, int64_t Hq, int64_t Hkv, int64_t S, int64_t L,
                                           int64_t cap, int64_t D, float* out) {
  kernels::AttentionArgs a;
  a.q = q;
  a.q_elem = Dtype::Bfloat16;
  a.q_strides[0] = Hq * S * D;
  a.q_strides[1] = S * D;
  a.q_strides[2] = D;
  a.k_elem = a.v_elem = Dtype::Bfloat16;
  for (int64_t* st : {a.k_strides, a.v_strides}) {
    st[0] = Hkv * cap * D;
    st[1] = cap * D;
    st[2] = D;
    st[3] = 1;
  }
  a.Hq = Hq;
  a.Hkv = Hkv;
  a.S = S;
  a.L = L;
  a.D = a.Dv = D;
  a.scale = 0.088f;
  a.out = out;
  a.out_elem = Dtype::Float32;
  return a;
}

}  // namespace

constexpr const char* kKernelSections[] = {"qmm",  "rows",   "qrows", "batch",  "cold",  "core", "prefill",
                                           "int8", "matmul", "step",  "layers", "llama", "pool", "attention"};

int kernels_usage(std::FILE* to, int status) {
  std::fprintf(to, "usage: bench_kernels [--quick] [SECTION...]\nsections (none given: all):");
  for (const char* s : kKernelSections) std::fprintf(to, " %s", s);
  std::fprintf(to, "\n");
  return status;
}

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> sections;  // none given: all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") return kernels_usage(stdout, 0);
    if (a == "--quick") {
      quick = true;
    } else if (std::find(std::begin(kKernelSections), std::end(kKernelSections), a) != std::end(kKernelSections)) {
      sections.push_back(a);
    } else {
      std::fprintf(stderr, "bench_kernels: unknown section or option %s\n", a.c_str());
      return kernels_usage(stderr, 2);
    }
  }
  auto want = [&](const char* name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  const int threads = num_threads();
  std::mt19937 rng(7);
  std::printf("threads: %d\n", threads);

  std::printf("load average: %.1f\n", zo::tools::bench::load_average());
  const double bw_all = zo::tools::bench::read_bandwidth();
  set_num_threads(1);
  const double bw_one = zo::tools::bench::read_bandwidth();
  set_num_threads(threads);
  std::printf("read bandwidth: all threads %.1f GB/s, one thread %.1f GB/s\n", bw_all, bw_one);
  const double peak_all = fma_peak();
  set_num_threads(1);
  const double peak_one = fma_peak();
  set_num_threads(threads);
  std::printf("FMA peak (8-float vectors): all threads %.1f GFLOP/s, one thread %.1f GFLOP/s\n\n", peak_all, peak_one);

  // Matrix-vector shapes: square, up and down projections of a 7B model, the LM head.
  const int64_t shapes[][2] = {{1024, 1024}, {4096, 4096}, {4096, 11008}, {11008, 4096}, {151936, 1024}};
  const int cfg_bits[] = {4, 8, 0};  // 0: mxfp4
  if (want("qmm")) {
    std::printf("%-34s %10s %8s %7s   %10s %8s %7s   %8s\n", "quantised matvec (N x K)", "all ms", "GB/s", "ratio",
                "1-thr ms", "GB/s", "ratio", "M=4/M=1");
    for (const int bits : cfg_bits) {
      for (const auto& s : shapes) {
        if (quick && s[0] == 151936) continue;
        QuantWeights q(s[0], s[1], bits == 0 ? 4 : bits, bits == 0 ? 32 : 64, rng, bits == 0);
        std::vector<uint16_t> x(size_t(8 * q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(8 * q.N));
        const double bytes = q.bytes() + double(q.K) * 2 + double(q.N) * 4;
        const double t_all = best_time([&] { run_qmm(q, x, 1, y, false); });
        const double t4 = best_time([&] { run_qmm(q, x, 4, y, false); });
        set_num_threads(1);
        const double t_one = best_time([&] { run_qmm(q, x, 1, y, false); }, 0.3, 2);
        set_num_threads(threads);
        std::printf("%-34s %10.3f %8.1f %7.2f   %10.3f %8.1f %7.2f   %8.2f\n", q.name().c_str(), t_all * 1e3,
                    bytes / t_all / 1e9, bytes / t_all / 1e9 / bw_all, t_one * 1e3, bytes / t_one / 1e9,
                    bytes / t_one / 1e9 / bw_one, t4 / t_all);
        if (s[0] == 4096 && s[1] == 4096) {
          const double t_ref = best_time([&] { run_qmm(q, x, 1, y, true); }, 0.3, 2);
          std::printf("%-34s %10.3f %8.1f %7.2f   (scalar reference)\n", "", t_ref * 1e3, bytes / t_ref / 1e9,
                      bytes / t_ref / 1e9 / bw_all);
        }
      }
    }
  }

  // Products of a few rows (batched decode, verify windows) on one thread with weights in
  // cache: the cost of M rows against one row shows how well the kernel shares each unpacked
  // weight block between the rows.
  if (want("rows")) {
    std::printf("%-34s", "few-row products, 1 thread (N x K)");
    const int64_t row_counts[] = {1, 2, 3, 4, 5, 8, 12, 16};
    for (const int64_t M : row_counts) std::printf(" %7s%-2lld", "M=", (long long)M);
    std::printf("\n");
    const int64_t row_shapes[][2] = {{1024, 1024}, {1024, 3072}};
    set_num_threads(1);
    for (const int bits : cfg_bits) {
      for (const auto& s : row_shapes) {
        QuantWeights q(s[0], s[1], bits == 0 ? 4 : bits, bits == 0 ? 32 : 64, rng, bits == 0);
        std::vector<uint16_t> x(size_t(16 * q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(16 * q.N));
        double t1 = 0;
        // Then the same rows as shared rows (batched decode, verify windows), which take the
        // int8 path from ZO_MLX_INT8_SHARED_ROWS rows; costs against the exact one-row product.
        for (const bool shared : {false, true}) {
          std::printf("%-34s", (q.name() + (shared ? " shared" : "")).c_str());
          for (const int64_t M : row_counts) {
            const double t = best_time([&] { run_qmm(q, x, M, y, false, shared); }, 0.2, 3);
            if (M == 1 && !shared) t1 = t;
            std::printf(" %9.2f", t / t1);
          }
          std::printf("   (M=1: %.1f us, %.1f GFLOP/s)\n", t1 * 1e6, 2.0 * double(q.N * q.K) / t1 / 1e9);
        }
      }
    }
    set_num_threads(threads);
    std::printf("\n");
  }

  // A few rows (one per decoding stream) through the exact float quantised product, against
  // the down projection of a 1.7B model, the down projection and LM head of a 360M one: ms on
  // all threads and on one, and the cost of M rows against one (x/M=1). Each weight block
  // should be read and unpacked once for all M rows, so that M rows cost M times the rows'
  // multiply-adds and not M times the unpacking.
  if (want("qrows")) {
    std::printf("%-34s %12s %12s %12s %12s %12s\n", "quantised few rows, ms (x/M=1)", "M=1", "M=2", "M=4", "M=8",
                "M=16");
    const int64_t q_shapes[][2] = {{2048, 8192}, {960, 2560}, {49152, 960}};
    for (const int bits : {4, 8}) {
      for (const auto& s : q_shapes) {
        if (quick && s[0] == 49152) continue;
        const QuantWeights q(s[0], s[1], bits, 64, rng, false);
        std::vector<uint16_t> x(size_t(16 * q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(16 * q.N));
        for (const int thr : {threads, 1}) {
          set_num_threads(thr);
          std::printf("%-34s", (q.name() + (thr == 1 ? " 1 thr" : " all")).c_str());
          double t1 = 0;
          for (const int64_t M : {1, 2, 4, 8, 16}) {
            const double t = best_time([&] { run_qmm(q, x, M, y, false); }, 0.4, 3);
            if (M == 1) t1 = t;
            std::printf(" %7.3f/%-4.2f", t * 1e3, t / t1);
          }
          std::printf("\n");
        }
        set_num_threads(threads);
      }
    }
    std::printf("\n");
  }

  // The 4-bit products of a batched decode step of a SmolLM2-360M-sized model (hidden 960,
  // intermediate 2560, vocabulary 49152; gate and up as one product): microseconds for 1, 4
  // and 8 rows on one thread, with the weights hot in cache and cold (a fresh copy each call,
  // as a decode step reads them), and the cost of M rows against one.
  if (want("batch")) {
    std::printf("%-34s %9s %9s %9s %7s %7s\n", "batched decode, 1 thread (N x K)", "M=1 us", "M=4 us", "M=8 us", "4/1",
                "8/1");
    const int64_t batch_shapes[][2] = {{5120, 960}, {960, 2560}, {49152, 960}};
    set_num_threads(1);
    for (const auto& s : batch_shapes) {
      const QuantWeights q(s[0], s[1], 4, 64, rng, false);
      std::vector<uint16_t> x(size_t(8 * q.K));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> y(size_t(8 * q.N));
      for (const bool cold : {false, true}) {
        std::vector<QuantWeights> copies;
        if (cold) copies.assign(size_t(std::max(2.0, std::ceil(256e6 / q.bytes()))), q);
        size_t next = 0;
        double t[3];
        const int64_t counts[3] = {1, 4, 8};
        for (int i = 0; i < 3; ++i) {
          t[i] = best_time([&] { run_qmm(cold ? copies[next++ % copies.size()] : q, x, counts[i], y, false); }, 0.3, 5);
        }
        std::printf("%-34s %9.1f %9.1f %9.1f %7.2f %7.2f\n", (q.name() + (cold ? " cold" : " hot")).c_str(), t[0] * 1e6,
                    t[1] * 1e6, t[2] * 1e6, t[1] / t[0], t[2] / t[0]);
      }
    }
    set_num_threads(threads);
    std::printf("\n");
  }

  // The same products with cold weights, as in decoding: every call reads another copy of the
  // matrix, and the copies together are far larger than the caches, so the weights come from
  // memory. The table above reuses one matrix, which the L3 cache serves when it fits.
  if (want("cold")) {
    std::printf("\n%-34s %10s %8s %7s   %10s %8s %7s   %8s %8s\n", "cold weights (N x K)", "all ms", "GB/s", "ratio",
                "1-thr ms", "GB/s", "ratio", "M=4/M=1", "1-thr");
    for (const int bits : cfg_bits) {
      for (const auto& s : shapes) {
        if (quick && s[0] == 151936) continue;
        const QuantWeights q(s[0], s[1], bits == 0 ? 4 : bits, bits == 0 ? 32 : 64, rng, bits == 0);
        constexpr double kColdBytes = 512e6;
        std::vector<QuantWeights> copies(size_t(std::max(2.0, std::ceil(kColdBytes / q.bytes()))), q);
        std::vector<uint16_t> x(size_t(8 * q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(8 * q.N));
        const double bytes = q.bytes() + double(q.K) * 2 + double(q.N) * 4;
        size_t next = 0;
        auto cold = [&](int64_t M) { run_qmm(copies[next++ % copies.size()], x, M, y, false); };
        const double t_all = best_time([&] { cold(1); });
        const double t4 = best_time([&] { cold(4); });
        set_num_threads(1);
        const double t_one = best_time([&] { cold(1); }, 0.3, 2);
        const double t4_one = best_time([&] { cold(4); }, 0.3, 2);
        set_num_threads(threads);
        std::printf("%-34s %10.3f %8.1f %7.2f   %10.3f %8.1f %7.2f   %8.2f %8.2f\n", q.name().c_str(), t_all * 1e3,
                    bytes / t_all / 1e9, bytes / t_all / 1e9 / bw_all, t_one * 1e3, bytes / t_one / 1e9,
                    bytes / t_one / 1e9 / bw_one, t4 / t_all, t4_one / t_one);
      }
    }
    std::printf("\n");
  }

  // One-row products of a decode step on one core (thread CPU time), with the weights in the
  // core's caches (one copy, reused) and cold (from memory): what one core streams against its
  // plain read bandwidth, and the core cycles per 64 weights (the clock estimated from the FMA
  // peak: two 8-float FMAs a cycle). Well under the read bandwidth hot or cold, the kernel is
  // compute bound; at it, memory bound.
  if (want("core")) {
    const double ghz = peak_one / 32.0;
    std::printf("one core, one-row products (clock about %.2f GHz)\n", ghz);
    std::printf("%-34s %9s %7s %7s %8s   %9s %7s %7s %8s\n", "(N x K)", "hot us", "GB/s", "ratio", "cyc/64w", "cold us",
                "GB/s", "ratio", "cyc/64w");
    const int64_t core_shapes[][2] = {{512, 2048},  {1024, 1024}, {2048, 2048}, {5632, 2048}, {2048, 5632},
                                      {8192, 2048}, {2048, 8192}, {768, 2048},  {2048, 768}};
    set_num_threads(1);
    for (const int bits : {4, 8}) {
      for (const auto& s : core_shapes) {
        if (quick && bits == 8) continue;
        const QuantWeights q(s[0], s[1], bits, 64, rng);
        constexpr double kColdBytes = 256e6;
        std::vector<QuantWeights> copies(size_t(std::max(2.0, std::ceil(kColdBytes / q.bytes()))), q);
        std::vector<uint16_t> x(size_t(q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(q.N));
        const double bytes = q.bytes() + double(q.K) * 2 + double(q.N) * 4;
        const double cycles_per_run = double(q.N * q.K) / 64.0 / (ghz * 1e9);
        size_t next = 0;
        const double t_hot = best_time([&] { run_qmm(q, x, 1, y, false); }, 0.3, 5);
        const double t_cold = best_time([&] { run_qmm(copies[next++ % copies.size()], x, 1, y, false); }, 0.3, 5);
        std::printf("%-34s %9.1f %7.1f %7.2f %8.2f   %9.1f %7.1f %7.2f %8.2f\n", q.name().c_str(), t_hot * 1e6,
                    bytes / t_hot / 1e9, bytes / t_hot / 1e9 / bw_one, t_hot / cycles_per_run, t_cold * 1e6,
                    bytes / t_cold / 1e9, bytes / t_cold / 1e9 / bw_one, t_cold / cycles_per_run);
      }
    }
    // Every thread that takes part in a product first converts and reorders the row of x.
    for (const int64_t K : {int64_t(2048), int64_t(8192)}) {
      const QuantWeights q(64, K, 4, 64, rng);
      std::vector<uint16_t> x(static_cast<size_t>(K));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> xp(static_cast<size_t>(K)), xsum(static_cast<size_t>(K / 64));
      const kernels::QmmArgs a = qmm_args(q, x.data(), 1, nullptr);
      constexpr int kReps = 100;  // the clock is read per batch: a read costs about a microsecond
      const double t = best_time(
          [&] {
            for (int i = 0; i < kReps; ++i) kernels::qmm_fast_prepare_x(a, 0, 1, xp.data(), xsum.data());
          },
          0.2, 5);
      std::printf("x row of %lld bf16 prepared for the kernel: %.2f us\n", (long long)K, t / kReps * 1e6);
    }
    set_num_threads(threads);
    std::printf("\n");
  }

  // Prefill: M = 512 rows through the quantised product, against sgemm on f32 weights.
  if (want("prefill")) {
    std::printf("%-34s %10s %8s   %10s %8s %7s   %10s %8s %7s\n", "prefill M=512 4-bit g64 (N x K)", "ms", "GFLOP/s",
                "sgemm ms", "GFLOP/s", "ratio", "1-thr ms", "GFLOP/s", "ratio");
    const int64_t pre_shapes[][2] = {{1024, 1024}, {4096, 4096}, {11008, 4096}, {4096, 11008}};
    for (const auto& s : pre_shapes) {
      const int64_t M = 512;
      QuantWeights q(s[0], s[1], 4, 64, rng);
      std::vector<uint16_t> x(size_t(M * q.K));
      std::vector<float> xf(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        x[i] = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        uint32_t u = uint32_t(x[i]) << 16;
        std::memcpy(&xf[i], &u, 4);
      }
      std::vector<float> y(size_t(M * q.N));
      const double flops = 2.0 * double(M) * double(q.N) * double(q.K);
      const double t = best_time([&] { run_qmm(q, x, M, y, false); }, 1.0, 2);
      // One thread (thread CPU time): steadier than the pool's figure on a busy machine.
      const bool one = !quick && q.N * q.K <= 4096 * 4096;
      set_num_threads(1);
      const double t1 = one ? best_time([&] { run_qmm(q, x, M, y, false); }, 0.5, 1) : 0.0;
      set_num_threads(threads);
      double t_blas = 0, t_blas1 = 0;
#ifdef ZO_HAVE_OPENBLAS
      std::vector<float> wf(size_t(q.N * q.K));
      const kernels::QuantMatrix qm = q.matrix();
      for (int64_t n = 0; n < q.N; ++n) kernels::dequantize_row(qm, n, q.K, wf.data() + n * q.K);
      auto sgemm = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(q.N), int(q.K), 1.0f, xf.data(), int(q.K),
                    wf.data(), int(q.K), 0.0f, y.data(), int(q.N));
      };
      openblas_set_num_threads(threads);
      t_blas = best_time(sgemm, 1.0, 2);
      if (one) {
        openblas_set_num_threads(1);
        t_blas1 = best_time(sgemm, 0.5, 1);
        openblas_set_num_threads(threads);
      }
#endif
      char name[64];
      std::snprintf(name, sizeof name, "%lldx%lld", (long long)q.N, (long long)q.K);
      std::printf("%-34s %10.2f %8.1f   %10.2f %8.1f %7.2f", name, t * 1e3, flops / t / 1e9, t_blas * 1e3,
                  t_blas > 0 ? flops / t_blas / 1e9 : 0.0, t_blas > 0 ? t_blas / t : 0.0);
      if (one) {
        std::printf("   %10.2f %8.1f %7.2f", t1 * 1e3, flops / t1 / 1e9, t_blas1 > 0 ? t_blas1 / t1 : 0.0);
      }
      std::printf("\n");
    }
  }

  // The int8 prefill products (quantized_int8.h) of the 1.1B Llama geometry's shapes, M = 512,
  // on each instruction choice this CPU has: G multiply-adds/s and the fraction of that
  // choice's own dot-product peak, one thread (thread CPU time) and all threads.
  if (want("int8")) {
    const int choices = kernels::qmm_int8_choices_for_test();
    const int64_t i8_shapes[][2] = {{2048, 2048}, {512, 2048}, {8192, 2048}, {2048, 8192}};
    for (int choice = 0; choice < choices; ++choice) {
      kernels::qmm_int8_choice_for_test(choice);
      set_num_threads(1);
      const double peak1 = zo::tools::bench::int8_dot_peak();
      set_num_threads(threads);
      const double peak = zo::tools::bench::int8_dot_peak();
      std::printf("int8 %s: peak one thread %.0f, all threads %.0f G multiply-adds/s\n",
                  kernels::qmm_int8_instruction(), peak1, peak);
      std::printf("%-34s %10s %8s %7s   %10s %8s %7s\n", "  M=512 4-bit g64 (N x K)", "all ms", "G MAC/s", "peak",
                  "1-thr ms", "G MAC/s", "peak");
      for (const auto& s : i8_shapes) {
        const int64_t M = 512;
        QuantWeights q(s[0], s[1], 4, 64, rng);
        std::vector<uint16_t> x(size_t(M * q.K));
        for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
        std::vector<float> y(size_t(M * q.N));
        const double macs = double(M) * double(q.N) * double(q.K);
        const double t = best_time([&] { run_qmm(q, x, M, y, false); }, 1.0, 3);
        set_num_threads(1);
        const double t1 = best_time([&] { run_qmm(q, x, M, y, false); }, 1.0, 2);
        set_num_threads(threads);
        char name[64];
        std::snprintf(name, sizeof name, "  %lldx%lld", (long long)q.N, (long long)q.K);
        std::printf("%-34s %10.2f %8.0f %7.2f   %10.2f %8.0f %7.2f\n", name, t * 1e3, macs / t / 1e9,
                    macs / t / 1e9 / peak, t1 * 1e3, macs / t1 / 1e9, macs / t1 / 1e9 / peak1);
      }
    }
    kernels::qmm_int8_choice_for_test(0);
    // The row threshold (ZO_MLX_INT8_PREFILL_ROWS): int8 against the float prefill kernels at
    // the smallest row counts the int8 path may take, one thread.
    std::printf("%-34s %10s %10s %7s\n", "  rows 2048x2048 4-bit g64, 1 thread", "float ms", "int8 ms", "ratio");
    for (const int64_t M : {32, 64, 128}) {
      QuantWeights q(2048, 2048, 4, 64, rng);
      std::vector<uint16_t> x(size_t(M * q.K));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> y(size_t(M * q.N));
      set_num_threads(1);
      kernels::qmm_int8_enable_for_test(false);
      const double tf = best_time([&] { run_qmm(q, x, M, y, false); }, 0.5, 3);
      kernels::qmm_int8_enable_for_test(true);
      const double ti = best_time([&] { run_qmm(q, x, M, y, false); }, 0.5, 3);
      set_num_threads(threads);
      std::printf("  M=%-31lld %10.3f %10.3f %7.2f\n", (long long)M, tf * 1e3, ti * 1e3, tf / ti);
    }
    std::printf("\n");
  }

  // Float products with bf16 weights read transposed (a linear layer, the LM head): M = 1
  // against the read bandwidth, M = 512 against the FMA peak and OpenBLAS sgemm on f32 copies.
  if (want("matmul")) {
    std::printf("\n%-34s %10s %8s %7s   %10s %8s %7s\n", "bf16 matvec x*W^T (N x K)", "all ms", "GB/s", "ratio",
                "1-thr ms", "GB/s", "ratio");
    const int64_t mv_shapes[][2] = {{4096, 4096}, {11008, 4096}, {151936, 1024}};
    for (const auto& s : mv_shapes) {
      if (quick && s[0] == 151936) continue;
      const int64_t N = s[0], K = s[1];
      std::vector<uint16_t> w(static_cast<size_t>(N * K)), x(static_cast<size_t>(K));
      for (auto& v : w) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> y(static_cast<size_t>(N));
      const double bytes = double(N * K) * 2 + double(K) * 2 + double(N) * 4;
      const double t = best_time([&] { run_matmul(w, N, K, x, 1, y, false); });
      set_num_threads(1);
      const double t1 = best_time([&] { run_matmul(w, N, K, x, 1, y, false); }, 0.3, 2);
      set_num_threads(threads);
      char name[64];
      std::snprintf(name, sizeof name, "%lldx%lld (%.0f MB)", (long long)N, (long long)K, double(N * K) * 2 / 1e6);
      std::printf("%-34s %10.3f %8.1f %7.2f   %10.3f %8.1f %7.2f\n", name, t * 1e3, bytes / t / 1e9,
                  bytes / t / 1e9 / bw_all, t1 * 1e3, bytes / t1 / 1e9, bytes / t1 / 1e9 / bw_one);
      if (N == 4096 && K == 4096) {
        const double t_ref = best_time([&] { run_matmul(w, N, K, x, 1, y, true); }, 0.3, 1);
        std::printf("%-34s %10.3f %8.1f %7.2f   (scalar reference)\n", "", t_ref * 1e3, bytes / t_ref / 1e9,
                    bytes / t_ref / 1e9 / bw_all);
      }
    }
    // A few rows (one per decoding stream) against a weight larger than the caches: each row
    // after the first should cost far less than the weight's read.
    std::printf("%-34s %10s %10s %10s %10s %10s\n", "bf16 few rows, ms (x/M=1)", "M=1", "M=2", "M=4", "M=8", "M=16");
    const int64_t few_shapes[][3] = {{11008, 4096, 0}, {49152, 960, 1}};
    for (const auto& s : few_shapes) {
      const int64_t N = s[0], K = s[1];
      const bool plain = s[2] != 0;
      if (quick && plain) continue;
      std::vector<uint16_t> w(size_t(N * K)), x(size_t(16 * K));
      for (auto& v : w) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> y(size_t(16 * N));
      char name[64];
      std::snprintf(name, sizeof name, "%s %lldx%lld", plain ? "x*W [K,N]" : "x*W^T", (long long)N, (long long)K);
      std::printf("%-34s", name);
      double t1 = 0;
      for (int64_t M : {1, 2, 4, 8, 16}) {
        const double t = best_time([&] { run_matmul(w, N, K, x, M, y, false, plain); }, 0.4, 3);
        if (M == 1) t1 = t;
        std::printf(" %6.2f/%-3.2f", t * 1e3, t / t1);
      }
      std::printf("\n");
    }
    std::printf("%-34s %10s %8s %7s   %10s %8s %7s   %8s\n", "bf16 GEMM M=512 x*W^T (N x K)", "all ms", "GFLOP/s",
                "ratio", "1-thr ms", "GFLOP/s", "ratio", "/sgemm");
    const int64_t mm_shapes[][2] = {{1024, 1024}, {4096, 4096}};
    for (const auto& s : mm_shapes) {
      const int64_t N = s[0], K = s[1], M = 512;
      std::vector<uint16_t> w(size_t(N * K)), x(size_t(M * K));
      for (auto& v : w) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
      std::vector<float> y(size_t(M * N));
      const double flops = 2.0 * double(M) * double(N) * double(K);
      const double t = best_time([&] { run_matmul(w, N, K, x, M, y, false); }, 1.0, 2);
      set_num_threads(1);
      const double t1 = best_time([&] { run_matmul(w, N, K, x, M, y, false); }, 0.5, 1);
      set_num_threads(threads);
      double t_blas = 0;
#ifdef ZO_HAVE_OPENBLAS
      std::vector<float> wf(w.size()), xf(x.size());
      for (size_t i = 0; i < w.size(); ++i) wf[i] = kernels::bf16_to_f32(w[i]);
      for (size_t i = 0; i < x.size(); ++i) xf[i] = kernels::bf16_to_f32(x[i]);
      openblas_set_num_threads(threads);
      t_blas = best_time(
          [&] {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0f, xf.data(), int(K),
                        wf.data(), int(K), 0.0f, y.data(), int(N));
          },
          1.0, 2);
#endif
      char name[64];
      std::snprintf(name, sizeof name, "%lldx%lld", (long long)N, (long long)K);
      std::printf("%-34s %10.2f %8.1f %7.2f   %10.2f %8.1f %7.2f   %8.2f\n", name, t * 1e3, flops / t / 1e9,
                  flops / t / 1e9 / peak_all, t1 * 1e3, flops / t1 / 1e9, flops / t1 / 1e9 / peak_one,
                  t_blas > 0 ? t_blas / t : 0.0);
    }
  }

  // One decode step's quantised products for a 0.6B-geometry model (28 layers of q, k, v, o,
  // gate, up, down at hidden 1024, 4-bit g64), run back to back: small matrices (0.5-1.7 MB)
  // where the pool's hand-off and join weigh as much as the kernel.
  if (want("layers")) {
    const int64_t layer_shapes[][2] = {{2048, 1024}, {1024, 1024}, {1024, 1024}, {1024, 2048},
                                       {3072, 1024}, {3072, 1024}, {1024, 3072}};
    std::vector<QuantWeights> mats;
    double bytes = 0;
    for (const auto& s : layer_shapes) {
      mats.emplace_back(s[0], s[1], 4, 64, rng);
      bytes += mats.back().bytes();
    }
    // Every layer has its own weights in a real model: cycle through enough copies that they
    // do not stay in the caches.
    const int copies = 8, layers = 28;
    std::vector<std::vector<QuantWeights>> all(size_t(copies), mats);
    std::vector<uint16_t> x(size_t(3072 * 4));
    for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<float> y(size_t(3072 * 4));
    std::printf("\n%-34s %10s %8s %7s   %10s %8s %7s\n", "0.6B decode products (28 layers)", "all ms", "GB/s", "ratio",
                "1-thr ms", "GB/s", "ratio");
    for (const int64_t M : {int64_t(1), int64_t(4)}) {
      auto step = [&] {
        for (int l = 0; l < layers; ++l)
          for (const auto& q : all[size_t(l % copies)]) run_qmm(q, x, M, y, false);
      };
      const double t = best_time(step, 0.5, 3);
      set_num_threads(1);
      const double t1 = best_time(step, 0.5, 2);
      set_num_threads(threads);
      const double b = bytes * layers / 1e9;
      char name[64];
      std::snprintf(name, sizeof(name), "M=%d, %.1f MB per layer", int(M), bytes / 1e6);
      std::printf("%-34s %10.3f %8.1f %7.2f   %10.3f %8.1f %7.2f\n", name, t * 1e3, b / t, b / t / bw_all, t1 * 1e3,
                  b / t1, b / t1 / bw_one);
    }
  }

  // One decode step's quantised products for the 1.1B Llama geometry (16 layers, hidden 2048,
  // 32/8 heads of 64, FFN 8192, 4-bit g64) in the four pool jobs a layer of a converted pack
  // runs: q, k and v together (one packed matrix there), o, gate and up together, down; every
  // layer its own weights. Nothing runs between the jobs, so the fraction is what the products
  // alone stream of the long-stream bandwidth: the step's ceiling without its small operations
  // and attention. Steps in which a pool thread missed a long job (its CPU taken by the host
  // of a virtual machine) are counted apart, as bench_decode does.
  if (want("llama")) {
    const int64_t groups[][3][2] = {{{2048, 2048}, {512, 2048}, {512, 2048}},
                                    {{2048, 2048}, {0, 0}, {0, 0}},
                                    {{8192, 2048}, {8192, 2048}, {0, 0}},
                                    {{2048, 8192}, {0, 0}, {0, 0}}};
    constexpr int kLayers = 16;
    std::vector<std::vector<std::vector<QuantWeights>>> layers(kLayers);
    double bytes = 0;
    for (auto& layer : layers) {
      for (const auto& g : groups) {
        layer.emplace_back();
        for (const auto& s : g)
          if (s[0] > 0) {
            layer.back().emplace_back(s[0], s[1], 4, 64, rng);
            bytes += layer.back().back().bytes();
          }
      }
    }
    std::vector<uint16_t> x(size_t(8192));
    for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<std::vector<float>> ys(3, std::vector<float>(size_t(8192)));
    auto run_group = [&](const std::vector<QuantWeights>& g) {
      // Items of about 32 KB of weights (8 to 64 rows) of every member, in one job, as the
      // array operation splits a decode product.
      std::vector<kernels::QmmArgs> args(g.size());
      std::vector<int64_t> first(g.size() + 1, 0), rows(g.size());
      for (size_t i = 0; i < g.size(); ++i) {
        args[i] = qmm_args(g[i], x.data(), 1, ys[i].data());
        rows[i] = std::clamp<int64_t>(32 * 1024 / (g[i].K / 2) / 8 * 8, 8, 64);
        first[i + 1] = first[i] + (g[i].N + rows[i] - 1) / rows[i];
      }
      parallel_for(first.back(), 32 * 1024, [&](int64_t b, int64_t e) {
        for (int64_t it = b; it < e; ++it) {
          size_t i = 0;
          while (it >= first[i + 1]) ++i;
          const int64_t n0 = (it - first[i]) * rows[i];
          kernels::quantized_matmul(args[i], 0, 1, n0, std::min(args[i].N, n0 + rows[i]));
        }
      });
    };
    std::vector<double> times, whole;
    set_pool_counting(true);
    for (int rep = 0; rep < 60; ++rep) {
      const int64_t short_before = pool_stats().short_handed;
      const double t0 = zo::tools::bench::now();
      for (const auto& layer : layers)
        for (const auto& g : layer) run_group(g);
      if (rep < 5) continue;  // warm-up
      times.push_back(zo::tools::bench::now() - t0);
      if (pool_stats().short_handed == short_before) whole.push_back(times.back());
    }
    set_pool_counting(false);
    const double limit = bytes / (bw_all * 1e9);
    auto report = [&](const char* what, std::vector<double>& t) {
      std::sort(t.begin(), t.end());
      double sum = 0;
      for (double v : t) sum += v;
      const double mean = sum / double(t.size()), median = t[t.size() / 2];
      std::printf(
          "  %s (%zu): mean %.3f ms, median %.3f ms, best %.3f ms; fraction of the limit: mean %.2f, median %.2f, best "
          "%.2f\n",
          what, t.size(), mean * 1e3, median * 1e3, t.front() * 1e3, limit / mean, limit / median, limit / t.front());
    };
    std::printf("\n1.1B decode products (16 layers, %.1f MB, 4 jobs a layer), long-stream limit %.3f ms:\n",
                bytes / 1e6, limit * 1e3);
    report("all steps", times);
    if (!whole.empty()) report("steps no pool thread missed", whole);
  }

  // One decode step's float products of SmolLM2-360M (bf16, 32 layers, hidden 960, 15/5 heads
  // of 64, FFN 2560): per layer q, k and v joined (1600x960), o (960x960), gate and up joined
  // (5120x960), down (960x2560), every layer its own weights on 2 MB pages, then the head kept
  // as a plain [960, 49152] copy; 129 pool jobs on one row, back to back. Nothing runs between
  // them, so the step's time is the products' alone, against the long-stream bandwidth.
  if (want("step")) {
    struct StepProduct {
      const char* name;
      int64_t N, K;
      bool plain;
    };
    constexpr StepProduct kStepProducts[] = {
        {"qkv 1600x960", 1600, 960, false},
        {"o 960x960", 960, 960, false},
        {"gate+up 5120x960", 5120, 960, false},
        {"down 960x2560", 960, 2560, false},
    };
    constexpr int kStepLayers = 32;
    constexpr StepProduct kStepHead = {"head 49152x960 [K,N]", 49152, 960, true};
    int64_t layer_elems = 0;
    for (const auto& sp : kStepProducts) layer_elems += sp.N * sp.K;
    const MappedBf16 layer_w(size_t(layer_elems * kStepLayers), rng);
    const MappedBf16 head_w(size_t(kStepHead.N * kStepHead.K), rng);
    std::vector<uint16_t> x(size_t(5120));
    for (auto& v : x) v = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<float> y(size_t(kStepHead.N));
    constexpr int kKinds = 5;
    std::vector<std::vector<double>> per_kind(kKinds);
    std::vector<double> steps, whole;
    set_pool_counting(true);
    for (int rep = 0; rep < 45; ++rep) {
      const int64_t short_before = pool_stats().short_handed;
      const double t0 = zo::tools::bench::now();
      const uint16_t* w = layer_w.data();
      double kind_t[kKinds] = {};
      for (int l = 0; l < kStepLayers; ++l)
        for (int i = 0; i < 4; ++i) {
          const auto& sp = kStepProducts[i];
          const double a = zo::tools::bench::now();
          run_matmul(w, sp.N, sp.K, x.data(), 1, y.data(), false, sp.plain);
          kind_t[i] += zo::tools::bench::now() - a;
          w += sp.N * sp.K;
        }
      const double a = zo::tools::bench::now();
      run_matmul(head_w.data(), kStepHead.N, kStepHead.K, x.data(), 1, y.data(), false, kStepHead.plain);
      kind_t[4] += zo::tools::bench::now() - a;
      if (rep < 5) continue;  // warm-up
      steps.push_back(zo::tools::bench::now() - t0);
      if (pool_stats().short_handed == short_before) whole.push_back(steps.back());
      for (int i = 0; i < kKinds; ++i) per_kind[size_t(i)].push_back(kind_t[i]);
    }
    set_pool_counting(false);
    const double bytes = double(layer_elems * kStepLayers + kStepHead.N * kStepHead.K) * 2;
    const double limit = bytes / (bw_all * 1e9);
    auto median = [](std::vector<double> t) {
      std::sort(t.begin(), t.end());
      return t[t.size() / 2];
    };
    std::printf("\nSmolLM2-360M bf16 decode products (129 jobs, %.1f MB), long-stream limit %.3f ms:\n", bytes / 1e6,
                limit * 1e3);
    for (int i = 0; i < kKinds; ++i) {
      const StepProduct& sp = i < 4 ? kStepProducts[i] : kStepHead;
      const int calls = i < 4 ? kStepLayers : 1;
      const double t = median(per_kind[size_t(i)]) / calls;
      std::printf("  %-22s median %8.1f us per call, %6.1f GB/s\n", sp.name, t * 1e6,
                  double(sp.N * sp.K) * 2 / t / 1e9);
    }
    std::sort(steps.begin(), steps.end());
    std::printf("  step (%zu): median %.3f ms, best %.3f ms; fraction of the limit: median %.2f, best %.2f\n",
                steps.size(), steps[steps.size() / 2] * 1e3, steps.front() * 1e3, limit / steps[steps.size() / 2],
                limit / steps.front());
    if (!whole.empty())
      std::printf("  steps no pool thread missed: %zu, median %.3f ms\n", whole.size(), median(whole) * 1e3);
  }

  // Worker pool hand-off: parallel_for over every thread with an empty body (the caller may
  // take every row itself), and with rows of 5 us of busy work (each thread should take one:
  // the time above 5 us is the hand-off and join).
  if (want("pool")) {
    std::vector<int64_t> sink(size_t(threads) * 16);
    const int reps = 2000;
    const double t = best_time(
        [&] {
          for (int i = 0; i < reps; ++i)
            parallel_for(threads, int64_t(1) << 30, [&](int64_t b, int64_t e) { sink[size_t(b) * 16] += e - b; });
        },
        0.5, 2);
    std::printf("\npool: parallel_for over %d threads, empty body: %.2f us per call\n", threads, t / reps * 1e6);
    auto busy = [](double us) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(us);
      while (std::chrono::steady_clock::now() < end) {
      }
    };
    const int work_reps = 500;
    std::vector<double> per_call;
    for (int i = 0; i < work_reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      parallel_for(threads, int64_t(1) << 30, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r) busy(5.0);
      });
      per_call.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(per_call.begin(), per_call.end());
    std::printf(
        "pool: %d rows of 5 us busy work: median %.2f us, best %.2f us per call (hand-off + join: "
        "median %.2f us)\n",
        threads, per_call[per_call.size() / 2], per_call.front(), per_call[per_call.size() / 2] - 5.0);

    // Fixed cost of a job by thread count, jobs issued back to back as a decode step issues
    // them: "empty" (one row per thread, each a few hundred nanoseconds of work, so every thread
    // must take part) and "1 MB" (rows of 4 KB of a 1 MB window read from memory, a new window
    // each job, as a decode step reads its weights). The 1 MB job's byte share is its one-thread
    // time over the thread count; the rest (and the empty job) is the pool's cost.
    std::vector<uint64_t> big(size_t(256) << 17);  // 256 MB of 1 MB windows
    for (size_t i = 0; i < big.size(); ++i) big[i] = i;
    std::vector<uint64_t> sums(4096);
    const int64_t row_words = 512, window_words = int64_t(1) << 17, windows = int64_t(big.size()) / window_words;
    const int64_t rows = window_words / row_words;
    int64_t window = 0;
    auto read_rows = [&](int64_t b, int64_t e) {
      const uint64_t* p = big.data() + window * window_words;
      uint64_t s = 0;
      for (int64_t i = b * row_words; i < e * row_words; ++i) s += p[i];
      sums[size_t(b) * 8 % sums.size()] += s;
    };
    auto median_us = [](auto&& job, int count) {
      std::vector<double> times(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        job();
        times[size_t(i)] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      }
      std::sort(times.begin(), times.end());
      return times[times.size() / 2];
    };
    const int prev = num_threads();
    double one_mb = 0;
    std::printf("pool: jobs back to back, median us per job (1 MB: share = one-thread time / threads)\n");
    for (const int nth : {1, 2, 4, 8}) {
      if (nth > prev) break;
      set_num_threads(nth);
      const double empty = median_us(
          [&] {
            parallel_for(nth, int64_t(1) << 30, [&](int64_t b, int64_t e) {
              for (int64_t r = b; r < e; ++r) busy(0.3);
            });
          },
          20000);
      set_pool_counting(true);
      const PoolStats before = pool_stats();
      const double full = median_us(
          [&] {
            window = (window + 1) % windows;
            parallel_for(rows, row_words * 8, read_rows);
          },
          5000);
      const PoolStats after = pool_stats();
      set_pool_counting(false);
      const int64_t long_jobs = after.long_jobs - before.long_jobs;
      if (nth == 1) one_mb = full;
      // Short-handed: 1 MB jobs that some thread missed (its CPU was taken by another process).
      std::printf("  %d threads: empty %.2f us, 1 MB %.2f us (share %.2f, above it %.2f; short-handed %.0f%%)\n", nth,
                  empty, full, one_mb / nth, full - one_mb / nth,
                  long_jobs > 0 ? 100.0 * double(after.short_handed - before.short_handed) / double(long_jobs) : 0.0);
    }
    // The same empty job after the caller worked alone for a while, as between the jobs of a
    // step: past the workers' spin time they sleep and the job pays their wake-up.
    set_num_threads(prev);
    std::printf("pool: empty job over %d threads after a pause of the caller, median us per job:", prev);
    for (const double gap : {10.0, 50.0, 200.0, 1000.0}) {
      std::vector<double> times;
      for (int i = 0; i < (gap >= 1000 ? 1000 : 4000); ++i) {
        busy(gap);
        const auto t0 = std::chrono::steady_clock::now();
        parallel_for(prev, int64_t(1) << 30, [&](int64_t b, int64_t e) {
          for (int64_t r = b; r < e; ++r) busy(0.3);
        });
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      std::sort(times.begin(), times.end());
      std::printf(" %.0f us: %.2f", gap, times[times.size() / 2]);
    }
    std::printf("\n");
    set_num_threads(prev);
  }

  // Attention over a bf16 cache, 32 query heads on 8 KV heads of 128: decode (one query row
  // per head, ratio to the read bandwidth) and causal prefill (ratio to the FMA peak).
  for (const int64_t S : {int64_t(1), int64_t(512)}) {
    if (!want("attention")) break;
    const int64_t Hq = 32, Hkv = 8, L = S == 1 ? 4096 : 512, D = 128;
    std::vector<uint16_t> q(size_t(Hq * S * D)), k(size_t(Hkv * L * D)), v(k.size());
    for (auto* buf : {&q, &k, &v})
      for (auto& e : *buf) e = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<float> out(size_t(Hq * S * D));
    kernels::AttentionArgs a = bf16_attention_args(q.data(), Hq, Hkv, S, L, L, D, out.data());
    a.k = k.data();
    a.v = v.data();
    a.mask = S == 1 ? kernels::MaskKind::none : kernels::MaskKind::causal;
    const double bytes = double(k.size() + v.size()) * 2 + double(q.size()) * 2 + double(out.size()) * 4;
    // Causal: each row sees on average half of the keys (plus one).
    const double flops = 4.0 * double(Hq) * double(S) * double(D) * (S == 1 ? double(L) : (L + 1) / 2.0);
    const double t = best_time([&] { kernels::attention_parallel(a); });
    set_num_threads(1);
    const double t1 = best_time([&] { kernels::attention_parallel(a); }, 0.3, 2);
    set_num_threads(threads);
    const double t_ref = best_time(
        [&] { parallel_for(Hq * S, L * D * 4, [&](int64_t b, int64_t e) { kernels::attention_ref(a, b, e); }); }, 0.3,
        1);
    if (S == 1) {
      std::printf(
          "\ndecode attention bf16 L=4096 Hq=32 Hkv=8 D=128: all %.3f ms %.1f GB/s ratio %.2f | "
          "1-thr %.3f ms ratio %.2f | reference %.3f ms ratio %.3f\n",
          t * 1e3, bytes / t / 1e9, bytes / t / 1e9 / bw_all, t1 * 1e3, bytes / t1 / 1e9 / bw_one, t_ref * 1e3,
          bytes / t_ref / 1e9 / bw_all);
      // A decode step finds each layer's cache cold: every call here reads another copy, the
      // copies together far larger than the caches (bench_ops times a small model's layer).
      const int64_t per_copy = Hkv * L * D;
      const size_t n_copies = size_t(std::max<int64_t>(2, int64_t(256e6) / (per_copy * 4)));
      std::vector<uint16_t> kc(n_copies * size_t(per_copy)), vc(kc.size());
      for (size_t i = 0; i < kc.size(); ++i) {
        kc[i] = k[i % k.size()];
        vc[i] = v[i % v.size()];
      }
      size_t next = 0;
      auto cold = [&] {
        const size_t at = (next++ % n_copies) * size_t(per_copy);
        a.k = kc.data() + at;
        a.v = vc.data() + at;
        kernels::attention_parallel(a);
      };
      const double tc = best_time(cold);
      set_num_threads(1);
      const double tc1 = best_time(cold, 0.3, 2);
      set_num_threads(threads);
      std::printf("decode attention, cold cache: all %.3f ms %.1f GB/s ratio %.2f | 1-thr %.3f ms ratio %.2f\n",
                  tc * 1e3, bytes / tc / 1e9, bytes / tc / 1e9 / bw_all, tc1 * 1e3, bytes / tc1 / 1e9 / bw_one);
    } else {
      std::printf(
          "prefill attention bf16 S=L=512 causal Hq=32 Hkv=8 D=128: all %.2f ms %.1f GFLOP/s "
          "ratio %.2f | 1-thr %.2f ms ratio %.2f | reference %.2f ms %.1f GFLOP/s\n",
          t * 1e3, flops / t / 1e9, flops / t / 1e9 / peak_all, t1 * 1e3, flops / t1 / 1e9 / peak_one, t_ref * 1e3,
          flops / t_ref / 1e9);
    }
  }
  // Decode attention over a cold bf16 cache in a padded store [rows, 8 KV heads, capacity, D]
  // sliced to the keys in use. The batched decode session's layout: 16 query heads of 128, a
  // boolean mask hiding each row's padding (here none of the keys). The 1.1B Llama geometry's
  // single decode step: 32 query heads of 64, no mask, just past a key chunk (513 keys) and
  // with a longer last chunk (640).
  struct DecodeCase {
    const char* label;
    int64_t B, Hq, L, cap, D;
    bool masked;
  };
  const DecodeCase decode_cases[] = {{"batched decode attention", 1, 16, 257, 320, 128, true},
                                     {"batched decode attention", 4, 16, 257, 320, 128, true},
                                     {"batched decode attention", 8, 16, 257, 320, 128, true},
                                     {"1.1B decode attention", 1, 32, 513, 768, 64, false},
                                     {"1.1B decode attention", 1, 32, 640, 768, 64, false}};
  for (const DecodeCase& dc : decode_cases) {
    if (!want("attention")) break;
    const int64_t B = dc.B, Hq = dc.Hq, Hkv = 8, L = dc.L, cap = dc.cap, D = dc.D;
    const int64_t per_copy = B * Hkv * cap * D;
    const size_t n_copies = size_t(std::max<int64_t>(2, int64_t(512e6) / (per_copy * 4)));
    std::vector<uint16_t> q(size_t(B * Hq * D)), kc(n_copies * size_t(per_copy)), vc(kc.size());
    for (auto* buf : {&q, &kc, &vc})
      for (auto& e : *buf) e = bf16_bits(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<uint8_t> mask(size_t(B * L), 1);
    std::vector<float> out(size_t(B * Hq * D));
    kernels::AttentionArgs a = bf16_attention_args(q.data(), Hq, Hkv, 1, L, cap, D, out.data());
    a.B = B;
    if (dc.masked) {
      a.mask = kernels::MaskKind::boolean;
      a.mask_data = mask.data();
      a.mask_strides[0] = L;
      a.mask_strides[3] = 1;
    }
    size_t next = 0;
    auto cold = [&] {
      const size_t at = (next++ % n_copies) * size_t(per_copy);
      a.k = kc.data() + at;
      a.v = vc.data() + at;
      kernels::attention_parallel(a);
    };
    const double bytes = double(B * Hkv * L * D) * 2 * 2;
    const double tc = best_time(cold);
    set_num_threads(1);
    const double tc1 = best_time(cold, 0.3, 2);
    set_num_threads(threads);
    std::printf("%s, %lld rows L=%lld Hq=%lld Hkv=%lld D=%lld, cold: all %.3f ms %.1f GB/s | 1-thr %.3f ms %.1f GB/s\n",
                dc.label, (long long)B, (long long)L, (long long)Hq, (long long)Hkv, (long long)D, tc * 1e3,
                bytes / tc / 1e9, tc1 * 1e3, bytes / tc1 / 1e9);
  }
  return 0;
}
