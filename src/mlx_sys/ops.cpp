/*
 * Wraps the MLX C operations as functions that take and return MlxArray. The single-result
 * wrappers hand a lambda to run_op, which supplies the output slot and stream and reports a
 * failure under the entry's name. List inputs, split and argmax repeat those steps by hand because
 * they need a vector handle or a check before the call. MLX is lazy, so a returned array describes
 * work that runs when it is evaluated.
 */
#include "mlx_sys/ops.h"

#include "mlx_sys/op_wrapper.h"

namespace mlx_sys::ops {

using internal::run_op;

// The name is used twice: #name builds the text "mlx_exp" for error reports and ## builds the call
// to mlx_exp, so the two cannot drift apart. The lambda may capture by reference because run_op
// calls it before returning.
#define ZO_OP_UNARY(name)                                                                                   \
  MlxArray name(const MlxArray& a) {                                                                        \
    return run_op("mlx_" #name, [&](mlx_array* out, mlx_stream s) { return mlx_##name(out, a.raw(), s); }); \
  }
// Operands keep their order, which matters for subtract, divide, power, the comparisons and
// matmul. Shapes follow the runtime's own broadcasting rules.
#define ZO_OP_BINARY(name)                                                                                           \
  MlxArray name(const MlxArray& a, const MlxArray& b) {                                                              \
    return run_op("mlx_" #name, [&](mlx_array* out, mlx_stream s) { return mlx_##name(out, a.raw(), b.raw(), s); }); \
  }
ZO_OP_UNARY(exp)
ZO_OP_UNARY(log)
ZO_OP_UNARY(log1p)
ZO_OP_UNARY(tanh)
ZO_OP_UNARY(sigmoid)
ZO_OP_UNARY(negative)
ZO_OP_UNARY(floor)
ZO_OP_UNARY(cos)
ZO_OP_UNARY(sin)
ZO_OP_BINARY(add)
ZO_OP_BINARY(subtract)
ZO_OP_BINARY(multiply)
ZO_OP_BINARY(divide)
ZO_OP_BINARY(power)
ZO_OP_BINARY(maximum)
ZO_OP_BINARY(minimum)
ZO_OP_BINARY(equal)
ZO_OP_BINARY(not_equal)
ZO_OP_BINARY(greater_equal)
ZO_OP_BINARY(less)
ZO_OP_BINARY(less_equal)
ZO_OP_BINARY(logical_and)
ZO_OP_BINARY(outer)
ZO_OP_BINARY(matmul)
#undef ZO_OP_UNARY
#undef ZO_OP_BINARY

#define ZO_OP(entry, ...) run_op(#entry, [&](mlx_array* out, mlx_stream s) { return entry(out, __VA_ARGS__, s); })

MlxArray astype(const MlxArray& a, MlxDtype dtype) { return ZO_OP(mlx_astype, a.raw(), int(dtype)); }
// A matching dtype returns the array as it is, with no runtime call and nothing added to the
// operation count.
MlxArray cast_to(const MlxArray& a, MlxDtype dtype) { return a.dtype() == dtype ? a : astype(a, dtype); }
MlxArray to_f32(const MlxArray& a) { return cast_to(a, MlxDtype::Float32); }
// Reinterprets the bits as Uint32 instead of converting the value: the float 1.0 reads as
// 1065353216 (0x3f800000), where astype would give 1.
MlxArray view(const MlxArray& a) { return ZO_OP(mlx_view, a.raw(), int(MlxDtype::Uint32)); }
// The false flag disallows column-major layout, so the result is row-contiguous.
MlxArray contiguous(const MlxArray& a) { return ZO_OP(mlx_contiguous, a.raw(), false); }
// The element count must stay the same. One dimension may be -1 and is then inferred: 12 elements
// with {3, -1} become [3, 4].
MlxArray reshape(const MlxArray& a, const std::vector<int32_t>& shape) {
  return ZO_OP(mlx_reshape, a.raw(), shape.data(), shape.size());
}
MlxArray broadcast_to(const MlxArray& a, const std::vector<int32_t>& shape) {
  return ZO_OP(mlx_broadcast_to, a.raw(), shape.data(), shape.size());
}
// The axes must list each axis once: {0, 2, 1} turns [2, 3, 4] into [2, 4, 3].
MlxArray transpose(const MlxArray& a, const std::vector<int32_t>& axes) {
  return ZO_OP(mlx_transpose_axes, a.raw(), axes.data(), axes.size());
}
MlxArray expand_dims(const MlxArray& a, int32_t axis) { return ZO_OP(mlx_expand_dims, a.raw(), axis); }
MlxArray expand_dims_axes(const MlxArray& a, const std::vector<int32_t>& axes) {
  return ZO_OP(mlx_expand_dims_axes, a.raw(), axes.data(), axes.size());
}
// Both ends are included, so flattening [2, 3, 4] over axes 1 to 2 gives [2, 12].
MlxArray flatten(const MlxArray& a, int32_t start_axis, int32_t end_axis) {
  return ZO_OP(mlx_flatten, a.raw(), start_axis, end_axis);
}
// Strides count elements, not bytes, and the view starts at element 0. The array-reference
// parameters fix the rank at four at compile time.
MlxArray as_strided(const MlxArray& a, const int32_t (&shape)[4], const int64_t (&strides)[4]) {
  return ZO_OP(mlx_as_strided, a.raw(), shape, 4, strides, 4, 0);
}

namespace {
// Counts as one operation however many arrays are joined. The handler is installed again before
// each runtime call, and the vector is released on every return. If fail_operation returns, the
// caller gets an empty MlxArray.
template <class Entry>
MlxArray list_op(const char* name, Entry entry, const std::vector<const MlxArray*>& arrays, int32_t axis) {
  op_count::add();
  mlx_stream s = default_gpu_raw();
  MlxVectorArray vec(mlx_vector_array_new());
  for (const MlxArray* a : arrays) {
    install_recoverable_error_handler();
    if (mlx_vector_array_append_value(vec.raw(), a->raw()) != 0) fail_operation("mlx_vector_array_append_value");
  }
  install_recoverable_error_handler();
  mlx_array out = mlx_array_new();
  if (entry(&out, vec.raw(), axis, s) == 0) return MlxArray(out);
  mlx_array_free(out);
  fail_operation(name);
  return MlxArray();
}
}  // namespace

// Joins along an existing axis, while stack inserts a new one: two [2, 3] arrays on axis 0 give
// [4, 3] here and [2, 2, 3] there.
MlxArray concatenate(const std::vector<const MlxArray*>& arrays, int32_t axis) {
  return list_op("mlx_concatenate_axis", mlx_concatenate_axis, arrays, axis);
}
MlxArray stack(const std::vector<const MlxArray*>& arrays, int32_t axis) {
  return list_op("mlx_stack_axis", mlx_stack_axis, arrays, axis);
}

// Cuts into equal parts, so the axis length must divide by `parts`: [6, 4] in 3 parts on axis 0
// gives three [2, 4] arrays.
std::vector<MlxArray> split(const MlxArray& a, int32_t parts, int32_t axis) {
  op_count::add();
  mlx_stream s = default_gpu_raw();
  MlxVectorArray vec(mlx_vector_array_new());
  install_recoverable_error_handler();
  mlx_vector_array slot = vec.raw();
  if (mlx_split(&slot, a.raw(), parts, axis, s) != 0) fail_operation("mlx_split");
  size_t n = mlx_vector_array_size(vec.raw());
  if (n == size_t(-1)) fatal(last_error_message("mlx_vector_array_size"));
  std::vector<MlxArray> out;
  for (size_t i = 0; i < n; ++i) {
    install_recoverable_error_handler();
    mlx_array part = mlx_array_new();
    if (mlx_vector_array_get(&part, vec.raw(), i) != 0) {
      mlx_array_free(part);
      // The handle was just freed, so it is cleared before the failure call; if that call returns,
      // the list receives an empty entry instead of a freed handle.
      part = mlx_array{nullptr};
      fail_operation("mlx_vector_array_get");
    }
    out.emplace_back(part);
  }
  return out;
}

// Each vector holds one number per axis and stop is exclusive. On a [4, 10] array, start {0, 2},
// stop {4, 8} and strides {1, 3} pick columns 2 and 5, giving [4, 2].
MlxArray slice(const MlxArray& a, const std::vector<int32_t>& start, const std::vector<int32_t>& stop,
               const std::vector<int32_t>& strides) {
  return ZO_OP(mlx_slice, a.raw(), start.data(), start.size(), stop.data(), stop.size(), strides.data(),
               strides.size());
}
// Gives a new array with the region replaced; `src` keeps its value, so callers must use the
// result.
MlxArray slice_update(const MlxArray& src, const MlxArray& update, const std::vector<int32_t>& start,
                      const std::vector<int32_t>& stop, const std::vector<int32_t>& strides) {
  return ZO_OP(mlx_slice_update, src.raw(), update.raw(), start.data(), start.size(), stop.data(), stop.size(),
               strides.data(), strides.size());
}
// The start position is itself an array, so it can be computed in the graph. The axis is fixed at
// 2, so `src` needs at least three dimensions and `start` holds one index.
MlxArray slice_update_dynamic(const MlxArray& src, const MlxArray& update, const MlxArray& start) {
  static const int axes[1] = {2};
  return ZO_OP(mlx_slice_update_dynamic, src.raw(), update.raw(), start.raw(), axes, 1);
}
// Copies each element next to itself: [1, 2] repeated twice is [1, 1, 2, 2], not [1, 2, 1, 2].
MlxArray repeat_axis(const MlxArray& a, int32_t repeats, int32_t axis) {
  return ZO_OP(mlx_repeat_axis, a.raw(), repeats, axis);
}
// axes, low and high run in parallel, one entry per padded axis: length 4 with low 1 and high 2
// becomes 7.
MlxArray pad(const MlxArray& a, const std::vector<int32_t>& axes, const std::vector<int32_t>& low,
             const std::vector<int32_t>& high, const MlxArray& value) {
  return ZO_OP(mlx_pad, a.raw(), axes.data(), axes.size(), low.data(), low.size(), high.data(), high.size(),
               value.raw(), "constant");
}
MlxArray where_cond(const MlxArray& condition, const MlxArray& x, const MlxArray& y) {
  return ZO_OP(mlx_where, condition.raw(), x.raw(), y.raw());
}
MlxArray clip(const MlxArray& a, const MlxArray& lower, const MlxArray& upper) {
  return ZO_OP(mlx_clip, a.raw(), lower.raw(), upper.raw());
}
MlxArray sum_axis(const MlxArray& a, int32_t axis, bool keepdims) {
  return ZO_OP(mlx_sum_axis, a.raw(), axis, keepdims);
}
MlxArray argmax(const MlxArray& a) {
  op_count::add();
  mlx_stream s = default_gpu_raw();
  size_t n = a.ndim();
  // Must come before the call: with no dimensions, n - 1 would wrap around. The search runs over
  // the last axis and drops it, so [2, 5] gives two indices.
  if (n == 0) fatal("argmax requires at least 1-dimensional array");
  install_recoverable_error_handler();
  mlx_array out = mlx_array_new();
  if (mlx_argmax_axis(&out, a.raw(), int(n - 1), false, s) == 0) return MlxArray(out);
  mlx_array_free(out);
  fail_operation("mlx_argmax_axis");
  return MlxArray();
}
// Only the kth position is certain to hold its sorted index; smaller values come before it and
// larger ones after, in no set order.
MlxArray argpartition_axis(const MlxArray& a, int32_t kth, int32_t axis) {
  return ZO_OP(mlx_argpartition_axis, a.raw(), kth, axis);
}
MlxArray argsort_axis(const MlxArray& a) { return ZO_OP(mlx_argsort_axis, a.raw(), -1); }
// Takes no axis and so works on the flattened array, unlike topk_axis, which keeps the leading
// axes and picks along the last.
MlxArray topk(const MlxArray& a, int32_t k) { return ZO_OP(mlx_topk, a.raw(), k); }
MlxArray topk_axis(const MlxArray& a, int32_t k) { return ZO_OP(mlx_topk_axis, a.raw(), k, -1); }
MlxArray take(const MlxArray& a, const MlxArray& indices, int32_t axis) {
  return ZO_OP(mlx_take_axis, a.raw(), indices.raw(), axis);
}
// Indices have the same rank as `a` and choose per position, whereas take applies one index list
// to the whole axis.
MlxArray take_along_axis(const MlxArray& a, const MlxArray& indices, int32_t axis) {
  return ZO_OP(mlx_take_along_axis, a.raw(), indices.raw(), axis);
}
MlxArray put_along_axis(const MlxArray& a, const MlxArray& indices, const MlxArray& values, int32_t axis) {
  return ZO_OP(mlx_put_along_axis, a.raw(), indices.raw(), values.raw(), axis);
}
// Runs forward and includes the current element, so [1, 2, 3] gives [1, 3, 6].
MlxArray cumsum(const MlxArray& a, int32_t axis) { return ZO_OP(mlx_cumsum, a.raw(), axis, false, true); }
MlxArray softmax(const MlxArray& a, int32_t axis) { return ZO_OP(mlx_softmax_axis, a.raw(), axis, false); }
// The true flag asks for higher intermediate precision, which matters for half-precision inputs;
// the shape and meaning match softmax.
MlxArray softmax_precise(const MlxArray& a, int32_t axis) { return ZO_OP(mlx_softmax_axis, a.raw(), axis, true); }
MlxArray zeros(const std::vector<int32_t>& shape, MlxDtype dtype) {
  return ZO_OP(mlx_zeros, shape.data(), shape.size(), int(dtype));
}
// `stop` is excluded: 0 to 5 in steps of 2 gives 0, 2, 4.
MlxArray arange(double start, double stop, double step, MlxDtype dtype) {
  return ZO_OP(mlx_arange, start, stop, step, int(dtype));
}
// Takes unnormalised log-probabilities along the last axis. The null key selects the runtime's
// global random state, so repeated calls draw different samples.
MlxArray random_categorical(const MlxArray& logits) {
  return ZO_OP(mlx_random_categorical, logits.raw(), -1, mlx_array{nullptr});
}
// Input is laid out batch, length, channels. Length 10 with kernel 3, stride 2, padding 1 and
// dilation 1 gives (10 + 2 - 2 - 1) / 2 + 1 = 5 steps.
MlxArray conv1d(const MlxArray& input, const MlxArray& weight, int32_t stride, int32_t padding, int32_t dilation,
                int32_t groups) {
  return ZO_OP(mlx_conv1d, input.raw(), weight.raw(), stride, padding, dilation, groups);
}
MlxArray conv2d(const MlxArray& input, const MlxArray& weight, int32_t stride, int32_t padding, int32_t groups) {
  return ZO_OP(mlx_conv2d, input.raw(), weight.raw(), stride, padding, 1, groups);
}
// Normalises over the last axis; `eps` is added to the variance so that a constant row does not
// divide by zero.
MlxArray layer_norm(const MlxArray& x, const MlxArray& weight, const MlxArray& bias, float eps) {
  return ZO_OP(mlx_fast_layer_norm, x.raw(), weight.raw(), bias.raw(), eps);
}

}  // namespace mlx_sys::ops
