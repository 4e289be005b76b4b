#include "array/kernels/attention_fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "array/kernels/test_util.h"
#include "array/thread_pool.h"
#include "hwy/targets.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

struct Case {
  int64_t B = 1, Hq = 4, Hkv = 2, S = 1, L = 37, D = 64, Dv = 64;
  Dtype q_elem = Dtype::Float32, kv_elem = Dtype::Bfloat16, out_elem = Dtype::Float32;
  Dtype v_elem = Dtype::Bfloat16;
  MaskKind mask = MaskKind::none;
  bool sinks = false;
  int64_t cap_extra = 0;  // k/v are views into a cache of L + cap_extra rows

  std::string name() const {
    return "S" + std::to_string(S) + " L" + std::to_string(L) + " D" + std::to_string(D) + " Dv" + std::to_string(Dv) +
           " Hq" + std::to_string(Hq) + "/" + std::to_string(Hkv) + " kv " + dtype_short_name(kv_elem) + " mask " +
           std::to_string(int(mask)) + (sinks ? " sinks" : "");
  }
};

struct Problem {
  Case c;
  ElemBuffer q, k, v, add, sinks;
  std::vector<uint8_t> keep;
  AttentionArgs a;

  explicit Problem(const Case& cs, uint32_t seed) : c(cs) {
    const int64_t cap = c.L + c.cap_extra;
    q = ElemBuffer(c.q_elem, random_floats(size_t(c.B * c.Hq * c.S * c.D), seed, -2, 2));
    k = ElemBuffer(c.kv_elem, random_floats(size_t(c.B * c.Hkv * cap * c.D), seed + 1, -2, 2));
    v = ElemBuffer(c.v_elem, random_floats(size_t(c.B * c.Hkv * cap * c.Dv), seed + 2));
    a.q = q.data();
    a.q_elem = c.q_elem;
    a.k = k.data();
    a.k_elem = c.kv_elem;
    a.v = v.data();
    a.v_elem = c.v_elem;
    const int64_t qs[4] = {c.Hq * c.S * c.D, c.S * c.D, c.D, 1};
    const int64_t ks[4] = {c.Hkv * cap * c.D, cap * c.D, c.D, 1};
    const int64_t vs[4] = {c.Hkv * cap * c.Dv, cap * c.Dv, c.Dv, 1};
    for (int d = 0; d < 4; ++d) {
      a.q_strides[d] = qs[d];
      a.k_strides[d] = ks[d];
      a.v_strides[d] = vs[d];
    }
    a.B = c.B;
    a.Hq = c.Hq;
    a.Hkv = c.Hkv;
    a.S = c.S;
    a.L = c.L;
    a.D = c.D;
    a.Dv = c.Dv;
    a.scale = 1.0f / std::sqrt(float(c.D));
    a.mask = c.mask;
    if (c.mask == MaskKind::boolean) {
      // [S, L] broadcast over batch and heads; query row 1 (if any) is fully hidden.
      keep.resize(size_t(c.S * c.L));
      for (int64_t i = 0; i < c.S; ++i)
        for (int64_t j = 0; j < c.L; ++j) keep[size_t(i * c.L + j)] = i != 1 && (i + 2 * j) % 5 != 0;
      a.mask_data = keep.data();
      a.mask_strides[2] = c.L;
      a.mask_strides[3] = 1;
    } else if (c.mask == MaskKind::additive) {
      add = ElemBuffer(c.kv_elem, random_floats(size_t(c.S * c.L), seed + 3, -4, 1));
      // Query row 0 sees only -inf (it averages the values), row 2 some -inf keys.
      const float inf = std::numeric_limits<float>::infinity();
      for (int64_t j = 0; j < c.L; ++j) {
        store_dyn(c.kv_elem, add.data(), j, -inf);
        if (c.S > 2 && j % 3 == 0) store_dyn(c.kv_elem, add.data(), 2 * c.L + j, -inf);
      }
      a.mask_data = add.data();
      a.mask_elem = c.kv_elem;
      a.mask_strides[2] = c.L;
      a.mask_strides[3] = 1;
    }
    if (c.sinks) {
      sinks = ElemBuffer(Dtype::Float32, random_floats(size_t(c.Hq), seed + 4, -1, 2));
      a.sinks = sinks.data();
    }
    a.out_elem = c.out_elem;
  }
  int64_t rows() const { return c.B * c.Hq * c.S; }
};

ElemBuffer run(const Problem& p, bool ref) {
  ElemBuffer out(p.c.out_elem, size_t(p.rows() * p.c.Dv));
  AttentionArgs a = p.a;
  a.out = out.data();
  if (ref) {
    attention_ref(a, 0, p.rows());
  } else {
    attention(a, 0, p.rows());
  }
  return out;
}

TEST(AttentionFast, MatchesReference) {
  std::vector<Case> cases;
  for (Dtype e : {Dtype::Float32, Dtype::Bfloat16, Dtype::Float16})
    for (MaskKind m : {MaskKind::none, MaskKind::causal, MaskKind::boolean, MaskKind::additive}) {
      Case c;
      c.kv_elem = c.v_elem = c.out_elem = e;
      c.mask = m;
      c.S = m == MaskKind::none ? 1 : 5;
      c.sinks = m == MaskKind::boolean;
      cases.push_back(c);
    }
  Case longer;  // several chunks and a partial last block, GQA group of 3, strided cache
  longer.L = kAttentionChunk * 2 + 45;
  longer.Hq = 6;
  longer.S = 3;
  longer.mask = MaskKind::causal;
  longer.cap_extra = 9;
  cases.push_back(longer);
  Case odd;  // head sizes that are not a multiple of the 64-float value block
  odd.D = 24;
  odd.Dv = 40;
  odd.B = 2;
  odd.S = 4;
  odd.L = 70;
  odd.Hq = odd.Hkv = 3;
  odd.q_elem = Dtype::Bfloat16;
  odd.kv_elem = Dtype::Float16;
  odd.v_elem = Dtype::Float32;
  odd.mask = MaskKind::additive;
  odd.sinks = true;
  cases.push_back(odd);
  Case more_queries;  // causal with S > L: the first rows see no key
  more_queries.S = 7;
  more_queries.L = 4;
  more_queries.mask = MaskKind::causal;
  cases.push_back(more_queries);
  for (const Case& c : cases) {
    Problem p(c, 31);
    ASSERT_TRUE(attention_fast_supported(p.a)) << "this machine lacks AVX2+FMA";
    const ElemBuffer fast = run(p, false), ref = run(p, true);
    const double tol = 2e-5 + 3 * testing::elem_eps(c.out_elem);
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_FALSE(std::isnan(fast.at(i))) << c.name();
      ASSERT_NEAR(fast.at(i), ref.at(i), tol * std::max(1.0f, std::fabs(ref.at(i)))) << c.name() << " i " << i;
    }
  }
}

TEST(AttentionFast, ChunkedRowsEqualWholeRowsAndDecode) {
  Case c;
  c.S = 5;
  c.L = kAttentionChunk + 100;
  c.Hq = 4;
  c.Hkv = 1;
  c.mask = MaskKind::causal;
  c.sinks = true;
  Problem p(c, 7);
  const ElemBuffer whole = run(p, false);
  // Chunk states computed piecewise (rows split unevenly), merged per row.
  const int64_t nc = attention_chunks(p.a), sf = attention_state_floats(p.a), rows = p.rows();
  ASSERT_EQ(nc, 2);
  std::vector<float> state(size_t(rows * nc * sf));
  ElemBuffer chunked(c.out_elem, whole.size());
  AttentionArgs a = p.a;
  a.out = chunked.data();
  for (int64_t c_i = nc - 1; c_i >= 0; --c_i) {
    attention_partial(a, 0, 3, c_i, state.data());
    attention_partial(a, 3, rows, c_i, state.data() + 3 * nc * sf);
  }
  attention_finish(a, 0, 11, state.data());
  attention_finish(a, 11, rows, state.data() + 11 * nc * sf);
  EXPECT_EQ(whole.bytes, chunked.bytes);
  // The last query position decoded alone (S = 1) gives bitwise the same rows.
  AttentionArgs one = p.a;
  one.S = 1;
  one.q = static_cast<const char*>(p.q.data()) + (c.S - 1) * c.D * elem_size(c.q_elem);
  ElemBuffer single(c.out_elem, size_t(c.Hq * c.Dv));
  one.out = single.data();
  attention(one, 0, c.Hq);
  for (int64_t h = 0; h < c.Hq; ++h)
    for (int64_t d = 0; d < c.Dv; ++d)
      ASSERT_EQ(single.at(size_t(h * c.Dv + d)), whole.at(size_t((h * c.S + c.S - 1) * c.Dv + d))) << h;
}

// Rows are computed in tiles of the query rows that share a key/value head, folded in runs of
// up to four rows, and within a tile rows that see different keys (causal) are folded apart. Whatever tile a row lands
// in, its result must be bitwise the one it gets alone.
TEST(AttentionFast, RowAloneEqualsRowInAnyTile) {
  struct Shape {
    int64_t Hq, Hkv, S;
    MaskKind mask;
    Dtype kv;
  };
  const Shape shapes[] = {
      {4, 2, 1, MaskKind::none, Dtype::Bfloat16},    // tiles of 2 (decode, GQA group of 2)
      {12, 4, 1, MaskKind::none, Dtype::Float16},    // tiles of 3
      {8, 2, 1, MaskKind::causal, Dtype::Bfloat16},  // tiles of 4
      {4, 1, 2, MaskKind::causal, Dtype::Bfloat16},  // tiles of 8 rows with two key ends
      {6, 1, 1, MaskKind::boolean, Dtype::Float32},  // tiles of 6 (runs of 4 and 2) with a mask
      {2, 1, 3, MaskKind::causal, Dtype::Float16},   // tiles of 6 rows with three key ends
  };
  for (const Shape& sh : shapes) {
    for (const int64_t dv : {int64_t(64), int64_t(40)}) {
      Case c;
      c.Hq = sh.Hq;
      c.Hkv = sh.Hkv;
      c.S = sh.S;
      c.L = 75;
      c.Dv = dv;
      c.mask = sh.mask;
      c.kv_elem = c.v_elem = sh.kv;
      c.cap_extra = 3;
      Problem p(c, 11);
      const ElemBuffer together = run(p, false);
      ElemBuffer alone(c.out_elem, together.size());
      AttentionArgs a = p.a;
      a.out = alone.data();
      for (int64_t r = 0; r < p.rows(); ++r) attention(a, r, r + 1);
      EXPECT_EQ(together.bytes, alone.bytes) << c.name();
    }
  }
}

// Results must not depend on the machine: the widest target this CPU has and the AVX2
// baseline give the same bits (decode tiles and prefill tiles of several runs),
// including head sizes that end in a group of eight and value sizes that end in 16 or 8.
TEST(AttentionFast, SameBitsOnEveryTarget) {
  struct Shape {
    int64_t S, D, Dv;
    Dtype kv;
  };
  const Shape shapes[] = {
      {1, 128, 72, Dtype::Bfloat16},                               // 64-float value pass, then a 16 and an 8
      {3, 128, 72, Dtype::Bfloat16}, {1, 40, 24, Dtype::Float16},  // keys: two groups of 16 and a last group of 8
      {6, 8, 8, Dtype::Float32},                                   // keys and values of a single group of 8
      {2, 56, 136, Dtype::Bfloat16},
  };
  for (const Shape& sh : shapes) {
    Case c;
    c.Hq = 8;
    c.Hkv = 2;
    c.S = sh.S;
    c.L = 90;
    c.D = sh.D;
    c.Dv = sh.Dv;
    c.kv_elem = c.v_elem = sh.kv;
    c.mask = MaskKind::causal;
    Problem p(c, 5);
    const ElemBuffer best = run(p, false), ref = run(p, true);
    hwy::SetSupportedTargetsForTest(HWY_AVX2);
    const ElemBuffer avx2 = run(p, false);
    hwy::SetSupportedTargetsForTest(0);
    EXPECT_TRUE(best.bytes == avx2.bytes) << c.name();
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(best.at(i), ref.at(i), 1e-4 * std::max(1.0f, std::fabs(ref.at(i)))) << c.name() << " i " << i;
  }
}

// The pool works on tiles of whole positions (the query heads of a group together) and splits
// long caches with few key/value heads over chunks of keys, the thread that completes a tile's
// last chunk merging its rows; the rows must equal the single-thread computation whatever the
// thread count, for lengths on and around chunk boundaries.
TEST(AttentionFast, ParallelEqualsOneThread) {
  struct Shape {
    int64_t Hq, Hkv, S, L;
    bool sinks;
    MaskKind mask;
  };
  const Shape shapes[] = {
      {4, 2, 1, 100, false, MaskKind::none},
      {4, 2, 1, 3 * kAttentionChunk + 17, false, MaskKind::none},
      {8, 2, 1, kAttentionChunk, true, MaskKind::none},       // one full chunk
      {8, 2, 1, kAttentionChunk + 1, false, MaskKind::none},  // a last chunk of one key
      {8, 1, 1, 4 * kAttentionChunk - 1, true, MaskKind::none},
      {3, 1, 1, 2 * kAttentionChunk + 31, false, MaskKind::none},
      {4, 1, 2, 2 * kAttentionChunk + 1, false, MaskKind::causal},  // rows ending in different chunks
      {2, 1, 3, kAttentionChunk + 40, true, MaskKind::additive},    // a row of -inf, a row of some
      // One chunk: tiles of whole positions (every query head of a group), not split.
      {8, 2, 5, 75, false, MaskKind::causal},
      {6, 2, 3, 60, true, MaskKind::boolean},
      {16, 1, 2, 40, false, MaskKind::causal},  // a group wider than a tile
      {4, 2, 6, 3, true, MaskKind::causal},     // S > L: the first positions see no key
  };
  for (const Shape& sh : shapes) {
    Case c;
    c.Hq = sh.Hq;
    c.Hkv = sh.Hkv;
    c.S = sh.S;
    c.L = sh.L;
    c.D = c.Dv = 128;
    c.sinks = sh.sinks;
    c.mask = sh.mask;
    Problem p(c, 21);
    const ElemBuffer one = run(p, false), ref = run(p, true);
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(one.at(i), ref.at(i), 1e-4 * std::max(1.0f, std::fabs(ref.at(i)))) << c.name() << " i " << i;
    for (const int threads : {1, 2, 3, 8}) {
      const int saved = set_num_threads(threads);
      ElemBuffer out(c.out_elem, one.size());
      AttentionArgs a = p.a;
      a.out = out.data();
      attention_parallel(a);
      attention_parallel(a);  // again, reusing the buffers of the first call
      set_num_threads(saved);
      EXPECT_EQ(one.bytes, out.bytes) << c.name() << " threads " << threads;
    }
  }
}

// Decode rows (one query position) go through the block kernels in runs of one to four rows
// of a key/value head, each run width with its own loop shape (keys taken several at a time,
// value columns in passes of several vectors). A row must get the same bits alone as in any
// run and from the pool at any thread count, on contexts that end inside a key step, a
// block or a chunk, with and without a tail of eight head dimensions, under the masks a
// batched decode uses (a per-sequence window hiding the padding, an additive mask).
TEST(AttentionFast, DecodeRowsSameBitsInEveryRun) {
  struct Shape {
    int64_t B, Hq, Hkv, L, D, Dv;
    Dtype kv;
    MaskKind mask;
  };
  const Shape shapes[] = {
      {1, 8, 8, 1, 128, 128, Dtype::Bfloat16, MaskKind::none},                    // runs of one, one key
      {2, 16, 8, 3, 128, 128, Dtype::Bfloat16, MaskKind::boolean},                // runs of two, short block
      {1, 12, 4, 34, 136, 72, Dtype::Float16, MaskKind::none},                    // runs of three, dimension tail
      {3, 16, 4, 257, 128, 128, Dtype::Bfloat16, MaskKind::boolean},              // runs of four
      {1, 8, 1, kAttentionChunk + 7, 128, 128, Dtype::Bfloat16, MaskKind::none},  // runs of four and four
      {2, 6, 2, 63, 64, 24, Dtype::Float32, MaskKind::additive},
      {1, 5, 1, 2 * kAttentionChunk + 33, 136, 136, Dtype::Bfloat16, MaskKind::boolean},  // runs of four and one
  };
  for (const Shape& sh : shapes) {
    Case c;
    c.B = sh.B;
    c.Hq = sh.Hq;
    c.Hkv = sh.Hkv;
    c.L = sh.L;
    c.D = sh.D;
    c.Dv = sh.Dv;
    c.kv_elem = c.v_elem = sh.kv;
    c.mask = sh.mask == MaskKind::boolean ? MaskKind::none : sh.mask;
    c.cap_extra = 5;
    Problem p(c, 41);
    // Sequence b sees keys [b * 3, L) (its cache padded at the front), at least the last key.
    std::vector<uint8_t> window(size_t(c.B * c.L));
    if (sh.mask == MaskKind::boolean) {
      for (int64_t b = 0; b < c.B; ++b)
        for (int64_t j = 0; j < c.L; ++j) window[size_t(b * c.L + j)] = j >= std::min(b * 3, c.L - 1);
      p.a.mask = MaskKind::boolean;
      p.a.mask_data = window.data();
      p.a.mask_strides[0] = c.L;
      p.a.mask_strides[2] = 0;
      p.a.mask_strides[3] = 1;
    }
    const std::string name = c.name() + " B" + std::to_string(c.B) + (sh.mask == MaskKind::boolean ? " window" : "");
    const ElemBuffer together = run(p, false), ref = run(p, true);
    ElemBuffer alone(c.out_elem, together.size());
    AttentionArgs a = p.a;
    a.out = alone.data();
    for (int64_t r = 0; r < p.rows(); ++r) attention(a, r, r + 1);
    EXPECT_EQ(together.bytes, alone.bytes) << name;
    for (const int threads : {1, 3, 8}) {
      const int saved = set_num_threads(threads);
      ElemBuffer pooled(c.out_elem, together.size());
      a.out = pooled.data();
      attention_parallel(a);
      set_num_threads(saved);
      EXPECT_EQ(together.bytes, pooled.bytes) << name << " threads " << threads;
    }
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(together.at(i), ref.at(i), 1e-4 * std::max(1.0f, std::fabs(ref.at(i)))) << name << " i " << i;
  }
}

TEST(AttentionFast, SupportedShapes) {
  Case c;
  Problem p(c, 1);
  AttentionArgs a = p.a;
  EXPECT_TRUE(attention_fast_supported(a));
  a.D = 12;  // not a multiple of 8
  EXPECT_FALSE(attention_fast_supported(a));
  a = p.a;
  a.k_strides[3] = 2;  // keys not contiguous along the head dimension
  EXPECT_FALSE(attention_fast_supported(a));
}

}  // namespace
}  // namespace zo::array::kernels
