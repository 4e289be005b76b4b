#include "model/layers/dense_wide_gemv.h"

#include <limits>
#include <vector>

#include "mlx_sys/ops.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;

bool is_float_type(mlx_sys::MlxDtype t) {
  return t == mlx_sys::MlxDtype::Float16 || t == mlx_sys::MlxDtype::Float32 || t == mlx_sys::MlxDtype::Bfloat16;
}

}  // namespace

std::optional<MlxArray> dense_wide_gemv_weight_t(const MlxArray& x, const MlxArray& weight_t) {
  const std::vector<int32_t> s = x.shape();
  const std::optional<int64_t> rows = leading_product(s);
  if (!rows || *rows > std::numeric_limits<int32_t>::max()) return std::nullopt;
  const std::vector<int32_t> ws = weight_t.shape();
  if (ws.size() != 2 || !is_float_type(x.dtype()) || !is_float_type(weight_t.dtype())) return std::nullopt;
  const int32_t k = ws[0], n = ws[1];
  if (k < 1 || n < 1 || s.empty() || s.back() != k || *rows < 1 || *rows > 8) return std::nullopt;
  // The runtime's matmul against a row-major [K, N] operand sums each output column over K in
  // order, in float32, for any number of rows; the result is rounded once to x's type. It
  // stands in for the Metal kernels (generated for 4 or 8 columns by a bf16 source generator,
  // dense_wide_gemv_bf16_vec_source), which have no counterpart on the CPU runtime.
  MlxArray y = ops::matmul(ops::reshape(x, {static_cast<int32_t>(*rows), k}), weight_t);
  if (y.dtype() != x.dtype()) y = ops::astype(y, x.dtype());
  return ops::reshape(y, with_last_dim(s, n));
}

}  // namespace zo::model::layers
