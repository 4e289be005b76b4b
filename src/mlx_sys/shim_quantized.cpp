// Quantisation entries: quantize, dequantize, quantised and gathered matmuls, FP8 widening.
#include "array/linalg.h"
#include "array/quantized.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {
namespace {
// The two opt_q overloads are chosen by argument type, so entries convert optional arrays and
// optional integers with the same call. A non-empty handle of the wrong kind throws instead of
// counting as absent.
std::optional<za::Array> opt_q(mlx_array h) {
  const za::Array* a = unwrap_opt(h);
  return a ? std::optional<za::Array>(*a) : std::nullopt;
}
// Only has_value decides: {value 0, has_value true} gives 0, not nullopt, and value is ignored
// when the flag is false.
std::optional<int> opt_q(mlx_optional_int v) { return v.has_value ? std::optional<int>(v.value) : std::nullopt; }
}  // namespace
}  // namespace zo_shim

using namespace zo_shim;

// The result is stored as a vector, so res is a vector slot, replaced as a whole. A null mode is
// passed on as an empty string.
int mlx_quantize(mlx_vector_array* res, mlx_array w, mlx_optional_int group_size, mlx_optional_int bits,
                 const char* mode, mlx_array global_scale, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& wa = unwrap_ref(w);
    auto gs = opt_q(global_scale);
    check_stream(s);
    set_slot(res, za::quantize(wa, opt_q(group_size), opt_q(bits), mode ? mode : "", gs));
    return 0;
  })
}

// Scales are required, while biases and the global scale may be empty handles. The type code is
// checked only when has_value is set, so a leftover value in an absent dtype cannot cause an
// error.
int mlx_dequantize(mlx_array* res, mlx_array w, mlx_array scales, mlx_array biases, mlx_optional_int group_size,
                   mlx_optional_int bits, const char* mode, mlx_array global_scale, mlx_optional_dtype dtype,
                   mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    auto b = opt_q(biases);
    auto gs = opt_q(global_scale);
    std::optional<za::Dtype> t;
    if (dtype.has_value) t = check_dtype(dtype.value);
    check_stream(s);
    set_slot(res, za::dequantize(wa, sc, b, opt_q(group_size), opt_q(bits), mode ? mode : "", gs, t));
    return 0;
  })
}

namespace {

// Shared body of the two entries below, which differ only in rows. The guard sits here, so they
// can simply return its status. The slot is written last, so a failed multiplication leaves the
// earlier result in place.
int quantized_matmul_entry(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases, bool transpose,
                           mlx_optional_int group_size, mlx_optional_int bits, const char* mode, za::QmmRows rows,
                           mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    auto b = opt_q(biases);
    check_stream(s);
    set_slot(res,
             za::quantized_matmul(xa, wa, sc, b, transpose, opt_q(group_size), opt_q(bits), mode ? mode : "", rows));
    return 0;
  })
}

}  // namespace

// Gives the same call as zo_mlx_quantized_matmul_rows with shared_rows = false.
int mlx_quantized_matmul(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases, bool transpose,
                         mlx_optional_int group_size, mlx_optional_int bits, const char* mode, mlx_stream s) {
  return quantized_matmul_entry(res, x, w, scales, biases, transpose, group_size, bits, mode, za::QmmRows::kAlone, s);
}

// shared_rows = true selects kShared and false selects kAlone; every other argument is forwarded
// unchanged.
int zo_mlx_quantized_matmul_rows(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases,
                                 bool transpose, mlx_optional_int group_size, mlx_optional_int bits, const char* mode,
                                 bool shared_rows, mlx_stream s) {
  return quantized_matmul_entry(res, x, w, scales, biases, transpose, group_size, bits, mode,
                                shared_rows ? za::QmmRows::kShared : za::QmmRows::kAlone, s);
}

// Each index handle is optional on its own, so one side can be indexed and the other left as
// nullopt. sorted_indices is the caller's statement about the order; this entry does not compare
// it with the indices.
int mlx_gather_mm(mlx_array* res, mlx_array a, mlx_array b, mlx_array lhs_indices, mlx_array rhs_indices,
                  bool sorted_indices, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& aa = unwrap_ref(a);
    const za::Array& ba = unwrap_ref(b);
    auto li = opt_q(lhs_indices);
    auto ri = opt_q(rhs_indices);
    check_stream(s);
    set_slot(res, za::gather_mm(aa, ba, li, ri, sorted_indices));
    return 0;
  })
}

// Combines the optional biases of the quantised product with the two optional index arrays. All
// three are array handles, so their order must match the runtime call.
int mlx_gather_qmm(mlx_array* res, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases, mlx_array lhs_indices,
                   mlx_array rhs_indices, bool transpose, mlx_optional_int group_size, mlx_optional_int bits,
                   const char* mode, bool sorted_indices, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    auto b = opt_q(biases);
    auto li = opt_q(lhs_indices);
    auto ri = opt_q(rhs_indices);
    check_stream(s);
    set_slot(res, za::gather_qmm(xa, wa, sc, b, li, ri, transpose, opt_q(group_size), opt_q(bits), mode ? mode : "",
                                 sorted_indices));
    return 0;
  })
}

// The target type is required here, unlike the optional one of mlx_dequantize, so its code is
// checked on every call that gets past unwrapping x.
int mlx_from_fp8(mlx_array* res, mlx_array x, int dtype, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    za::Dtype t = check_dtype(dtype);
    check_stream(s);
    set_slot(res, za::from_fp8(xa, t));
    return 0;
  })
}
