#include "array/kernels/rope.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zo::array::kernels {

namespace {

// Periods (a given table) or inverse frequencies (from the base) of the calling thread's last
// call, and a count that changes whenever they do. A decode step turns the queries and keys of
// every layer by the same frequencies at the same position, so both are kept between calls.
struct RopeFrequencies {
  bool from_base = false;
  float base = 0.0f;
  int dims = 0;
  std::vector<float> freq;
  uint64_t version = 0;
};

// Updates `f` for the call's frequencies.
void update_frequencies(const RopeArgs& p, RopeFrequencies& f) {
  const int half = p.dims / 2;
  if (p.freqs == nullptr) {
    if (f.from_base && f.base == p.base && f.dims == p.dims) return;
    f.freq.resize(size_t(half));
    for (int j = 0; j < half; ++j) f.freq[size_t(j)] = float(std::pow(double(p.base), -2.0 * j / double(p.dims)));
    f.from_base = true;
    f.base = p.base;
    f.dims = p.dims;
    ++f.version;
    return;
  }
  bool same = !f.from_base && f.dims == p.dims;
  for (int j = 0; same && j < half; ++j) same = f.freq[size_t(j)] == p.freqs[j * p.freqs_stride];
  if (same) return;
  f.freq.resize(size_t(half));
  for (int j = 0; j < half; ++j) f.freq[size_t(j)] = p.freqs[j * p.freqs_stride];
  f.from_base = false;
  f.dims = p.dims;
  ++f.version;
}

// Cosines and sines of a position a thread computed (see RopeFrequencies).
struct RopeLastPosition {
  uint64_t version = 0;  // 0: none yet
  uint32_t pos_bits = 0;
  std::vector<float> cs;  // [cos of every pair, then sin of every pair]
};

// The last few positions a thread computed: the rows of a batched decode step sit at
// different positions, and every layer turns the queries and keys of each row at its own, so
// each position's angles are computed once per step rather than once per call and row.
constexpr size_t kRopeKeptPositions = 16;
struct RopeKeptPositions {
  RopeLastPosition at[kRopeKeptPositions];
  size_t next = 0;  // the entry replaced next

  const RopeLastPosition* find(uint64_t version, uint32_t pos_bits, size_t n) const {
    for (const RopeLastPosition& e : at)
      if (e.version == version && e.pos_bits == pos_bits && e.cs.size() == n) return &e;
    return nullptr;
  }
  RopeLastPosition& replace() {
    RopeLastPosition& e = at[next];
    next = (next + 1) % kRopeKeptPositions;
    return e;
  }
};

// Four floats in SSE registers (the baseline of every x86-64 build). The products and sums
// are the scalar ones, lane by lane: no fused multiply-add exists at this level, so a row
// gets the same bits from the vector and the scalar loops.
using V4 = float __attribute__((vector_size(16)));
using U4 = uint32_t __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

template <Dtype E>
inline V4 load4(const void* p, int64_t i) {
  if constexpr (E == Dtype::Float32) {
    V4 v;
    std::memcpy(&v, static_cast<const float*>(p) + i, sizeof v);
    return v;
  } else {
#if defined(__SSE2__)
    // The four bf16 values in one 8-byte load, each moved into the high half of a zeroed
    // 32-bit lane (the float with those upper bits): one unpack instead of four inserts.
    const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return V4(_mm_unpacklo_epi16(_mm_setzero_si128(), h));
#else
    const uint16_t* h = static_cast<const uint16_t*>(p) + i;
    const U4 u = {h[0], h[1], h[2], h[3]};
    return V4(u << 16);
#endif
  }
}

// Stores four floats; bf16 rounds to nearest even and quiets NaNs exactly like f32_to_bf16.
template <Dtype E>
inline void store4(void* p, int64_t i, V4 v) {
  if constexpr (E == Dtype::Float32) {
    std::memcpy(static_cast<float*>(p) + i, &v, sizeof v);
  } else {
    const U4 u = U4(v);
    const U4 nan = U4(I4(u & 0x7fffffffu) > I4{} + 0x7f800000);
    const U4 r = (nan & ((u >> 16) | 0x40u)) | (~nan & ((u + 0x7fffu + ((u >> 16) & 1u)) >> 16));
#if defined(__SSE2__)
    // The low halves of the four lanes, sign-extended so that the saturating pack keeps them
    // as they are, gathered and written in one 8-byte store.
    const __m128i low = __m128i(I4(r << 16) >> 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(p) + i), _mm_packs_epi32(low, low));
#else
    uint16_t* h = static_cast<uint16_t*>(p) + i;
    for (int k = 0; k < 4; ++k) h[k] = uint16_t(r[k]);
#endif
  }
}

template <Dtype E>
void rope_rows(const RopeArgs& p, int64_t r0, int64_t r1) {
  const int half = p.dims / 2;
  thread_local RopeFrequencies frequencies;
  thread_local RopeKeptPositions kept;
  update_frequencies(p, frequencies);
  const std::vector<float>& freq = frequencies.freq;
  // Every head of a position turns by the same angles: the cosines and sines of a position
  // are computed once (on first use) for the rows of this call and batch entry.
  thread_local std::vector<float> table;     // [S][cos half | sin half]
  thread_local std::vector<uint8_t> filled;  // [S]
  table.resize(size_t(p.S * half * 2));
  filled.assign(size_t(p.S), 0);
  int64_t table_b = -1;
  const int64_t D = p.D;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t s = r % p.S;
    const int64_t b = r / (p.S * p.H);
    if (b != table_b && p.offsets && p.n_offsets != 1) std::fill(filled.begin(), filled.end(), 0);
    table_b = b;
    float* cs = table.data() + s * half * 2;
    if (!filled[size_t(s)]) {
      const int32_t off = p.offsets ? p.offsets[p.n_offsets == 1 ? 0 : b] : 0;
      const float pos = float(int64_t(off) + s) * p.scale;
      const uint32_t pos_bits = std::bit_cast<uint32_t>(pos);
      const size_t n = size_t(half) * 2;
      if (const RopeLastPosition* hit = kept.find(frequencies.version, pos_bits, n)) {
        std::copy(hit->cs.begin(), hit->cs.end(), cs);
      } else {
        for (int j = 0; j < half; ++j) {
          const float theta = p.freqs ? pos / freq[j] : pos * freq[j];
          cs[j] = std::cos(theta);
          cs[half + j] = std::sin(theta);
        }
        RopeLastPosition& last = kept.replace();
        last.cs.assign(cs, cs + n);
        last.pos_bits = pos_bits;
        last.version = frequencies.version;
      }
      filled[size_t(s)] = 1;
    }
    const int64_t base = r * D;
    int j = 0;
    if constexpr (E != Dtype::Float16) {
      // Pairs (j, j + half) four at a time.
      if (!p.traditional) {
        for (; j + 4 <= half; j += 4) {
          V4 c, sn;
          std::memcpy(&c, cs + j, sizeof c);
          std::memcpy(&sn, cs + half + j, sizeof sn);
          const V4 x1 = load4<E>(p.x, base + j), x2 = load4<E>(p.x, base + half + j);
          store4<E>(p.y, base + j, x1 * c - x2 * sn);
          store4<E>(p.y, base + half + j, x1 * sn + x2 * c);
        }
      }
    }
    for (; j < half; ++j) {
      const int64_t i1 = p.traditional ? base + 2 * j : base + j;
      const int64_t i2 = p.traditional ? i1 + 1 : i1 + half;
      const float c = cs[j], sn = cs[half + j];
      const float x1 = load<E>(p.x, i1), x2 = load<E>(p.x, i2);
      store<E>(p.y, i1, x1 * c - x2 * sn);
      store<E>(p.y, i2, x1 * sn + x2 * c);
    }
    for (int64_t i = p.dims; i < D; ++i) store<E>(p.y, base + i, load<E>(p.x, base + i));
  }
}

}  // namespace

void rope(const RopeArgs& p, int64_t r0, int64_t r1) {
  dispatch_elem(p.elem, [&](auto t) { rope_rows<decltype(t)::value>(p, r0, r1); });
}

}  // namespace zo::array::kernels
