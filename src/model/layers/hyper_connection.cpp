/*
 * Mixes parallel residual streams into one block input and folds the block's output back into
 * them. hc_pre projects each token to a row of raw values, cuts that row into input weights,
 * output weights and a mixing matrix, and uses the first to build the mixed input. Its other two
 * results must be kept until the block has run, because hc_post needs them together with the same
 * x.
 */
#include "model/layers/hyper_connection.h"

#include <string>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"

namespace zo::model::layers {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// (L, W) of a packed residual [1, L, W] whose width divides into hc streams.
std::pair<int32_t, int32_t> hc_packed_dims(const MlxArray& x, uint64_t hc) {
  // The rank is tested first, so the later indexing stays in range. For example [1, 5, 12] with hc
  // = 4 returns {5, 12}, four streams of width 3.
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 3 || s[0] != 1) ZO_FATAL_TEXT("HC packed residual stream must be [1, seq, hc*hidden]");
  // hc = 0 is refused here too: the width test would otherwise divide by zero.
  if (hc == 0 || static_cast<uint64_t>(s[2]) % hc != 0)
    ZO_FATAL_TEXT("HC packed width must divide evenly into hc streams");
  return {s[1], s[2]};
}

// Takes the half-open range [first, end) of the last axis and keeps all other axes whole.
MlxArray hc_slice_last(const MlxArray& a, int32_t first, int32_t end) {
  std::vector<int32_t> start(a.ndim(), 0);
  std::vector<int32_t> stop = a.shape();
  start.back() = first;
  stop.back() = end;
  return ops::slice(a, start, stop, std::vector<int32_t>(a.ndim(), 1));
}

MlxArray hc_scalar(float v) { return ops::cached_scalar(MlxDtype::Float32, v); }

// Element i of a one-dimensional parameter, as a [1] array.
MlxArray hc_element(const MlxArray& a, int32_t i) { return ops::slice(a, {i}, {i + 1}, {1}); }

}  // namespace

MlxArray hc_rms_matmul(const MlxArray& x, const MlxArray& weight, uint64_t hc, float eps) {
  // hc serves only to validate x; the mean below divides by the full packed width, not by the
  // width of one stream.
  const int32_t w = hc_packed_dims(x, hc).second;
  // (x · wᵀ) / sqrt(mean(x²) + eps), the mean over the packed width.
  const MlxArray x32 = ops::to_f32(x);
  const MlxArray product = ops::matmul(x32, ops::transpose(ops::to_f32(weight), {1, 0}));
  const MlxArray mean_sq =
      ops::divide(ops::sum_axis(ops::multiply(x32, x32), -1, true), hc_scalar(static_cast<float>(w)));
  // eps sits inside the root, so a token of zeros divides by sqrt(eps) and not by zero.
  return ops::divide(product, ops::power(ops::add(mean_sq, hc_scalar(eps)), hc_scalar(0.5f)));
}

MlxArray hc_pre_mix(const MlxArray& x, const MlxArray& weights, uint64_t hc) {
  const auto [l, w] = hc_packed_dims(x, hc);
  const int32_t h = static_cast<int32_t>(hc);
  const MlxArray streams = ops::reshape(ops::to_f32(x), {1, l, h, w / h});
  const MlxArray wt = ops::reshape(ops::to_f32(weights), {1, l, h, 1});
  return ops::astype(ops::sum_axis(ops::multiply(streams, wt), 2, false), x.dtype());
}

HcPre hc_pre(const MlxArray& x, const MlxArray& fn, const MlxArray& base, const MlxArray& scale,
             const DeepseekV4Config& v4, float eps) {
  const uint64_t hc = v4.hc_mult;
  const auto [l, w] = hc_packed_dims(x, hc);
  const int32_t h = static_cast<int32_t>(hc);
  // With hc = 4 a row has 24 values: 0 to 3 weigh the input, 4 to 7 the output, and 8 to 23 form
  // the 4 x 4 matrix. base is cut at the same places.
  const MlxArray m = hc_rms_matmul(x, fn, hc, eps);  // [1, L, (2 + hc) hc]
  const MlxArray b = ops::to_f32(base);
  const MlxArray sc = ops::to_f32(scale);
  const MlxArray hc_eps = hc_scalar(v4.hc_eps);

  MlxArray pre = ops::multiply(hc_slice_last(m, 0, h), hc_element(sc, 0));
  pre = ops::add(ops::sigmoid(ops::add(pre, hc_slice_last(b, 0, h))), hc_eps);
  MlxArray post = ops::multiply(hc_slice_last(m, h, 2 * h), hc_element(sc, 1));
  // Doubling the sigmoid puts each output weight between 0 and 2, with a raw value of 0 giving
  // exactly 1.
  post = ops::multiply(ops::sigmoid(ops::add(post, hc_slice_last(b, h, 2 * h))), hc_scalar(2.0f));

  MlxArray r = ops::reshape(hc_slice_last(m, 2 * h, (2 + h) * h), {1, l, h, h});
  r = ops::add(ops::multiply(r, hc_element(sc, 2)), ops::reshape(hc_slice_last(b, 2 * h, (2 + h) * h), {h, h}));
  // Sinkhorn-style normalisation: softmax over rows, then columns; further rounds alternate.
  r = ops::add(ops::softmax_precise(r, -1), hc_eps);
  r = ops::divide(r, ops::add(ops::sum_axis(r, 2, true), hc_eps));
  // The softmax and the column division above count as round one, so iteration counts of 0 and 1
  // give the same result and 3 adds two rounds. Each round ends on columns, so the weights feeding
  // each new stream sum to about 1, while row sums are only approximate.
  for (uint64_t i = 1; i < v4.hc_sinkhorn_iters; ++i) {
    r = ops::divide(r, ops::add(ops::sum_axis(r, 3, true), hc_eps));
    r = ops::divide(r, ops::add(ops::sum_axis(r, 2, true), hc_eps));
  }
  (void)w;
  return HcPre{std::move(post), std::move(r), hc_pre_mix(x, pre, hc)};
}

MlxArray hc_post(const MlxArray& block_out, const MlxArray& x, const MlxArray& post, const MlxArray& residual,
                 uint64_t hc) {
  const auto [l, w] = hc_packed_dims(x, hc);
  const int32_t h = static_cast<int32_t>(hc);
  const int32_t d = w / h;
  const MlxArray res = ops::reshape(ops::to_f32(x), {1, l, h, d});
  const MlxArray out = ops::reshape(ops::to_f32(block_out), {1, l, 1, d});
  // new_j = Σᵢ R[i][j] resᵢ: Rᵀ · res per token.
  MlxArray mixed = ops::matmul(ops::transpose(ops::to_f32(residual), {0, 1, 3, 2}), res);
  // The size-1 axes broadcast: [1, L, hc, 1] times [1, L, 1, D] gives each stream its own scaled
  // copy of the block output.
  mixed = ops::add(mixed, ops::multiply(ops::reshape(ops::to_f32(post), {1, l, h, 1}), out));
  return ops::reshape(ops::astype(mixed, x.dtype()), {1, l, w});
}

}  // namespace zo::model::layers
