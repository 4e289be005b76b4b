/*
 * Compares attention with a plain double-precision softmax and checks that rows keep their exact
 * bits when the range is split over threads or the last query runs alone. Tests build typed
 * buffers and an AttentionArgs pointing into them, set the output pointer, then run a range of
 * flattened rows, ordered by batch, query head and query position. Expected values come from loops
 * that index the buffers directly instead of going through the strides.
 */
#include "array/kernels/attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "array/kernels/test_util.h"

namespace zo::array::kernels {
namespace {

using testing::ElemBuffer;
using testing::random_floats;

struct RefProblem {
  // Hq must be a multiple of Hkv, because heads are grouped by Hq / Hkv. The default Dv of 6 is
  // not a multiple of 8, so these shapes stay off the SIMD path.
  int64_t B = 2, Hq = 4, Hkv = 2, S = 3, L = 5, D = 8, Dv = 6;
  Dtype elem = Dtype::Float32;
  MaskKind mask = MaskKind::none;
  bool sinks = false;
  bool strided_kv = false;  // k/v are views into a cache with capacity 2 * L
};

// args holds raw pointers into the buffers beside it, so a copy would still point at the storage
// of the original.
struct Inputs {
  ElemBuffer q, k, v, mask_add, sinks;
  std::vector<uint8_t> mask_bool;
  AttentionArgs args;
  // Key/value rows allocated per head, at least L; head offsets must use this and not L.
  int64_t cap = 0;
};

// Contiguous strides of [B, H, T, D] with a time capacity of cap rows.
void strides4(int64_t* st, int64_t H, int64_t cap, int64_t D) {
  // Strides count elements, not bytes: H = 2, cap = 10, D = 8 gives {160, 80, 8, 1}.
  st[3] = 1;
  st[2] = D;
  st[1] = cap * D;
  st[0] = H * cap * D;
}

Inputs make(const RefProblem& pr, uint32_t seed) {
  Inputs s;
  // With spare capacity the rows past L hold random data too, so stepping between heads by L would
  // read wrong keys and change the result.
  s.cap = pr.strided_kv ? 2 * pr.L : pr.L;
  s.q = ElemBuffer(pr.elem, random_floats(size_t(pr.B * pr.Hq * pr.S * pr.D), seed, -2, 2));
  s.k = ElemBuffer(pr.elem, random_floats(size_t(pr.B * pr.Hkv * s.cap * pr.D), seed + 1, -2, 2));
  s.v = ElemBuffer(pr.elem, random_floats(size_t(pr.B * pr.Hkv * s.cap * pr.Dv), seed + 2));
  AttentionArgs& a = s.args;
  a.q = s.q.data();
  a.k = s.k.data();
  a.v = s.v.data();
  a.q_elem = a.k_elem = a.v_elem = a.out_elem = pr.elem;
  strides4(a.q_strides, pr.Hq, pr.S, pr.D);
  strides4(a.k_strides, pr.Hkv, s.cap, pr.D);
  strides4(a.v_strides, pr.Hkv, s.cap, pr.Dv);
  a.B = pr.B;
  a.Hq = pr.Hq;
  a.Hkv = pr.Hkv;
  a.S = pr.S;
  a.L = pr.L;
  a.D = pr.D;
  a.Dv = pr.Dv;
  a.scale = 1.0f / std::sqrt(float(pr.D));
  a.mask = pr.mask;
  if (pr.mask == MaskKind::boolean) {
    // [S, L] broadcast over batch and heads; query row 1 is fully hidden.
    s.mask_bool.resize(size_t(pr.S * pr.L));
    // Query row 0 hides keys 0 and 3 and sees 1, 2 and 4 when L is 5.
    for (int64_t i = 0; i < pr.S; ++i)
      for (int64_t j = 0; j < pr.L; ++j) s.mask_bool[i * pr.L + j] = i != 1 && (i + j) % 3 != 0;
    a.mask_data = s.mask_bool.data();
    a.mask_strides[2] = pr.L;
    a.mask_strides[3] = 1;
  } else if (pr.mask == MaskKind::additive) {
    // [B, 1, S, L] broadcast over heads.
    s.mask_add = ElemBuffer(pr.elem, random_floats(size_t(pr.B * pr.S * pr.L), seed + 3, -3, 1));
    a.mask_data = s.mask_add.data();
    a.mask_elem = pr.elem;
    // The batch stride gives each sequence its own mask; the head stride is left at its default so
    // that heads share it.
    a.mask_strides[0] = pr.S * pr.L;
    a.mask_strides[2] = pr.L;
    a.mask_strides[3] = 1;
  }
  if (pr.sinks) {
    // One sink logit per query head, shared by all batches and query positions.
    s.sinks = ElemBuffer(pr.elem, random_floats(size_t(pr.Hq), seed + 4, -1, 2));
    a.sinks = s.sinks.data();
    a.sinks_elem = pr.elem;
  }
  return s;
}

std::vector<double> reference(const RefProblem& pr, const Inputs& s) {
  const AttentionArgs& a = s.args;
  std::vector<double> out(size_t(pr.B * pr.Hq * pr.S * pr.Dv));
  for (int64_t b = 0; b < pr.B; ++b)
    for (int64_t h = 0; h < pr.Hq; ++h)
      for (int64_t i = 0; i < pr.S; ++i) {
        // With Hq = 8 and Hkv = 2, query heads 0 to 3 read KV head 0 and heads 4 to 7 read KV head
        // 1.
        const int64_t hk = h / (pr.Hq / pr.Hkv);
        std::vector<double> logit(size_t(pr.L));
        std::vector<bool> visible(size_t(pr.L), true);
        for (int64_t j = 0; j < pr.L; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < pr.D; ++d)
            dot += double(s.q.at(size_t(((b * pr.Hq + h) * pr.S + i) * pr.D + d))) *
                   s.k.at(size_t(((b * pr.Hkv + hk) * s.cap + j) * pr.D + d));
          logit[j] = dot * a.scale;
          // The last query lines up with the last key. For S = 3, L = 5, query 0 sees keys 0 to 2;
          // for S = 6, L = 4, queries 0 and 1 get a negative bound and see none.
          if (pr.mask == MaskKind::causal) visible[j] = j <= i + pr.L - pr.S;
          if (pr.mask == MaskKind::boolean) visible[j] = s.mask_bool[i * pr.L + j] != 0;
          // The mask is added after scaling, so its values are not scaled.
          if (pr.mask == MaskKind::additive) logit[j] += s.mask_add.at(size_t((b * pr.S + i) * pr.L + j));
        }
        bool any = false;
        for (int64_t j = 0; j < pr.L; ++j) any = any || visible[j];
        std::vector<double> w(size_t(pr.L), 0.0);
        if (!any) {
          // A fully hidden row averages all values (a sink, if any, takes all the weight).
          for (auto& x : w) x = pr.sinks ? 0.0 : 1.0 / pr.L;
        } else {
          // Subtracting the largest logit keeps every exponent at or below zero, so exp cannot
          // overflow.
          double mx = -1e300, den = 0;
          for (int64_t j = 0; j < pr.L; ++j)
            if (visible[j]) mx = std::max(mx, logit[j]);
          const double sink = pr.sinks ? s.sinks.at(size_t(h)) : 0.0;
          // The sink joins the maximum so that its own exponent stays at or below zero as well.
          if (pr.sinks) mx = std::max(mx, sink);
          for (int64_t j = 0; j < pr.L; ++j)
            if (visible[j]) den += (w[j] = std::exp(logit[j] - mx));
          // A sink adds weight but has no value vector, so the key weights sum to less than 1: one
          // key and a sink with equal logits leave the key 0.5.
          if (pr.sinks) den += std::exp(sink - mx);
          for (auto& x : w) x /= den;
        }
        for (int64_t d = 0; d < pr.Dv; ++d) {
          double acc = 0;
          for (int64_t j = 0; j < pr.L; ++j) acc += w[j] * s.v.at(size_t(((b * pr.Hkv + hk) * s.cap + j) * pr.Dv + d));
          out[((b * pr.Hq + h) * pr.S + i) * pr.Dv + d] = acc;
        }
      }
  return out;
}

TEST(Attention, MatchesReference) {
  std::vector<RefProblem> cases;
  for (MaskKind m : {MaskKind::none, MaskKind::causal, MaskKind::boolean, MaskKind::additive})
    for (bool sinks : {false, true})
      for (Dtype e : {Dtype::Float32, Dtype::Bfloat16}) {
        RefProblem p;
        p.mask = m;
        p.sinks = sinks;
        p.elem = e;
        p.strided_kv = m == MaskKind::causal;
        cases.push_back(p);
      }
  RefProblem gqa;  // 4 query heads per KV head, one query (decode), Dv = D
  gqa.Hq = 8;
  gqa.S = 1;
  gqa.L = 9;
  gqa.Dv = 8;
  gqa.mask = MaskKind::causal;
  gqa.strided_kv = true;
  cases.push_back(gqa);
  RefProblem hidden_rows;  // causal with S > L: the first rows see no key
  hidden_rows.S = 6;
  hidden_rows.L = 4;
  hidden_rows.mask = MaskKind::causal;
  cases.push_back(hidden_rows);
  for (const RefProblem& pr : cases) {
    Inputs s = make(pr, 21);
    ElemBuffer out(pr.elem, size_t(pr.B * pr.Hq * pr.S * pr.Dv));
    s.args.out = out.data();
    attention(s.args, 0, pr.B * pr.Hq * pr.S);
    const auto ref = reference(pr, s);
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_FALSE(std::isnan(out.at(i)));
      // The tolerance is absolute, with a part that grows with the rounding step of the output
      // type.
      ASSERT_NEAR(out.at(i), ref[i], 1e-5 + 3 * testing::elem_eps(pr.elem))
          << "mask " << int(pr.mask) << " sinks " << pr.sinks << " " << dtype_short_name(pr.elem) << " S " << pr.S
          << " L " << pr.L << " i " << i;
    }
  }
}

// The expected mean is computed here because reference() treats additive keys as visible and would
// divide zero by zero when all logits are -inf.
TEST(Attention, AllMinusInfinityRowIsUniformNotNan) {
  RefProblem pr;
  pr.B = 1;
  pr.Hq = pr.Hkv = 1;
  pr.S = 1;
  pr.mask = MaskKind::additive;
  Inputs s = make(pr, 5);
  for (size_t j = 0; j < s.mask_add.size(); ++j)
    store_dyn(Dtype::Float32, s.mask_add.data(), int64_t(j), -std::numeric_limits<float>::infinity());
  ElemBuffer out(Dtype::Float32, size_t(pr.Dv));
  s.args.out = out.data();
  attention(s.args, 0, 1);
  for (int64_t d = 0; d < pr.Dv; ++d) {
    double mean = 0;
    for (int64_t j = 0; j < pr.L; ++j) mean += s.v.at(size_t(j * pr.Dv + d)) / pr.L;
    EXPECT_NEAR(out.at(size_t(d)), mean, 1e-6);
  }
}

TEST(Attention, RowsAreBatchAndThreadInvariant) {
  RefProblem pr;
  pr.B = 1;
  pr.S = 8;
  pr.L = 12;
  pr.elem = Dtype::Bfloat16;
  pr.mask = MaskKind::causal;
  Inputs s = make(pr, 9);
  const int64_t rows = pr.B * pr.Hq * pr.S;
  ElemBuffer all(pr.elem, size_t(rows * pr.Dv)), threaded(pr.elem, size_t(rows * pr.Dv));
  s.args.out = all.data();
  attention(s.args, 0, rows);
  AttentionArgs a = s.args;
  a.out = threaded.data();
  std::vector<std::thread> ts;
  // Multiplying before dividing makes the slices meet without gaps or overlap; 32 rows give [0,
  // 8), [8, 16) and so on. Threads share a by reference and write separate output rows, so they
  // must be joined before a goes away.
  for (int64_t t = 0; t < 4; ++t) ts.emplace_back([&, t] { attention(a, t * rows / 4, (t + 1) * rows / 4); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(all.bytes, threaded.bytes);
  // The last query row alone (S = 1, same keys) equals the last row of the batch.
  AttentionArgs one = s.args;
  ElemBuffer single(pr.elem, size_t(pr.Hq * pr.Dv));
  // With S = 1 the causal bound becomes L - 1, so this query sees all keys, just as the last of
  // the 8 did.
  one.S = 1;
  // The offset is in bytes, 2 per Bfloat16 element. The query strides keep the full S, so stepping
  // by one head lands on that head's last query.
  one.q = static_cast<const char*>(s.q.data()) + (pr.S - 1) * pr.D * 2;
  one.out = single.data();
  attention(one, 0, pr.Hq);
  for (int64_t h = 0; h < pr.Hq; ++h)
    for (int64_t d = 0; d < pr.Dv; ++d)
      ASSERT_EQ(single.at(size_t(h * pr.Dv + d)), all.at(size_t((h * pr.S + pr.S - 1) * pr.Dv + d)));
}

}  // namespace
}  // namespace zo::array::kernels
