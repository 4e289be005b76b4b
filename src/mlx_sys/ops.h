// Array operation wrappers. Each counts one operation, runs on the thread's default GPU
// stream, and returns a new owned array; a failure is fatal (MlxFatalError with
// "<entry> failed: <text>") outside compiled-closure bodies and an empty array inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"

namespace mlx_sys::ops {

MlxArray exp(const MlxArray& a);
MlxArray log(const MlxArray& a);
MlxArray log1p(const MlxArray& a);
MlxArray tanh(const MlxArray& a);
MlxArray sigmoid(const MlxArray& a);
MlxArray negative(const MlxArray& a);
MlxArray floor(const MlxArray& a);
MlxArray cos(const MlxArray& a);
MlxArray sin(const MlxArray& a);

MlxArray add(const MlxArray& a, const MlxArray& b);
MlxArray subtract(const MlxArray& a, const MlxArray& b);
MlxArray multiply(const MlxArray& a, const MlxArray& b);
MlxArray divide(const MlxArray& a, const MlxArray& b);
MlxArray power(const MlxArray& a, const MlxArray& b);
MlxArray maximum(const MlxArray& a, const MlxArray& b);
MlxArray minimum(const MlxArray& a, const MlxArray& b);
MlxArray equal(const MlxArray& a, const MlxArray& b);
MlxArray not_equal(const MlxArray& a, const MlxArray& b);
MlxArray greater_equal(const MlxArray& a, const MlxArray& b);
MlxArray less(const MlxArray& a, const MlxArray& b);
MlxArray less_equal(const MlxArray& a, const MlxArray& b);
MlxArray logical_and(const MlxArray& a, const MlxArray& b);
MlxArray outer(const MlxArray& a, const MlxArray& b);
MlxArray matmul(const MlxArray& a, const MlxArray& b);

MlxArray astype(const MlxArray& a, MlxDtype dtype);
// a as `dtype`, or a itself (no operation counted) when it already has that type. Not an
// operation of the library: it is the layer graphs' "cast unless already of that type" step (the
// activation-type cast of the embeddings, the bfloat16 cast of per-layer token inputs), kept here
// so every graph takes it the same way; a real cast goes through astype and counts as one.
MlxArray cast_to(const MlxArray& a, MlxDtype dtype);
// cast_to(a, Float32).
MlxArray to_f32(const MlxArray& a);
MlxArray view(const MlxArray& a);  // the bytes read as Uint32
MlxArray contiguous(const MlxArray& a);
MlxArray reshape(const MlxArray& a, const std::vector<int32_t>& shape);
MlxArray broadcast_to(const MlxArray& a, const std::vector<int32_t>& shape);
MlxArray transpose(const MlxArray& a, const std::vector<int32_t>& axes);
MlxArray expand_dims(const MlxArray& a, int32_t axis);
MlxArray expand_dims_axes(const MlxArray& a, const std::vector<int32_t>& axes);
MlxArray flatten(const MlxArray& a, int32_t start_axis, int32_t end_axis);
MlxArray as_strided(const MlxArray& a, const int32_t (&shape)[4], const int64_t (&strides)[4]);
MlxArray concatenate(const std::vector<const MlxArray*>& arrays, int32_t axis);
MlxArray stack(const std::vector<const MlxArray*>& arrays, int32_t axis);
std::vector<MlxArray> split(const MlxArray& a, int32_t parts, int32_t axis);
MlxArray slice(const MlxArray& a, const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
               const std::vector<int32_t>& strides);
MlxArray slice_update(const MlxArray& src, const MlxArray& update, const std::vector<int32_t>& start,
                      const std::vector<int32_t>& stop, const std::vector<int32_t>& strides);
// Writes `update` at the array-valued offset along axis 2 ([batch, heads, seq, head_dim]).
MlxArray slice_update_dynamic(const MlxArray& src, const MlxArray& update, const MlxArray& start);
MlxArray repeat_axis(const MlxArray& a, int32_t repeats, int32_t axis);
MlxArray pad(const MlxArray& a, const std::vector<int32_t>& axes, const std::vector<int32_t>& low,
             const std::vector<int32_t>& high, const MlxArray& value);
MlxArray where_cond(const MlxArray& condition, const MlxArray& x, const MlxArray& y);
MlxArray clip(const MlxArray& a, const MlxArray& lower, const MlxArray& upper);
MlxArray sum_axis(const MlxArray& a, int32_t axis, bool keepdims);
MlxArray argmax(const MlxArray& a);  // over the last axis; a 0-d input is always fatal
MlxArray argpartition_axis(const MlxArray& a, int32_t kth, int32_t axis);
MlxArray argsort_axis(const MlxArray& a);
MlxArray topk(const MlxArray& a, int32_t k);       // flattened
MlxArray topk_axis(const MlxArray& a, int32_t k);  // last axis
MlxArray take(const MlxArray& a, const MlxArray& indices, int32_t axis);
MlxArray take_along_axis(const MlxArray& a, const MlxArray& indices, int32_t axis);
MlxArray put_along_axis(const MlxArray& a, const MlxArray& indices, const MlxArray& values, int32_t axis);
MlxArray cumsum(const MlxArray& a, int32_t axis);
MlxArray softmax(const MlxArray& a, int32_t axis);
MlxArray softmax_precise(const MlxArray& a, int32_t axis);
MlxArray zeros(const std::vector<int32_t>& shape, MlxDtype dtype);
MlxArray arange(double start, double stop, double step, MlxDtype dtype);
MlxArray random_categorical(const MlxArray& logits);
MlxArray conv1d(const MlxArray& input, const MlxArray& weight, int32_t stride, int32_t padding, int32_t dilation,
                int32_t groups);
MlxArray conv2d(const MlxArray& input, const MlxArray& weight, int32_t stride, int32_t padding, int32_t groups);

// Layer norm with weight and bias (fast operation).
MlxArray layer_norm(const MlxArray& x, const MlxArray& weight, const MlxArray& bias, float eps);

}  // namespace mlx_sys::ops
