#include "model/layers/projection.h"

#include <optional>
#include <vector>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/op_wrapper.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/row_sharing.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/dense_wide_gemv.h"
#include "model/layers/prefill_dequant.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;

// The library's quantised product with the weight's mode; biases only in affine mode.
// A one-axis x (a single row without a batch axis) goes through the library as [1, K], which
// its quantised product requires, and comes back as [N].
MlxArray quantized_product(const MlxArray& x, const QuantizedWeight& w, QmmRows rows) {
  const mlx_sys::QuantMode mode = w.mlx_quantization_mode();
  const MlxArray* biases = (mode == mlx_sys::QuantMode::Affine && w.biases) ? &*w.biases : nullptr;
  if (x.ndim() == 1) {
    MlxArray y = ops::quantized_matmul_with_mode(ops::reshape(x, {1, x.shape()[0]}), w.weight, *w.scales, biases,
                                                 w.group_size, w.bits, mode, rows);
    return ops::reshape(y, {y.shape().back()});
  }
  return ops::quantized_matmul_with_mode(x, w.weight, *w.scales, biases, w.group_size, w.bits, mode, rows);
}

// The quantised-product closure: optional flattening of long inputs and the exact-window
// reshape of short verify windows.
MlxArray qw_direct(const MlxArray& x, const QuantizedWeight& w, QmmRows rows) {
  auto inner = [&](const MlxArray& in) {
    const std::vector<int32_t> s = in.shape();
    if (fastpath::qwen_linear_mtp_exact_active() && s.size() == 3 && s[0] == 1 && s[1] >= 2 &&
        uint64_t(s[1]) <= fastpath::qwen_linear_mtp_max_verify_seq()) {
      MlxArray y = quantized_product(ops::reshape(in, {s[1], s[2]}), w, rows);
      return ops::reshape(y, {1, s[1], y.shape().back()});
    }
    return quantized_product(in, w, rows);
  };
  const std::vector<int32_t> s = x.shape();
  if (fastpath::qwen_prefill_flat_qmm_enabled() && s.size() == 3 && s[1] >= fastpath::kLongPrefillTokens) {
    MlxArray y = inner(ops::reshape(x, {s[0] * s[1], s[2]}));
    return ops::reshape(y, {s[0], s[1], y.shape().back()});
  }
  return inner(x);
}

// One row exactly: a 1-axis [1], or leading dimensions whose product is 1 (no overflow).
bool is_single_row(const std::vector<int32_t>& s) {
  if (s.empty()) return false;
  if (s.size() == 1) return s[0] == 1;
  return leading_product(s) == std::optional<int64_t>(1);
}

MlxArray dense_product(const MlxArray& x, const QuantizedWeight& w, bool allow_wide_gemv, QmmRows rows) {
  if (is_single_row(x.shape()) && w.decode_q2_weight && w.decode_q2_scales && w.decode_q2_biases) {
    QuantizedWeight shadow = QuantizedWeight::dense(*w.decode_q2_weight);
    shadow.scales = w.decode_q2_scales;
    shadow.biases = w.decode_q2_biases;
    shadow.group_size = 64;
    shadow.bits = 2;
    return quantized_product(x, shadow, rows);
  }
  if (w.weight_t) {
    if (allow_wide_gemv) {
      if (std::optional<MlxArray> y = dense_wide_gemv_weight_t(x, *w.weight_t)) return std::move(*y);
    }
    return ops::matmul(x, *w.weight_t);
  }
  return ops::matmul(x, ops::transpose(w.weight, {1, 0}));
}

// The library routes of a projection without the dequantised-dense prefill copy: one plain
// quantised product, or the dense product without the wide matrix-vector kernel.
MlxArray library_product(const MlxArray& x, const QuantizedWeight& w, QmmRows rows) {
  if (w.scales) return quantized_product(x, w, rows);
  return dense_product(x, w, false, rows);
}

// The dequantised dense transpose of a quantised w when the long-prefill route applies to x.
std::optional<MlxArray> prefill_dense_t(const MlxArray& x, const QuantizedWeight& w) {
  if (!qwen_prefill_dequant_dense_applies(x)) return std::nullopt;
  return prefill_dequant_weight_t(w);
}

MlxArray add_bias(MlxArray y, const QuantizedWeight& w) {
  if (!w.bias) return y;
  return ops::add(y, *w.bias);
}

MlxArray concat(const std::vector<MlxArray>& parts, int32_t axis) {
  std::vector<const MlxArray*> ptrs;
  ptrs.reserve(parts.size());
  for (const MlxArray& p : parts) ptrs.push_back(&p);
  return ops::concatenate(ptrs, axis);
}

}  // namespace

MlxArray qw_direct_mlx(const MlxArray& x, const QuantizedWeight& w, QmmRows rows) {
  if (std::optional<MlxArray> dense_t = prefill_dense_t(x, w)) return add_bias(ops::matmul(x, *dense_t), w);
  return add_bias(library_product(x, w, rows), w);
}

bool rows_invariant_in_one_product(const MlxArray& x, const QuantizedWeight& w) {
  if (x.ndim() == 0) return false;
  const std::vector<int32_t> s = x.shape();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < s.size(); ++i) rows *= s[i];
  if (rows < 1) return false;
  if (w.scales) return rows < mlx_sys::quantized_matmul_invariant_rows();
  // Dense: the runtime's matmul sums every output element in an order of its own at any row
  // count; only the 2-bit decode shadow gives a single row another route.
  return !(w.decode_q2_weight && w.decode_q2_scales && w.decode_q2_biases);
}

MlxArray qw_with_policy(const MlxArray& x, const QuantizedWeight& w, bool batch_invariant, QmmRows rows) {
  const std::vector<int32_t> s = x.shape();
  // Batch-invariant and exact projections give every row its one-row result, also where the
  // caller's rows are otherwise shared. The runtime's product of those rows is the
  // batch-invariant kernel (quantised: for fewer than quantized_matmul_invariant_rows rows;
  // dense: at any count), so the exact scope needs no kernel of its own; and a verify window's
  // few rows already read each weight block once, so there is no separate verify product.
  if (batch_invariant || fastpath::qwen_linear_mtp_exact_active()) rows = QmmRows::kAlone;
  if (batch_invariant && s.size() == 3) {
    const int32_t b = s[0], l = s[1], k = s[2];
    const bool batch_rows = b > 1 && l == 1;
    const bool window_rows = b == 1 && l > 1;
    // One product gives each row the result of that row projected alone (without the
    // dequantised copy, which single rows never take), each weight block read once; the row
    // split below only exists for products that are not batch-invariant (see "Batch-invariant
    // projections" in docs/switches-metal-only.md).
    if ((batch_rows || window_rows) && rows_invariant_in_one_product(x, w)) {
      return add_bias(library_product(x, w, rows), w);
    }
    if (batch_rows) {
      std::vector<MlxArray> parts;
      for (int32_t i = 0; i < b; ++i) {
        parts.push_back(qw_direct_mlx(ops::contiguous(ops::slice(x, {i, 0, 0}, {i + 1, 1, k}, {1, 1, 1})), w, rows));
      }
      return concat(parts, 0);
    }
    if (window_rows) {
      std::vector<MlxArray> parts;
      for (int32_t t = 0; t < l; ++t) {
        parts.push_back(qw_direct_mlx(ops::contiguous(ops::slice(x, {0, t, 0}, {1, t + 1, k}, {1, 1, 1})), w, rows));
      }
      return concat(parts, 1);
    }
  }
  MlxArray y;
  if (std::optional<MlxArray> dense_t = prefill_dense_t(x, w)) {
    y = ops::matmul(x, *dense_t);
  } else if (w.scales) {
    if (fastpath::qwen_prefill_tile_qmm_enabled() && s.size() == 3 && s[1] >= fastpath::kLongPrefillTokens) {
      std::vector<MlxArray> tiles;
      for (int32_t t0 = 0; t0 < s[1]; t0 += 512) {
        const int32_t t1 = std::min(t0 + 512, s[1]);
        tiles.push_back(qw_direct(ops::contiguous(ops::slice(x, {0, t0, 0}, {s[0], t1, s[2]}, {1, 1, 1})), w, rows));
      }
      y = concat(tiles, 1);
    } else {
      y = qw_direct(x, w, rows);
    }
  } else {
    y = dense_product(x, w, fastpath::dense_wide_gemv_enabled(), rows);
  }
  return add_bias(std::move(y), w);
}

MlxArray qw_gather(const MlxArray& x, const QuantizedWeight& w, const MlxArray& indices, bool sorted) {
  MlxArray y;
  if (w.scales) {
    const mlx_sys::QuantMode mode = w.mlx_quantization_mode();
    const MlxArray* biases = (mode == mlx_sys::QuantMode::Affine && w.biases) ? &*w.biases : nullptr;
    y = mlx_sys::internal::run_op("mlx_gather_qmm", [&](mlx_array* out, mlx_stream st) {
      return mlx_gather_qmm(out, x.raw(), w.weight.raw(), w.scales->raw(), mlx_sys::internal::opt_raw(biases),
                            mlx_array{nullptr}, indices.raw(), true, {w.group_size, true}, {w.bits, true},
                            mlx_sys::quant_mode_text(mode), sorted, st);
    });
  } else {
    const int32_t nd = static_cast<int32_t>(w.weight.ndim());
    std::vector<int32_t> axes;
    for (int32_t i = 0; i < nd - 2; ++i) axes.push_back(i);
    axes.push_back(nd - 1);
    axes.push_back(nd - 2);
    MlxArray wt = ops::transpose(w.weight, axes);
    y = mlx_sys::internal::run_op("mlx_gather_mm", [&](mlx_array* out, mlx_stream st) {
      return mlx_gather_mm(out, x.raw(), wt.raw(), mlx_array{nullptr}, indices.raw(), sorted, st);
    });
  }
  if (!w.bias) return y;
  ZO_CHECK_MSG(w.bias->ndim() != 0, "expert linear bias must be [E, out]");
  const std::vector<int32_t> is = indices.shape();
  const int32_t n_out = w.bias->shape().back();
  MlxArray rows = ops::take(*w.bias, ops::reshape(indices, {-1}), 0);
  std::vector<int32_t> bshape = is;
  bshape.push_back(n_out);
  MlxArray b = ops::reshape(rows, bshape);
  const std::vector<int32_t> ys = y.shape();
  if (ys.size() == bshape.size() + 1 && ys.size() >= 2 && ys[ys.size() - 2] == 1) b = ops::expand_dims(b, -2);
  return ops::add(y, b);
}

MlxArray squeeze_switch_singleton(const MlxArray& y) {
  std::vector<int32_t> s = y.shape();
  if (s.size() >= 2 && s[s.size() - 2] == 1) {
    s.erase(s.end() - 2);
    return ops::reshape(y, s);
  }
  return y;
}

}  // namespace zo::model::layers
