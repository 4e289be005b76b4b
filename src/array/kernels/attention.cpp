/*
 * Computes softmax attention for a range of flattened query rows, on the SIMD kernels when they
 * support the arguments and otherwise on scalar loops. The scalar path resolves the three input
 * element types at run time, then runs a row loop compiled for them. Each row goes from logits to
 * weights to averaged values on its own, reusing thread-local scratch.
 */
#include "array/kernels/attention.h"

#include "array/kernels/attention_fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zo::array::kernels {

namespace {

template <Dtype QE, Dtype KE, Dtype VE>
void attention_rows(const AttentionArgs& p, int64_t r0, int64_t r1) {
  constexpr float kHidden = std::numeric_limits<float>::lowest();
  const int64_t group = p.Hq / p.Hkv;
  thread_local std::vector<float> qf, logits, acc;
  qf.resize(size_t(p.D));
  logits.resize(size_t(p.L));
  acc.resize(size_t(p.Dv));
  for (int64_t r = r0; r < r1; ++r) {
    // Positions vary fastest, then heads, then batches: with S = 4 and Hq = 2, row 13 is position
    // 1 of head 1 in batch 1.
    const int64_t i = r % p.S;
    const int64_t h = (r / p.S) % p.Hq;
    const int64_t b = r / (p.S * p.Hq);
    const int64_t hk = h / group;
    const int64_t qb = b * p.q_strides[0] + h * p.q_strides[1] + i * p.q_strides[2];
    for (int64_t d = 0; d < p.D; ++d) qf[d] = load<QE>(p.q, qb + d * p.q_strides[3]);
    const int64_t kb = b * p.k_strides[0] + hk * p.k_strides[1];
    const int64_t mb = b * p.mask_strides[0] + h * p.mask_strides[1] + i * p.mask_strides[2];
    float mx = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < p.L; ++j) {
      float s;
      bool hidden = false;
      if (p.mask == MaskKind::causal) {
        // With L = 5 and S = 2, query 0 sees keys 0 to 3 and query 1 sees all five.
        hidden = j > i + p.L - p.S;
      } else if (p.mask == MaskKind::boolean) {
        hidden = static_cast<const uint8_t*>(p.mask_data)[mb + j * p.mask_strides[3]] == 0;
      }
      if (hidden) {
        s = kHidden;
      } else {
        const int64_t kr = kb + j * p.k_strides[2];
        float dot = 0.0f;
        for (int64_t d = 0; d < p.D; ++d) dot += qf[d] * load<KE>(p.k, kr + d * p.k_strides[3]);
        s = dot * p.scale;
        if (p.mask == MaskKind::additive) s += load_dyn(p.mask_elem, p.mask_data, mb + j * p.mask_strides[3]);
      }
      logits[j] = s;
      mx = std::max(mx, s);
    }
    float sink = 0.0f;
    if (p.sinks) {
      sink = load_dyn(p.sinks_elem, p.sinks, h * p.sinks_stride);
      mx = std::max(mx, sink);
    }
    // Every logit -inf (or NaN-free but empty): average the values uniformly.
    const bool uniform = !(mx > -std::numeric_limits<float>::infinity());
    float denom = 0.0f;
    for (int64_t j = 0; j < p.L; ++j) {
      // Subtracting the row maximum keeps the exponents at or below zero, so exp cannot overflow.
      logits[j] = uniform ? 1.0f : std::exp(logits[j] - mx);
      denom += logits[j];
    }
    // The sink only enlarges the divisor: one key whose logit equals the sink yields half its
    // value.
    if (p.sinks && !uniform) denom += std::exp(sink - mx);
    std::fill(acc.begin(), acc.end(), 0.0f);
    const int64_t vb = b * p.v_strides[0] + hk * p.v_strides[1];
    for (int64_t j = 0; j < p.L; ++j) {
      const float w = logits[j];
      // Skipping zero weights also keeps an infinite or NaN value of a hidden key out of the sum,
      // since 0 * inf is NaN.
      if (w == 0.0f) continue;
      const int64_t vr = vb + j * p.v_strides[2];
      for (int64_t d = 0; d < p.Dv; ++d) acc[d] += w * load<VE>(p.v, vr + d * p.v_strides[3]);
    }
    // With no keys and no sinks denom stays 0, and the row is written as zeros instead of NaN.
    const float inv = denom > 0.0f ? 1.0f / denom : 0.0f;
    dispatch_elem(p.out_elem, [&](auto ot) {
      for (int64_t d = 0; d < p.Dv; ++d) store<decltype(ot)::value>(p.out, r * p.Dv + d, acc[d] * inv);
    });
  }
}

}  // namespace

void attention(const AttentionArgs& p, int64_t r0, int64_t r1) {
  if (attention_fast_supported(p)) {
    attention_fast(p, r0, r1);
  } else {
    attention_ref(p, r0, r1);
  }
}

void attention_ref(const AttentionArgs& p, int64_t r0, int64_t r1) {
  dispatch_elem(p.q_elem, [&](auto qt) {
    dispatch_elem(p.k_elem, [&](auto kt) {
      dispatch_elem(p.v_elem, [&](auto vt) {
        attention_rows<decltype(qt)::value, decltype(kt)::value, decltype(vt)::value>(p, r0, r1);
      });
    });
  });
}

}  // namespace zo::array::kernels
