// Fast operation entries: norms, rotary embedding, attention and the gated delta update.
#include "array/fast.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {
namespace {
// The entries here turn flat handles into array references, run one za::fast operation and store
// the result in the caller's slot, with 1 as the guard's failure result. Required inputs go
// through unwrap_ref, while the opt overloads turn absent optional inputs into nullopt. The stream
// is checked but not passed on to the operation. Slots are written last, after the computation has
// succeeded.
std::optional<za::Array> opt(mlx_array h) {
  const za::Array* a = unwrap_opt(h);
  return a ? std::optional<za::Array>(*a) : std::nullopt;
}
// When has_value is false the value field is ignored, so callers may leave anything in it.
std::optional<float> opt(mlx_optional_float f) { return f.has_value ? std::optional<float>(f.value) : std::nullopt; }
}  // namespace
}  // namespace zo_shim

using namespace zo_shim;

int mlx_fast_rms_norm(mlx_array* res, mlx_array x, mlx_array weight, float eps, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& a = unwrap_ref(x);
    auto w = opt(weight);
    check_stream(s);
    set_slot(res, za::fast::rms_norm(a, w, eps));
    return 0;
  })
}

int mlx_fast_layer_norm(mlx_array* res, mlx_array x, mlx_array weight, mlx_array bias, float eps, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& a = unwrap_ref(x);
    auto w = opt(weight);
    auto b = opt(bias);
    check_stream(s);
    set_slot(res, za::fast::layer_norm(a, w, b, eps));
    return 0;
  })
}

int mlx_fast_rope(mlx_array* res, mlx_array x, int dims, bool traditional, mlx_optional_float base, float scale,
                  int offset, mlx_array freqs, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& a = unwrap_ref(x);
    auto f = opt(freqs);
    check_stream(s);
    set_slot(res, za::fast::rope(a, dims, traditional, opt(base), scale, offset, f));
    return 0;
  })
}

// The offset is an array here and is required, whereas freqs may still be an empty handle.
int mlx_fast_rope_dynamic(mlx_array* res, mlx_array x, int dims, bool traditional, mlx_optional_float base, float scale,
                          mlx_array offset, mlx_array freqs, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& a = unwrap_ref(x);
    const za::Array& off = unwrap_ref(offset);
    auto f = opt(freqs);
    check_stream(s);
    set_slot(res, za::fast::rope(a, dims, traditional, opt(base), scale, off, f));
    return 0;
  })
}

// A null mask_mode becomes an empty string, because building a std::string from a null pointer is
// undefined. The unnamed bool is accepted but has no effect.
int mlx_fast_scaled_dot_product_attention(mlx_array* res, mlx_array queries, mlx_array keys, mlx_array values,
                                          float scale, const char* mask_mode, mlx_array mask, mlx_array sinks,
                                          bool /*option*/, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& q = unwrap_ref(queries);
    const za::Array& k = unwrap_ref(keys);
    const za::Array& v = unwrap_ref(values);
    std::string mode = mask_mode ? mask_mode : "";
    auto m = opt(mask);
    auto sk = opt(sinks);
    check_stream(s);
    set_slot(res, za::fast::scaled_dot_product_attention(q, k, v, scale, mode, m, sk));
    return 0;
  })
}

// Both results exist before either slot is written, so a failed computation leaves both slots as
// they were.
int zo_mlx_gated_delta_update(mlx_array* out, mlx_array* state_out, mlx_array q, mlx_array k, mlx_array v, mlx_array g,
                              mlx_array beta, mlx_array state, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& qa = unwrap_ref(q);
    const za::Array& ka = unwrap_ref(k);
    const za::Array& va = unwrap_ref(v);
    const za::Array& ga = unwrap_ref(g);
    const za::Array& ba = unwrap_ref(beta);
    const za::Array& sa = unwrap_ref(state);
    check_stream(s);
    auto [o, st] = za::fast::gated_delta_update(qa, ka, va, ga, ba, sa);
    set_slot(out, std::move(o));
    set_slot(state_out, std::move(st));
    return 0;
  })
}

// The result vector is read by position: output, state, tape. Unlike the entry above, the handles
// are unwrapped as call arguments, whose evaluation order C++ leaves open, so with several bad
// handles it is not fixed which one is reported.
int zo_mlx_gated_delta_update_tape(mlx_array* out, mlx_array* state_out, mlx_array* tape_out, mlx_array q, mlx_array k,
                                   mlx_array v, mlx_array g, mlx_array beta, mlx_array state, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    check_stream(s);
    std::vector<za::Array> o = za::fast::gated_delta_update_with_tape(
        unwrap_ref(q), unwrap_ref(k), unwrap_ref(v), unwrap_ref(g), unwrap_ref(beta), unwrap_ref(state));
    set_slot(out, std::move(o[0]));
    set_slot(state_out, std::move(o[1]));
    set_slot(tape_out, std::move(o[2]));
    return 0;
  })
}
