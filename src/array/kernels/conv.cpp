/*
 * Computes a range of convolution output positions by direct summation. conv2d picks the element
 * types of input, weights and output at run time and hands the range to conv_rows, whose loops are
 * compiled for that combination. A position writes just its own Cout values, so disjoint ranges
 * can run on separate threads.
 */
#include "array/kernels/conv.h"

#include <vector>

namespace zo::array::kernels {

namespace {

template <Dtype XE, Dtype WE, Dtype YE>
void conv_rows(const ConvArgs& p, int64_t r0, int64_t r1) {
  const int64_t cin_g = p.Cin / p.groups, cout_g = p.Cout / p.groups;
  thread_local std::vector<float> acc;
  acc.resize(size_t(p.Cout));
  for (int64_t r = r0; r < r1; ++r) {
    // With Ho = 3 and Wo = 4, r = 17 gives ow = 1, oh = 4 % 3 = 1 and n = 17 / 12 = 1.
    const int64_t ow = r % p.Wo, oh = (r / p.Wo) % p.Ho, n = r / (p.Wo * p.Ho);
    for (int64_t o = 0; o < p.Cout; ++o) {
      const int64_t g = o / cout_g;
      float s = 0.0f;
      for (int64_t kh = 0; kh < p.KH; ++kh) {
        const int64_t ih = oh * p.stride_h - p.pad_h + kh * p.dil_h;
        if (ih < 0 || ih >= p.H) continue;
        for (int64_t kw = 0; kw < p.KW; ++kw) {
          const int64_t iw = ow * p.stride_w - p.pad_w + kw * p.dil_w;
          if (iw < 0 || iw >= p.W) continue;
          const int64_t xb = ((n * p.H + ih) * p.W + iw) * p.Cin + g * cin_g;
          const int64_t wb = ((o * p.KH + kh) * p.KW + kw) * cin_g;
          for (int64_t c = 0; c < cin_g; ++c) s += load<XE>(p.x, xb + c) * load<WE>(p.w, wb + c);
        }
      }
      acc[o] = s;
    }
    for (int64_t o = 0; o < p.Cout; ++o) store<YE>(p.y, r * p.Cout + o, acc[o]);
  }
}

}  // namespace

void conv2d(const ConvArgs& p, int64_t r0, int64_t r1) {
  dispatch_elem(p.x_elem, [&](auto xt) {
    dispatch_elem(p.w_elem, [&](auto wt) {
      dispatch_elem(p.y_elem, [&](auto yt) {
        conv_rows<decltype(xt)::value, decltype(wt)::value, decltype(yt)::value>(p, r0, r1);
      });
    });
  });
}

}  // namespace zo::array::kernels
