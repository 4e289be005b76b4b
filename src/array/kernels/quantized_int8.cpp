// Quantised products with many rows on int8 dot products (see quantized_int8.h).
//
// The kernels are written with raw intrinsics and compiled once per instruction set from
// quantized_int8_inl.h (AVX2; AVX-VNNI; AVX-512 VNNI, whose many-row products run on 512-bit
// vectors and everything else on 256-bit ones), inside target regions (GCC's `#pragma GCC
// target`, clang's `#pragma clang attribute`), so the binary still runs on the x86-64 baseline;
// the CPU is checked once at run time.

#include "array/kernels/quantized_int8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "array/kernels/quantized_prefill.h"
#include "array/kernels/scalar_io.h"
#include "array/switches.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define ZO_I8_X86 1
#define ZO_I8_PRAGMA(x) _Pragma(#x)
// Everything between ZO_I8_TARGET_BEGIN(features) and ZO_I8_TARGET_END is compiled for those
// instructions.
#if defined(__clang__)
#define ZO_I8_TARGET_BEGIN(features) \
  ZO_I8_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define ZO_I8_TARGET_END ZO_I8_PRAGMA(clang attribute pop)
#else
#define ZO_I8_TARGET_BEGIN(features) ZO_I8_PRAGMA(GCC push_options) ZO_I8_PRAGMA(GCC target(features))
#define ZO_I8_TARGET_END ZO_I8_PRAGMA(GCC pop_options)
#endif
#else
#define ZO_I8_X86 0
#endif

namespace zo::array::kernels {
namespace {

// How the weight codes are summed: Int8Kind::a8_split is 8-bit affine on AVX2, whose
// vpmaddubsw would saturate on full bytes, as two planes of nibbles.
enum class Int8Kind : uint8_t { a4, a8, a8_split, mx4 };

// Each block of x is rounded to Q = round(x / e) with e = max|x| / kI8Steps, and Q split into
// high and low bytes: Q = 256 h + l, h in [-127, 127], l in [-128, 127].
constexpr float kI8Steps = 127.0f * 256.0f;

// Quantised rows of x: row r of x as two rows of q [2 * rows, K] int8, 2r its high bytes and
// 2r + 1 its low bytes, and per such row and group (index row * groups + g) the block scale d
// (256 e and e), the sum of the rounded values it stands for (d times the sum of q) and the
// integer sum of q.
struct Int8Rows {
  int8_t* q;
  float* d;
  float* xsum;
  int32_t* qsum;
};

// Per-thread buffers of the weight panel (see i8_build_panel) and its scales and biases.
struct Int8Scratch {
  uint8_t* panel;
  float* sv;
  float* bv;
};

// mxfp4 code (sign in bit 3) -> 2 * value + 12, in [0, 24].
alignas(16) constexpr uint8_t kMxfp4Codes[16] = {12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0};

}  // namespace

#if ZO_I8_X86

ZO_I8_TARGET_BEGIN("avx2,fma,f16c")
#define ZO_I8_NS i8_avx2
#define ZO_I8_VNNI 0
#define ZO_I8_ZMM 0
#include "array/kernels/quantized_int8_inl.h"
#undef ZO_I8_ZMM
#undef ZO_I8_VNNI
#undef ZO_I8_NS
ZO_I8_TARGET_END

ZO_I8_TARGET_BEGIN("avx2,fma,f16c,avxvnni")
#define ZO_I8_NS i8_avxvnni
#define ZO_I8_VNNI 1
#define ZO_I8_DPBUSD _mm256_dpbusd_avx_epi32
#define ZO_I8_ZMM 0
#include "array/kernels/quantized_int8_inl.h"
#undef ZO_I8_ZMM
#undef ZO_I8_DPBUSD
#undef ZO_I8_VNNI
#undef ZO_I8_NS
ZO_I8_TARGET_END

ZO_I8_TARGET_BEGIN("avx2,fma,f16c,avx512f,avx512vl,avx512vnni")
#define ZO_I8_NS i8_avx512vnni
#define ZO_I8_VNNI 1
#define ZO_I8_DPBUSD _mm256_dpbusd_epi32
#define ZO_I8_ZMM 1
#include "array/kernels/quantized_int8_inl.h"
#undef ZO_I8_ZMM
#undef ZO_I8_DPBUSD
#undef ZO_I8_VNNI
#undef ZO_I8_NS
ZO_I8_TARGET_END

#endif  // ZO_I8_X86

namespace {

// avx512vnni_ymm: AVX-512 VNNI on 256-bit vectors throughout; avx512vnni: the many-row
// products on 512-bit vectors (the rest as avx512vnni_ymm).
enum class Int8Isa : uint8_t { none, avx2, avxvnni, avx512vnni_ymm, avx512vnni };

#if ZO_I8_X86
// AVX-VNNI: CPUID leaf 7, sub-leaf 1, EAX bit 4 (clang 14's __builtin_cpu_supports has no name
// for it). The AVX state the instructions need is checked with AVX2's. Read once: every
// product asks, and CPUID traps to the hypervisor in a virtual machine (about 9 us here).
bool cpu_has_avxvnni() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & (1u << 4)) != 0;
  }();
  return has;
}
#endif

Int8Isa cpu_isa() {
#if ZO_I8_X86
  static const Int8Isa isa = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return Int8Isa::none;
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl")) return Int8Isa::avx512vnni;
    if (cpu_has_avxvnni()) return Int8Isa::avxvnni;
    return Int8Isa::avx2;
  }();
  return isa;
#else
  return Int8Isa::none;
#endif
}

// The choices this CPU has, best first.
int cpu_choices(Int8Isa* out) {
  int n = 0;
  const Int8Isa best = cpu_isa();
  if (best == Int8Isa::avx512vnni) {
    out[n++] = Int8Isa::avx512vnni;
    out[n++] = Int8Isa::avx512vnni_ymm;
  }
#if ZO_I8_X86
  if (best >= Int8Isa::avxvnni && cpu_has_avxvnni()) out[n++] = Int8Isa::avxvnni;
#endif
  if (best != Int8Isa::none) out[n++] = Int8Isa::avx2;
  return n;
}

std::atomic<bool> g_enabled{true};
std::atomic<int> g_choice{0};            // test hook: index into cpu_choices (0: the best)
std::atomic<bool> g_avx2_forced{false};  // test hook: AVX2 chosen, 8-bit weights too

Int8Isa active_isa() {
  Int8Isa choices[4];
  const int n = cpu_choices(choices);
  if (n == 0) return Int8Isa::none;
  return choices[std::min(g_choice.load(std::memory_order_relaxed), n - 1)];
}

bool avx2_forced() { return g_avx2_forced.load(std::memory_order_relaxed); }

// The helpers below serve the x86 kernels only.
[[maybe_unused]] Int8Kind kind_of(const QuantMatrix& m, Int8Isa isa) {
  if (m.mode == QuantMode::mxfp4) return Int8Kind::mx4;
  if (m.bits == 4) return Int8Kind::a4;
  return isa == Int8Isa::avx2 ? Int8Kind::a8_split : Int8Kind::a8;
}

// Rows of x a tile takes at once (4 on 256-bit vectors, 6 on 512-bit ones) divide this: the
// quantised rows are padded with zeros to a multiple of it.
constexpr int64_t kTileRowsMax = 12;

// Quantised x rows kept per thread for the calls of one evaluation (see QmmArgs::x_token);
// qd holds them deinterleaved for the few-row kernel (see deinterleave in quantized_int8_inl.h).
struct Int8XCache {
  uint64_t token = 0;
  const void* x = nullptr;
  int64_t m0 = -1, rows = 0, K = 0, gs = 0;
  std::vector<int8_t> q, qd;
  std::vector<float> d, xsum;
  std::vector<int32_t> qsum;
};

// Few shared rows of affine 4-bit weights go to the few-row kernel (i8_a4_few), which reads
// the weight rows as stored; more rows go to the panel kernel.
[[maybe_unused]] bool few_rows_kernel(const QmmArgs& a) {
  return a.M < qmm_int8_min_rows() && a.w.mode == QuantMode::affine && a.w.bits == 4;
}

}  // namespace

namespace {

void quantize_rows(Int8Isa isa, const QmmArgs& a, int64_t m0, int64_t rows, const Int8Rows& o) {
#if ZO_I8_X86
  switch (isa) {
    case Int8Isa::avx512vnni:
    case Int8Isa::avx512vnni_ymm: i8_avx512vnni::quantize(a, m0, rows, o); break;
    case Int8Isa::avxvnni: i8_avxvnni::quantize(a, m0, rows, o); break;
    default: i8_avx2::quantize(a, m0, rows, o); break;
  }
#else
  (void)isa, (void)a, (void)m0, (void)rows, (void)o;
#endif
}

}  // namespace

QmmInt8Rows::QmmInt8Rows(const QmmArgs& a)
    : rows_(a.M), K_(a.K), groups_(a.K / a.w.group_size), chunks_((a.M + kChunk - 1) / kChunk) {
  // Tiles read whole tiles of rows from their first row on: rows of zeros after the last one
  // cover a tile that starts anywhere.
  // Two quantised rows per row of x (see Int8Rows).
  const int64_t used = 2 * rows_, padded = used + kTileRowsMax;
  q_.reset(new int8_t[size_t(padded * K_)]);
  d_.reset(new float[size_t(padded * groups_)]);
  xsum_.reset(new float[size_t(padded * groups_)]);
  qsum_.reset(new int32_t[size_t(padded * groups_)]);
  std::memset(q_.get() + used * K_, 0, size_t((padded - used) * K_));
  std::fill(d_.get() + used * groups_, d_.get() + padded * groups_, 0.0f);
  std::fill(xsum_.get() + used * groups_, xsum_.get() + padded * groups_, 0.0f);
  std::fill(qsum_.get() + used * groups_, qsum_.get() + padded * groups_, 0);
  state_.reset(new std::atomic<uint8_t>[size_t(chunks_)]);
  for (int64_t c = 0; c < chunks_; ++c) state_[size_t(c)].store(0, std::memory_order_relaxed);
}

const int8_t* QmmInt8Rows::ensure(const QmmArgs& a, int64_t m0, int64_t m1) {
  // The tiles read whole tiles of quantised rows from 2 m0 on: up to the next multiple of
  // kTileRowsMax of them after 2 m0 (past the last row, the zero padding).
  const int64_t end = 2 * m0 + (2 * (m1 - m0) + kTileRowsMax - 1) / kTileRowsMax * kTileRowsMax;
  const int64_t c0 = m0 / kChunk, c1 = std::min(chunks_, (end + 2 * kChunk - 1) / (2 * kChunk));
  const Int8Isa isa = active_isa();
  bool waiting = false;
  for (int64_t c = c0; c < c1; ++c) {
    uint8_t todo = 0;
    if (!state_[size_t(c)].compare_exchange_strong(todo, 1, std::memory_order_acquire)) {
      waiting = waiting || todo == 1;
      continue;
    }
    const int64_t r0 = c * kChunk, n = std::min(kChunk, rows_ - r0);
    quantize_rows(isa, a, r0, n,
                  Int8Rows{q_.get() + 2 * r0 * K_, d_.get() + 2 * r0 * groups_, xsum_.get() + 2 * r0 * groups_,
                           qsum_.get() + 2 * r0 * groups_});
    state_[size_t(c)].store(2, std::memory_order_release);
  }
  if (waiting) {
    // Chunks other threads are quantising right now: short waits.
    for (int64_t c = c0; c < c1; ++c)
      while (state_[size_t(c)].load(std::memory_order_acquire) != 2) std::this_thread::yield();
  }
  return q_.get() + 2 * m0 * K_;
}

int64_t qmm_int8_min_rows() {
  static const int64_t rows = [] {
    const int64_t v = int8_product_switches().prefill_rows;
    if (v <= 0) return std::numeric_limits<int64_t>::max();
    return std::max<int64_t>(v, kQmmPrefillRows);
  }();
  return rows;
}

namespace {
constexpr int64_t kNoOverride = -1;
std::atomic<int64_t> g_shared_rows_override{kNoOverride};  // test hook
std::atomic<int> g_decode_override{-1};                    // test hook: -1 none, 0 off, 1 on

int64_t shared_rows_from(int64_t v) { return v <= 0 ? std::numeric_limits<int64_t>::max() : std::max<int64_t>(v, 2); }
}  // namespace

int64_t qmm_int8_shared_min_rows() {
  const int64_t forced = g_shared_rows_override.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return shared_rows_from(forced);
  static const int64_t rows = shared_rows_from(int8_product_switches().shared_rows);
  return rows;
}

bool qmm_int8_decode() {
  const int forced = g_decode_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  return int8_product_switches().decode;
}

bool qmm_int8_supported(const QmmArgs& a) {
  if (!g_enabled.load(std::memory_order_relaxed) || active_isa() == Int8Isa::none) return false;
  if (!a.transposed || a.x_col_stride != 1 || a.K <= 0 || a.K % 32 != 0) return false;
  const QuantMatrix& m = a.w;
  if (a.M < qmm_int8_min_rows()) {
    // Shared rows or int8 decode: affine 4-bit on the few-row kernel only (the panel kernel,
    // and mxfp4 or 8-bit codes, gain too little over the float kernels at a few rows).
    if (!qmm_int8_decode() && (!a.shared_rows || a.M < qmm_int8_shared_min_rows())) return false;
    return m.mode == QuantMode::affine && m.bits == 4 && a.K % 64 == 0 &&
           (m.group_size == 32 || m.group_size == 64 || m.group_size == 128);
  }
  if (m.mode == QuantMode::mxfp4) return m.bits == 4 && m.group_size == 32;
  if (m.mode != QuantMode::affine || (m.group_size != 32 && m.group_size != 64 && m.group_size != 128)) return false;
  // 8-bit codes need VNNI: AVX2 sums them as two planes of nibbles, two vpmaddubsw per four
  // codes, which ran at 0.8 of the float path of quantized_prefill.h.
  if (m.bits == 8) return active_isa() != Int8Isa::avx2 || avx2_forced();
  return m.bits == 4;
}

void qmm_int8(const QmmArgs& a, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
#if ZO_I8_X86
  if (n1 <= n0 || m1 <= m0) return;
  const Int8Isa isa = active_isa();
  const Int8Kind kind = kind_of(a.w, isa);
  // Two quantised rows per row of x (see Int8Rows).
  const int64_t rows = m1 - m0, qrows = 2 * rows, padded = (qrows + kTileRowsMax - 1) / kTileRowsMax * kTileRowsMax,
                K = a.K, gs = a.w.group_size, groups = K / gs;
  const int8_t* qd = nullptr;
  Int8Rows xr{};
  if (a.int8_rows != nullptr && !few_rows_kernel(a)) {
    QmmInt8Rows& shared = *a.int8_rows;
    const int64_t q0 = 2 * m0 * groups;
    xr = Int8Rows{const_cast<int8_t*>(shared.ensure(a, m0, m1)), const_cast<float*>(shared.d()) + q0,
                  const_cast<float*>(shared.xsum()) + q0, const_cast<int32_t*>(shared.qsum()) + q0};
  } else {
    thread_local Int8XCache xc;
    if (a.x_token == 0 || xc.token != a.x_token || xc.x != a.x || xc.m0 != m0 || xc.rows != rows || xc.K != K ||
        xc.gs != gs) {
      // The padding rows stay zero: they add nothing and are never stored.
      xc.q.assign(size_t(padded * K), 0);
      xc.qd.clear();
      xc.d.assign(size_t(padded * groups), 0.0f);
      xc.xsum.assign(size_t(padded * groups), 0.0f);
      xc.qsum.assign(size_t(padded * groups), 0);
      quantize_rows(isa, a, m0, rows, Int8Rows{xc.q.data(), xc.d.data(), xc.xsum.data(), xc.qsum.data()});
      xc.token = a.x_token;
      xc.x = a.x;
      xc.m0 = m0;
      xc.rows = rows;
      xc.K = K;
      xc.gs = gs;
    }
    xr = Int8Rows{xc.q.data(), xc.d.data(), xc.xsum.data(), xc.qsum.data()};
    if (few_rows_kernel(a) && K % 64 == 0 && xc.qd.empty()) {
      xc.qd.resize(size_t(qrows * K));
      i8_avx2::deinterleave(xc.q.data(), qrows, K, xc.qd.data());
    }
    qd = xc.qd.data();
  }
  thread_local std::vector<uint8_t> panel;
  thread_local std::vector<float> sv, bv, ybuf;
  sv.resize(size_t(groups * i8_avx512vnni::kZmmPanelWidth));
  bv.resize(size_t(groups * i8_avx512vnni::kZmmPanelWidth));
  // The panel kernels give one row of y per quantised row: a row's high and low parts.
  ybuf.resize(size_t(qrows * (n1 - n0)));
  if (few_rows_kernel(a) && K % 64 == 0) {
    switch (isa) {
      case Int8Isa::avx512vnni:
      case Int8Isa::avx512vnni_ymm:
        i8_avx512vnni::few_product(a, qd, xr, rows, n0, n1, sv.data(), bv.data(), ybuf.data());
        break;
      case Int8Isa::avxvnni: i8_avxvnni::few_product(a, qd, xr, rows, n0, n1, sv.data(), bv.data(), ybuf.data()); break;
      default: i8_avx2::few_product(a, qd, xr, rows, n0, n1, sv.data(), bv.data(), ybuf.data()); break;
    }
  } else {
    panel.resize(size_t(K * std::max<int64_t>(kind == Int8Kind::a8_split ? 16 : 8, i8_avx512vnni::kZmmPanelWidth)));
    const Int8Scratch sc{panel.data(), sv.data(), bv.data()};
    switch (isa) {
      case Int8Isa::avx512vnni: i8_avx512vnni::product_zmm(a, kind, xr, qrows, n0, n1, sc, ybuf.data()); break;
      case Int8Isa::avx512vnni_ymm: i8_avx512vnni::product(a, kind, xr, qrows, n0, n1, sc, ybuf.data()); break;
      case Int8Isa::avxvnni: i8_avxvnni::product(a, kind, xr, qrows, n0, n1, sc, ybuf.data()); break;
      default: i8_avx2::product(a, kind, xr, qrows, n0, n1, sc, ybuf.data()); break;
    }
    // y = high part + low part, row by row in place.
    const int64_t cols = n1 - n0;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < cols; ++j)
        ybuf[size_t(r * cols + j)] = ybuf[size_t(2 * r * cols + j)] + ybuf[size_t((2 * r + 1) * cols + j)];
  }
  qmm_store_y(a, m0, rows, n0, n1, ybuf.data());
#else
  (void)a, (void)m0, (void)m1, (void)n0, (void)n1;
#endif
}

const char* qmm_int8_instruction() {
  switch (active_isa()) {
    case Int8Isa::avx512vnni: return "vpdpbusd zmm (AVX-512 VNNI)";
    case Int8Isa::avx512vnni_ymm: return "vpdpbusd ymm (AVX-512 VNNI)";
    case Int8Isa::avxvnni: return "vpdpbusd (AVX-VNNI)";
    case Int8Isa::avx2: return "vpmaddubsw (AVX2)";
    case Int8Isa::none: break;
  }
  return "none";
}

int64_t qmm_int8_peak_loop(int64_t iters) {
#if ZO_I8_X86
  switch (active_isa()) {
    case Int8Isa::avx512vnni: return i8_avx512vnni::peak_loop_zmm(iters);
    case Int8Isa::avx512vnni_ymm: return i8_avx512vnni::peak_loop(iters);
    case Int8Isa::avxvnni: return i8_avxvnni::peak_loop(iters);
    case Int8Isa::avx2: return i8_avx2::peak_loop(iters);
    case Int8Isa::none: break;
  }
#endif
  (void)iters;
  return 0;
}

int64_t qmm_int8_peak_macs_per_iter() { return active_isa() == Int8Isa::avx512vnni ? 12 * 64 : 12 * 32; }

void qmm_int8_enable_for_test(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
int qmm_int8_choices_for_test() {
  Int8Isa choices[4];
  return cpu_choices(choices);
}
void qmm_int8_choice_for_test(int choice) {
  const int n = qmm_int8_choices_for_test();
  g_choice.store(std::max(choice, 0), std::memory_order_relaxed);
  g_avx2_forced.store(choice > 0 && choice >= n - 1, std::memory_order_relaxed);
}
void qmm_int8_avx2_only_for_test(bool avx2_only) {
  g_choice.store(avx2_only ? std::max(qmm_int8_choices_for_test() - 1, 0) : 0, std::memory_order_relaxed);
  g_avx2_forced.store(avx2_only, std::memory_order_relaxed);
}
void qmm_int8_shared_min_rows_for_test(std::optional<int64_t> rows) {
  g_shared_rows_override.store(rows ? std::max<int64_t>(*rows, 0) : kNoOverride, std::memory_order_relaxed);
}
void qmm_int8_decode_for_test(std::optional<bool> on) {
  g_decode_override.store(on ? int(*on) : -1, std::memory_order_relaxed);
}

}  // namespace zo::array::kernels
