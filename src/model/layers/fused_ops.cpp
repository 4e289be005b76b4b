/*
 * Hands the layer routes' fused operations to the array library in one of two ways. Most functions
 * unpack QuantArgs into the long argument lists of mlx_sys::ops and return what comes back. The
 * last three call C entries through try_entry, which turns a failure or a refusal into an empty
 * optional, so the caller can go on to its next route. QuantArgs only borrows its arrays: weight
 * and scales are dereferenced without a test and must be set, while biases is passed on as a
 * pointer and may be null.
 */
#include "model/layers/fused_ops.h"

#include "mlx_sys/error.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo::model::layers::fused {

namespace ops = mlx_sys::ops;

namespace {

// Runs a fused entry into an empty slot; nothing (and no error left behind) when it fails or
// declines.
template <class Call>
std::optional<MlxArray> try_entry(Call&& call) {
  // Must come before the call: the C library's default error handler ends the process, whereas a
  // fused entry that fails here is an ordinary outcome.
  mlx_sys::install_recoverable_error_handler();
  mlx_array out = mlx_array_new();
  // Success needs both a zero status and a filled slot, so an entry can decline by returning 0 and
  // leaving the slot empty. On success the MlxArray takes over the handle, which is why only the
  // other path frees it.
  if (call(&out) == 0 && out.ctx != nullptr) return MlxArray(out);
  mlx_array_free(out);
  (void)mlx_sys::take_last_error();
  return std::nullopt;
}

// A handle with a null context is how an absent optional array is passed to the C entries.
mlx_array raw_or_null(const MlxArray* a) { return a ? a->raw() : mlx_array{nullptr}; }

}  // namespace

MlxArray silu_mul(const MlxArray& gate, const MlxArray& up) { return ops::silu_mul(gate, up); }

MlxArray gelu_approx_mul(const MlxArray& gate, const MlxArray& up) { return ops::gelu_approx_mul(gate, up); }

std::pair<MlxArray, MlxArray> add_rms_norm_pair(const MlxArray& a, const MlxArray& b, const MlxArray& weight,
                                                float eps) {
  return ops::add_rms_norm_pair(a, b, weight, eps);
}

// The norm weight precedes the quantised weight here and follows it in quantized_matmul_rms_norm,
// mirroring the order in which the two steps are applied.
MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const QuantArgs& w, float eps,
                                   QmmRows rows) {
  return ops::rms_norm_quantized_matmul(x, norm_weight, *w.weight, *w.scales, w.biases, w.group_size, w.bits, eps,
                                        rows);
}

MlxArray quantized_matmul_rms_norm(const MlxArray& x, const QuantArgs& w, const MlxArray& norm_weight, float eps,
                                   QmmRows rows) {
  return ops::quantized_matmul_rms_norm(x, *w.weight, *w.scales, w.biases, w.group_size, w.bits, norm_weight, eps,
                                        rows);
}

MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const QuantArgs& down,
                                          QmmRows rows) {
  return ops::gelu_approx_mul_quantized_matmul(gate, up, *down.weight, *down.scales, down.biases, down.group_size,
                                               down.bits, rows);
}

// Unlike the GELU counterpart above, this one may come back empty, so the caller needs a separate
// activation and product ready.
std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const QuantArgs& down,
                                                  QmmRows rows) {
  return ops::silu_mul_quantized_matmul(gate, up, *down.weight, *down.scales, down.biases, down.group_size, down.bits,
                                        rows);
}

// Group size and bits are taken from g alone, so u must be quantised the same way. Both have the
// same type, so the compiler will not notice swapped arguments, yet only the gate is activated.
std::optional<MlxArray> dual_qmm_geglu(const MlxArray& x, const QuantArgs& g, const QuantArgs& u, QmmRows rows) {
  return ops::dual_qmm_geglu(x, *g.weight, *g.scales, g.biases, *u.weight, *u.scales, u.biases, g.group_size, g.bits,
                             rows);
}

std::optional<MlxArray> dual_qmm_swiglu(const MlxArray& x, const QuantArgs& g, const QuantArgs& u, QmmRows rows) {
  return ops::dual_qmm_swiglu(x, *g.weight, *g.scales, g.biases, *u.weight, *u.scales, u.biases, g.group_size, g.bits,
                              rows);
}

std::optional<std::pair<MlxArray, MlxArray>> dual_gate_up(DualRoute route, const MlxArray& x, const QuantArgs& g,
                                                          const QuantArgs& u, QmmRows rows) {
  // All five routes take the same arguments in the same order, so the list is written once and the
  // switch only selects the function. As above, g's group size and bits stand for both weights.
  auto call = [&](auto fn) {
    return fn(x, *g.weight, *g.scales, g.biases, *u.weight, *u.scales, u.biases, g.group_size, g.bits, rows);
  };
  switch (route) {
    case DualRoute::kAffine: return call(ops::dual_affine_qmm);
    case DualRoute::kAffineForced: return call(ops::dual_affine_qmm_forced);
    case DualRoute::kDualStream: return call(ops::dual_stream_affine_qmm);
    case DualRoute::kCompiled: return call(ops::compiled_dual_gate_up_qmm);
    case DualRoute::kCompiledForced: return call(ops::compiled_dual_gate_up_qmm_forced);
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new route is not handled.
  return std::nullopt;
}

std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray& x, const QuantArgs& g, const QuantArgs& u,
                                                       const QuantArgs& d, QmmRows rows) {
  // g's group size and bits apply to all three weights, down included; a layer whose down weight
  // is quantised differently must not take this route.
  return ops::compiled_gelu_approx_split_mlp(x, *g.weight, *g.scales, g.biases, *u.weight, *u.scales, u.biases,
                                             *d.weight, *d.scales, d.biases, g.group_size, g.bits, rows);
}

std::optional<MlxArray> qk_norm_rope_bhsd_from_proj(const MlxArray& proj, const MlxArray& norm_weight, int32_t heads,
                                                    int32_t head_dim, float eps, int32_t dims,
                                                    std::optional<float> base, int32_t offset, const MlxArray* freqs) {
  mlx_stream s = mlx_sys::default_gpu_raw();
  return try_entry([&](mlx_array* out) {
    // The C entry takes its arguments in another order than this function, with eps after the base
    // flag. The flag separates a missing base from a real one: none gives 0 and 1.0, while a base
    // of 10000 gives 1 and 10000.
    return zo_mlx_qk_norm_rope_bhsd_from_proj(out, proj.raw(), norm_weight.raw(), heads, head_dim, dims, 0,
                                              base ? 1 : 0, eps, base.value_or(1.0f), offset, raw_or_null(freqs), s);
  });
}

std::optional<MlxArray> rms_norm_silu_mul_normed(const MlxArray& x, const MlxArray& gate, const MlxArray& norm_weight,
                                                 float eps) {
  mlx_stream s = mlx_sys::default_gpu_raw();
  return try_entry([&](mlx_array* out) {
    return zo_mlx_rms_norm_silu_mul_normed(out, x.raw(), gate.raw(), norm_weight.raw(), eps, s);
  });
}

std::optional<MlxArray> compiled_geglu_approx_activation(const MlxArray& gate, const MlxArray& up) {
  // This entry takes no stream, unlike the two above.
  return try_entry([&](mlx_array* out) { return zo_mlx_compiled_geglu_approx_activation(out, gate.raw(), up.raw()); });
}

}  // namespace zo::model::layers::fused
