#include "array/kernels/norm.h"

#include <cmath>

namespace zo::array::kernels {

namespace {

template <Elem XE, Elem YE>
void norm_rows(const NormArgs& p, int64_t r0, int64_t r1, bool centred) {
  const int64_t D = p.D;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t xb = r * p.x_row_stride;
    float mean = 0.0f;
    if (centred) {
      for (int64_t i = 0; i < D; ++i) mean += load<XE>(p.x, xb + i);
      mean /= float(D);
    }
    float ss = 0.0f;
    for (int64_t i = 0; i < D; ++i) {
      const float d = load<XE>(p.x, xb + i) - mean;
      ss += d * d;
    }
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
    dispatch_elem(p.y_elem, [&](auto yt) {
      norm_rows<decltype(xt)::value, decltype(yt)::value>(p, r0, r1, centred);
    });
  });
}

}  // namespace

void rms_norm(const NormArgs& p, int64_t r0, int64_t r1) { run(p, r0, r1, false); }
void layer_norm(const NormArgs& p, int64_t r0, int64_t r1) { run(p, r0, r1, true); }

}  // namespace zo::array::kernels
