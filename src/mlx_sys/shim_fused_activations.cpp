// Fused entries around the matmuls of a layer: gated activations, the same followed by a
// quantised down projection, residual add + RMS norm, the gated norm of linear attention and
// RMS norm before or after a quantised matmul.
#include <mutex>

#include "array/fast.h"
#include "array/ops.h"
#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// The process-wide compiled GEGLU activation: [gate, up] -> [GELU(gate) × up as up's type].
std::once_flag g_geglu_once;
// Null until the first successful compile, then set once and never freed, so references returned
// by compiled_geglu stay valid for the life of the process.
za::Closure* g_geglu = nullptr;

// call_once makes concurrent first callers wait for a single compile. If the compile throws, the
// flag stays unset and the next call tries again.
const za::Closure& compiled_geglu() {
  std::call_once(g_geglu_once, [] {
    za::enable_compile();
    za::Closure body = [](const std::vector<za::Array>& in) -> std::vector<za::Array> {
      const za::Array& gate = in.at(0);
      const za::Array& up = in.at(1);
      // The constants take the gate's type, while the product is cast to the type of up. The two
      // inputs may therefore differ in type.
      GeluConstants c = make_gelu_constants(gate.dtype());
      return {za::astype(gelu_mul_with(c, gate, up), up.dtype())};
    };
    // Shapeless compilation lets this one closure serve inputs of differing shapes, which is why a
    // single global is enough.
    g_geglu = new za::Closure(za::compile(std::move(body), /*shapeless=*/true));
  });
  return *g_geglu;
}

// kSilu picks the activation and also an early check. With group_size 0 the SiLU form returns 1
// before the stream or a handle is looked at, and sets no message here; the GELU form passes the
// numbers on to qmm_rule.
template <bool kSilu>
int act_quantized_matmul(mlx_array* out, mlx_array gate, mlx_array up, mlx_array w, mlx_array scales, mlx_array biases,
                         int group_size, int bits, bool shared_rows, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    if (kSilu && (group_size < 1 || bits < 1)) return 1;
    check_stream(s);
    const za::Array& g = unwrap_ref(gate);
    const za::Array& u = unwrap_ref(up);
    za::Array h = kSilu ? silu_mul_impl(g, u) : gelu_approx_mul_impl(g, u);
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    std::optional<za::Array> b = opt_array(biases);
    set_slot(out, qmm_rule(h, wa, sc, b, group_size, bits, rows_of(shared_rows)));
    return 0;
  })
}

}  // namespace

// Reads the pointer without going through compiled_geglu, so asking for the count never triggers
// the compile.
size_t geglu_compiled_count() { return g_geglu != nullptr ? 1 : 0; }

}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

int zo_mlx_gelu_approx_mul(mlx_array* out, mlx_array gate, mlx_array up, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& g = unwrap_ref(gate);
    const za::Array& u = unwrap_ref(up);
    check_stream(s);
    set_slot(out, gelu_approx_mul_impl(g, u));
    return 0;
  })
}

int zo_mlx_silu_mul(mlx_array* out, mlx_array gate, mlx_array up, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& g = unwrap_ref(gate);
    const za::Array& u = unwrap_ref(up);
    check_stream(s);
    set_slot(out, silu_mul_impl(g, u));
    return 0;
  })
}

// The environment flag is tested on each call and comes first: when it is off the entry returns 1
// with nothing compiled or unwrapped. When it is on, the closure is compiled before the handles
// are unwrapped, so even a call with a bad handle can raise the compiled count to 1.
int zo_mlx_compiled_geglu_approx_activation(mlx_array* out, mlx_array gate, mlx_array up) {
  ZO_SHIM_GUARD(1, {
    if (!env_flag_truthy("ZO_MLX_COMPILED_GEGLU_ACTIVATION")) return 1;
    const za::Closure& fn = compiled_geglu();
    const za::Array& g = unwrap_ref(gate);
    const za::Array& u = unwrap_ref(up);
    std::vector<za::Array> res = fn({g, u});
    if (res.empty()) return 1;
    set_slot(out, std::move(res[0]));
    return 0;
  })
}

int zo_mlx_gelu_approx_mul_quantized_matmul(mlx_array* out, mlx_array gate, mlx_array up, mlx_array w, mlx_array scales,
                                            mlx_array biases, int group_size, int bits, bool shared_rows,
                                            mlx_stream s) {
  return act_quantized_matmul<false>(out, gate, up, w, scales, biases, group_size, bits, shared_rows, s);
}

int zo_mlx_silu_mul_quantized_matmul(mlx_array* out, mlx_array gate, mlx_array up, mlx_array w, mlx_array scales,
                                     mlx_array biases, int group_size, int bits, bool shared_rows, mlx_stream s) {
  return act_quantized_matmul<true>(out, gate, up, w, scales, biases, group_size, bits, shared_rows, s);
}

// The norm is built from the sum before the sum is moved into its slot; reversing those steps
// would normalise a moved-from array. The norm weight is required here, unlike in
// mlx_fast_rms_norm.
int zo_mlx_add_rms_norm_pair(mlx_array* out_sum, mlx_array* out_normed, mlx_array a, mlx_array b, mlx_array norm_weight,
                             float eps, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& aa = unwrap_ref(a);
    const za::Array& ba = unwrap_ref(b);
    const za::Array& w = unwrap_ref(norm_weight);
    check_stream(s);
    za::Array sum = za::add(aa, ba);
    za::Array normed = za::fast::rms_norm(sum, w, eps);
    set_slot(out_sum, std::move(sum));
    set_slot(out_normed, std::move(normed));
    return 0;
  })
}

// The gate is the activated factor and the normed x is the other one. Both are widened to float32
// for the product, and the result returns to the type of x, not of the gate: a float16 x with a
// float32 gate gives a float16 result.
int zo_mlx_rms_norm_silu_mul_normed(mlx_array* out, mlx_array x, mlx_array gate, mlx_array norm_weight, float eps,
                                    mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& g = unwrap_ref(gate);
    const za::Array& w = unwrap_ref(norm_weight);
    check_stream(s);
    za::Array normed = za::fast::rms_norm(xa, w, eps);
    za::Array g32 = za::astype(g, za::Dtype::Float32);
    za::Array n32 = za::astype(normed, za::Dtype::Float32);
    set_slot(out, za::astype(silu_mul_impl(g32, n32), xa.dtype()));
    return 0;
  })
}

// The norm is applied to the product, so norm_weight has to fit the last dimension of the matmul
// result, not that of x.
int zo_mlx_quantized_matmul_rms_norm(mlx_array* out, mlx_array x, mlx_array w, mlx_array scales, mlx_array biases,
                                     int group_size, int bits, mlx_array norm_weight, float eps, bool shared_rows,
                                     mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    std::optional<za::Array> b = opt_array(biases);
    const za::Array& nw = unwrap_ref(norm_weight);
    check_stream(s);
    za::Array y = qmm_rule(xa, wa, sc, b, group_size, bits, rows_of(shared_rows));
    set_slot(out, za::fast::rms_norm(y, nw, eps));
    return 0;
  })
}

// Here the norm comes first, so norm_weight has to fit x. It also stands before w in the parameter
// list, while the entry above takes it after bits. All of these are mlx_array, so the compiler
// does not notice a swapped argument.
int zo_mlx_rms_norm_quantized_matmul(mlx_array* out, mlx_array x, mlx_array norm_weight, mlx_array w, mlx_array scales,
                                     mlx_array biases, int group_size, int bits, float eps, bool shared_rows,
                                     mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const za::Array& xa = unwrap_ref(x);
    const za::Array& nw = unwrap_ref(norm_weight);
    const za::Array& wa = unwrap_ref(w);
    const za::Array& sc = unwrap_ref(scales);
    std::optional<za::Array> b = opt_array(biases);
    check_stream(s);
    za::Array n = za::fast::rms_norm(xa, nw, eps);
    set_slot(out, qmm_rule(n, wa, sc, b, group_size, bits, rows_of(shared_rows)));
    return 0;
  })
}
