#include "array/kernels/norm.h"

#include <cmath>

#include "array/kernels/elementwise_fast.h"

namespace zo::array::kernels {

namespace {

// Sum over the D elements of a row of (x - shift) or of (x - shift)^2: eight running sums
// (element i goes to sum i % 8, the rest of D past a multiple of 8 to a ninth) added in one
// fixed order. Independent sums let the loop run at the load rate instead of waiting on one
// long chain of additions, and the order depends on D only, never on the row's neighbours.
template <Dtype XE, bool kSquare>
float row_sum(const void* x, int64_t xb, int64_t D, float shift) {
  float acc[8] = {};
  int64_t i = 0;
  for (; i + 8 <= D; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const float d = load<XE>(x, xb + i + l) - shift;
      acc[l] += kSquare ? d * d : d;
    }
  }
  float tail = 0.0f;
  for (; i < D; ++i) {
    const float d = load<XE>(x, xb + i) - shift;
    tail += kSquare ? d * d : d;
  }
  return (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) + tail;
}

template <Dtype XE, Dtype YE>
void norm_rows(const NormArgs& p, int64_t r0, int64_t r1, bool centred) {
  const int64_t D = p.D;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t xb = r * p.x_row_stride;
    const float mean = centred ? row_sum<XE, false>(p.x, xb, D, 0.0f) / float(D) : 0.0f;
    const float ss = row_sum<XE, true>(p.x, xb, D, mean);
    const float inv = 1.0f / std::sqrt(ss / float(D) + p.eps);
    for (int64_t i = 0; i < D; ++i) {
      float v = round_to<YE>((load<XE>(p.x, xb + i) - mean) * inv);
      if (p.weight) v *= load_dyn(p.w_elem, p.weight, i * p.w_stride);
      if (centred && p.bias) v = round_to<YE>(v) + load_dyn(p.b_elem, p.bias, i * p.b_stride);
      store<YE>(p.y, r * D + i, v);
    }
  }
}

void run(const NormArgs& p, int64_t r0, int64_t r1, bool centred) {
  dispatch_elem(p.x_elem, [&](auto xt) {
    dispatch_elem(p.y_elem, [&](auto yt) { norm_rows<decltype(xt)::value, decltype(yt)::value>(p, r0, r1, centred); });
  });
}

}  // namespace

void rms_norm(const NormArgs& p, int64_t r0, int64_t r1) {
  if (!rms_norm_fast(p, r0, r1)) run(p, r0, r1, false);
}

void rms_norm_scalar(const NormArgs& p, int64_t r0, int64_t r1) { run(p, r0, r1, false); }
void layer_norm(const NormArgs& p, int64_t r0, int64_t r1) { run(p, r0, r1, true); }

}  // namespace zo::array::kernels
