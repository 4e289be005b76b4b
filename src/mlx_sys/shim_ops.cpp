// Array operation entries: unwrap, copy list arguments, call the runtime, store the result.
#include "array/linalg.h"
#include "array/ops.h"
#include "array/random.h"
#include "array/sorting.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {
namespace {

// A count of 0 returns an empty shape without looking at the pointer, so a null pointer with n = 0
// is valid input. A null pointer with n > 0 throws, and the entry's guard turns that into status
// 1. The values are copied, so the caller's buffer is not needed after the call. Starts, stops,
// slice strides and pad widths also come through here, which is why their null errors speak of a
// shape. Negative values are passed on unchanged.
za::Shape shape_list(const int* p, size_t n) {
  if (n == 0) return {};
  if (p == nullptr) fail("shape pointer is null for a non-empty shape");
  return za::Shape(p, p + n);
}
// Same null and zero-count rule as shape_list, with its own error text so that the recorded
// message names the argument at fault.
std::vector<int> axes_list(const int* p, size_t n) {
  if (n == 0) return {};
  if (p == nullptr) fail("axes pointer is null for a non-empty axis list");
  return std::vector<int>(p, p + n);
}
// Elements are 64-bit here, unlike the int lists above. The count is not compared with that of any
// shape.
za::Strides strides_list(const int64_t* p, size_t n) {
  if (n == 0) return {};
  if (p == nullptr) fail("strides pointer is null for a non-empty stride list");
  return za::Strides(p, p + n);
}
// Only an empty handle becomes nullopt. A non-empty handle of another kind still throws inside
// unwrap_opt, so a mixed-up argument is never mistaken for an omitted one.
std::optional<za::Array> opt_op(mlx_array h) {
  const za::Array* a = unwrap_opt(h);
  return a ? std::optional<za::Array>(*a) : std::nullopt;
}

}  // namespace
}  // namespace zo_shim

using namespace zo_shim;

// Runs the body (which must unwrap inputs, then check the stream, then compute) and stores.
#define ZO_SHIM_OP(res, ...)                   \
  ZO_SHIM_GUARD(1, {                           \
    za::Array out__ = [&]() { __VA_ARGS__ }(); \
    set_slot(res, std::move(out__));           \
    return 0;                                  \
  })

// Each use defines one entry, and the name is pasted into both mlx_name and za::name, so it must
// be spelled the same on both sides. check_stream only validates here: its result is dropped and
// the operation gets no stream. The result is complete before ZO_SHIM_OP stores it, so res may
// point to the input's own handle, and a body that throws leaves the slot as it was.
#define ZO_SHIM_UNARY(name)                                   \
  int mlx_##name(mlx_array* res, mlx_array a, mlx_stream s) { \
    ZO_SHIM_OP(res, {                                         \
      const za::Array& x = unwrap_ref(a);                     \
      check_stream(s);                                        \
      return za::name(x);                                     \
    })                                                        \
  }
// Operand order is kept, which matters for operations that do not commute. The left operand is
// unwrapped first, so when both handles are bad the recorded error is about a. Both macros must be
// defined before the list is included below.
#define ZO_SHIM_BINARY(name)                                               \
  int mlx_##name(mlx_array* res, mlx_array a, mlx_array b, mlx_stream s) { \
    ZO_SHIM_OP(res, {                                                      \
      const za::Array& x = unwrap_ref(a);                                  \
      const za::Array& y = unwrap_ref(b);                                  \
      check_stream(s);                                                     \
      return za::name(x, y);                                               \
    })                                                                     \
  }
#include "mlx_sys/shim_op_list.inc"
#undef ZO_SHIM_UNARY
#undef ZO_SHIM_BINARY

// The type code is resolved before the stream is checked, so an error from check_dtype is the one
// recorded when both arguments are bad.
int mlx_astype(mlx_array* res, mlx_array a, int dtype, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Dtype t = check_dtype(dtype);
    check_stream(s);
    return za::astype(x, t);
  })
}

// Takes the same arguments as mlx_astype and differs only in the runtime call, so exchanging the
// two would compile without a warning.
int mlx_view(mlx_array* res, mlx_array a, int dtype, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Dtype t = check_dtype(dtype);
    check_stream(s);
    return za::view(x, t);
  })
}

int mlx_contiguous(mlx_array* res, mlx_array a, bool allow_col_major, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::contiguous(x, allow_col_major);
  })
}

// With shape_num = 0 the runtime receives an empty shape, that of a scalar. The dimensions are not
// compared with the input's size here; that is left to za::reshape.
int mlx_reshape(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Shape sh = shape_list(shape, shape_num);
    check_stream(s);
    return za::reshape(x, std::move(sh));
  })
}

int mlx_broadcast_to(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Shape sh = shape_list(shape, shape_num);
    check_stream(s);
    return za::broadcast_to(x, sh);
  })
}

// An axes_num of 0 hands over an empty axis list, not a request for some default order.
int mlx_transpose_axes(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    auto ax = axes_list(axes, axes_num);
    check_stream(s);
    return za::transpose(x, std::move(ax));
  })
}

int mlx_expand_dims(mlx_array* res, mlx_array a, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::expand_dims(x, axis);
  })
}

// Passing a vector selects the list overload of za::expand_dims, where mlx_expand_dims passes a
// single int.
int mlx_expand_dims_axes(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    auto ax = axes_list(axes, axes_num);
    check_stream(s);
    return za::expand_dims(x, std::move(ax));
  })
}

int mlx_flatten(mlx_array* res, mlx_array a, int start_axis, int end_axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::flatten(x, start_axis, end_axis);
  })
}

// The shape and the strides carry separate counts, and this entry does not compare them: shape_num
// = 2 with strides_num = 1 reaches the runtime as lists of two and one. The offset is also
// forwarded as given.
int mlx_as_strided(mlx_array* res, mlx_array a, const int* shape, size_t shape_num, const int64_t* strides,
                   size_t strides_num, size_t offset, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Shape sh = shape_list(shape, shape_num);
    za::Strides st = strides_list(strides, strides_num);
    check_stream(s);
    return za::as_strided(x, std::move(sh), std::move(st), offset);
  })
}

// The list is used by reference, without copying the vector. A handle with a null ctx fails in
// unwrap_ref, whereas a valid handle to a vector of no elements goes on to the runtime.
int mlx_concatenate_axis(mlx_array* res, mlx_vector_array arrays, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const auto& v = unwrap_ref(arrays);
    check_stream(s);
    return za::concatenate(v, axis);
  })
}

int mlx_stack_axis(mlx_array* res, mlx_vector_array arrays, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const auto& v = unwrap_ref(arrays);
    check_stream(s);
    return za::stack(v, axis);
  })
}

// Uses the guard directly because ZO_SHIM_OP holds its result in a single za::Array and this one
// yields several. Storing replaces the slot's whole vector, so pieces from an earlier call do not
// remain in it.
int mlx_split(mlx_vector_array* res, mlx_array a, int num_splits, int axis, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    set_slot(res, za::split(x, num_splits, axis));
    return 0;
  })
}

// The three lists have independent counts and no defaults are filled in: strides_num = 0 passes an
// empty stride list, not a list of ones.
int mlx_slice(mlx_array* res, mlx_array a, const int* start, size_t start_num, const int* stop, size_t stop_num,
              const int* strides, size_t strides_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    za::Shape b = shape_list(start, start_num), e = shape_list(stop, stop_num), st = shape_list(strides, strides_num);
    check_stream(s);
    return za::slice(x, std::move(b), std::move(e), std::move(st));
  })
}

// The source is read through a const reference and the outcome goes to res. To replace the source,
// a caller can pass the source's own handle as res, since the store happens after the computation.
int mlx_slice_update(mlx_array* res, mlx_array src, mlx_array update, const int* start, size_t start_num,
                     const int* stop, size_t stop_num, const int* strides, size_t strides_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(src);
    const za::Array& u = unwrap_ref(update);
    za::Shape b = shape_list(start, start_num), e = shape_list(stop, stop_num), st = shape_list(strides, strides_num);
    check_stream(s);
    return za::slice_update(x, u, std::move(b), std::move(e), std::move(st));
  })
}

// The start position is an array handle rather than host integers, and that argument together with
// the axis list selects the other za::slice_update overload.
int mlx_slice_update_dynamic(mlx_array* res, mlx_array src, mlx_array update, mlx_array start, const int* axes,
                             size_t axes_num, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(src);
    const za::Array& u = unwrap_ref(update);
    const za::Array& st = unwrap_ref(start);
    auto ax = axes_list(axes, axes_num);
    check_stream(s);
    return za::slice_update(x, u, st, std::move(ax));
  })
}

int mlx_repeat_axis(mlx_array* res, mlx_array a, int repeats, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::repeat(x, repeats, axis);
  })
}

// A null mode becomes an empty string, because building std::string from a null pointer is
// undefined. pad_value is required: an empty handle fails here, unlike the optional bounds of
// mlx_clip.
int mlx_pad(mlx_array* res, mlx_array a, const int* axes, size_t axes_num, const int* low, size_t low_num,
            const int* high, size_t high_num, mlx_array pad_value, const char* mode, mlx_stream s) {
  ZO_SHIM_OP(res, {
    std::string m = mode ? mode : "";
    const za::Array& x = unwrap_ref(a);
    auto ax = axes_list(axes, axes_num);
    za::Shape lo = shape_list(low, low_num), hi = shape_list(high, high_num);
    const za::Array& v = unwrap_ref(pad_value);
    check_stream(s);
    return za::pad(x, ax, lo, hi, v, m);
  })
}

int mlx_where(mlx_array* res, mlx_array condition, mlx_array x, mlx_array y, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& c = unwrap_ref(condition);
    const za::Array& a = unwrap_ref(x);
    const za::Array& b = unwrap_ref(y);
    check_stream(s);
    return za::where(c, a, b);
  })
}

// Either bound may be an empty handle, independently of the other. With both empty, za::clip
// receives two nullopts and decides the outcome.
int mlx_clip(mlx_array* res, mlx_array a, mlx_array a_min, mlx_array a_max, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    auto lo = opt_op(a_min);
    auto hi = opt_op(a_max);
    check_stream(s);
    return za::clip(x, lo, hi);
  })
}

// The braces matter: for axis = 2, std::vector<int>{axis} is the list {2}, while parentheses would
// build two zeros, and a negative axis would ask for a huge length.
int mlx_sum_axis(mlx_array* res, mlx_array a, int axis, bool keepdims, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::sum(x, std::vector<int>{axis}, keepdims);
  })
}

int mlx_argmax_axis(mlx_array* res, mlx_array a, int axis, bool keepdims, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::argmax(x, axis, keepdims);
  })
}

// kth and axis are both int, so swapping them would still compile; keep the order kth, then axis.
int mlx_argpartition_axis(mlx_array* res, mlx_array a, int kth, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::argpartition(x, kth, axis);
  })
}

int mlx_argsort_axis(mlx_array* res, mlx_array a, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::argsort(x, axis);
  })
}

// Passes no axis, so the runtime's two-argument overload chooses it. Use mlx_topk_axis to name
// one.
int mlx_topk(mlx_array* res, mlx_array a, int k, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::topk(x, k);
  })
}

int mlx_topk_axis(mlx_array* res, mlx_array a, int k, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::topk(x, k, axis);
  })
}

int mlx_take_axis(mlx_array* res, mlx_array a, mlx_array indices, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    const za::Array& i = unwrap_ref(indices);
    check_stream(s);
    return za::take(x, i, axis);
  })
}

int mlx_take_along_axis(mlx_array* res, mlx_array a, mlx_array indices, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    const za::Array& i = unwrap_ref(indices);
    check_stream(s);
    return za::take_along_axis(x, i, axis);
  })
}

// The indices come before the values, and both are plain arrays, so the compiler cannot catch an
// exchange.
int mlx_put_along_axis(mlx_array* res, mlx_array a, mlx_array indices, mlx_array values, int axis, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    const za::Array& i = unwrap_ref(indices);
    const za::Array& v = unwrap_ref(values);
    check_stream(s);
    return za::put_along_axis(x, i, v, axis);
  })
}

// reverse and inclusive are adjacent bools, so their order must match the runtime call.
int mlx_cumsum(mlx_array* res, mlx_array a, int axis, bool reverse, bool inclusive, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::cumsum(x, axis, reverse, inclusive);
  })
}

// Wraps the axis in a one-element list with braces, for the same reason as mlx_sum_axis.
int mlx_softmax_axis(mlx_array* res, mlx_array a, int axis, bool precise, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(a);
    check_stream(s);
    return za::softmax(x, std::vector<int>{axis}, precise);
  })
}

// There is no input array to unwrap, so the shape and type are checked first, then the stream.
// shape_num = 0 asks for a scalar zero.
int mlx_zeros(mlx_array* res, const int* shape, size_t shape_num, int dtype, mlx_stream s) {
  ZO_SHIM_OP(res, {
    za::Shape sh = shape_list(shape, shape_num);
    za::Dtype t = check_dtype(dtype);
    check_stream(s);
    return za::zeros(sh, t);
  })
}

// The bounds arrive as doubles whatever the type code, so integers beyond 2^53 may be rounded
// before they get here: 9007199254740993 arrives as 9007199254740992.
int mlx_arange(mlx_array* res, double start, double stop, double step, int dtype, mlx_stream s) {
  ZO_SHIM_OP(res, {
    za::Dtype t = check_dtype(dtype);
    check_stream(s);
    return za::arange(start, stop, step, t);
  })
}

// An empty key is passed as nullopt, which leaves the source of randomness to the runtime.
int mlx_random_categorical(mlx_array* res, mlx_array logits, int axis, mlx_array key, mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(logits);
    auto k = opt_op(key);
    check_stream(s);
    return za::random::categorical(x, axis, k);
  })
}

int mlx_conv1d(mlx_array* res, mlx_array input, mlx_array weight, int stride, int padding, int dilation, int groups,
               mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(input);
    const za::Array& w = unwrap_ref(weight);
    check_stream(s);
    return za::conv1d(x, w, stride, padding, dilation, groups);
  })
}

// Stride, padding and dilation are one int each, so a caller cannot give the two spatial axes
// different values through this entry.
int mlx_conv2d(mlx_array* res, mlx_array input, mlx_array weight, int stride, int padding, int dilation, int groups,
               mlx_stream s) {
  ZO_SHIM_OP(res, {
    const za::Array& x = unwrap_ref(input);
    const za::Array& w = unwrap_ref(weight);
    check_stream(s);
    return za::conv2d(x, w, stride, padding, dilation, groups);
  })
}
