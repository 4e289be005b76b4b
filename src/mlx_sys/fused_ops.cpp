// Wrappers of the activation, norm/matmul and feed-forward fused entries.
#include "mlx_sys/fused_ops.h"

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_run.h"
#include "mlx_sys/op_wrapper.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/zo_shim_fused.h"

namespace mlx_sys::ops {

using internal::opt_raw;
using internal::run_fused;

// The order of the tests matters: biases decide first, and the sizes are looked at only without
// them. (true, 32, 4) gives Affine, (false, 32, 4) gives Mxfp4, and (false, 64, 4) matches no pair
// and ends at the final Affine.
QuantMode quant_mode_index(bool has_biases, int32_t group_size, int32_t bits) {
  if (has_biases) return QuantMode::Affine;
  if (group_size == 32 && bits == 4) return QuantMode::Mxfp4;
  if (group_size == 32 && bits == 8) return QuantMode::Mxfp8;
  if (group_size == 16 && bits == 4) return QuantMode::Nvfp4;
  return QuantMode::Affine;
}

// Tries the single fused call first; an empty r means it failed or declined, and the same product
// is then built from two ordinary operations. The other wrappers returning plain arrays follow
// this pattern.
MlxArray gelu_approx_mul(const MlxArray& gate, const MlxArray& up) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) { return zo_mlx_gelu_approx_mul(o, gate.raw(), up.raw(), s); });
  // Moves the handle out of the local result array, which is about to be destroyed.
  if (r) return std::move((*r)[0]);
  return multiply(gelu_approx(gate), up);
}

MlxArray silu_mul(const MlxArray& gate, const MlxArray& up) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) { return zo_mlx_silu_mul(o, gate.raw(), up.raw(), s); });
  if (r) return std::move((*r)[0]);
  // Fallback in three steps, (gate × sigmoid(gate)) × up. Floating-point products depend on
  // grouping, so regrouping them could change the last bits.
  MlxArray sig = sigmoid(gate);
  MlxArray g = multiply(gate, sig);
  return multiply(g, up);
}

std::pair<MlxArray, MlxArray> add_rms_norm_pair(const MlxArray& a, const MlxArray& b, const MlxArray& norm_weight,
                                                float eps) {
  // The template argument is the number of output slots, while the trailing 2 is the number of
  // operations to count, since an addition and a norm are replaced. gate_up below also has two
  // slots but leaves the count at its default.
  auto r = run_fused<2>(
      [&](mlx_array* o, mlx_stream s) {
        return zo_mlx_add_rms_norm_pair(&o[0], &o[1], a.raw(), b.raw(), norm_weight.raw(), eps, s);
      },
      2);
  if (r) return {std::move((*r)[0]), std::move((*r)[1])};
  // The sum is both a result and the input of the norm, so it is computed once and kept.
  MlxArray sum = add(a, b);
  MlxArray normed = fast::rms_norm(sum, &norm_weight, eps);
  // Moving is fine only here, after rms_norm has read sum; moving it earlier would hand the norm
  // an emptied array.
  return {std::move(sum), std::move(normed)};
}

// Product first, then the norm over its result; rms_norm_quantized_matmul is the reverse order, so
// the two are not interchangeable.
MlxArray quantized_matmul_rms_norm(const MlxArray& x, const MlxArray& w, const MlxArray& scales, const MlxArray* biases,
                                   int32_t group_size, int32_t bits, const MlxArray& norm_weight, float eps,
                                   QmmRows rows) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    // The entry gets the row relation as a flag, and the fallback below gets the enum itself, so
    // both routes work from the same rows value.
    return zo_mlx_quantized_matmul_rms_norm(o, x.raw(), w.raw(), scales.raw(), opt_raw(biases), group_size, bits,
                                            norm_weight.raw(), eps, shared_rows_of(rows), s);
  });
  if (r) return std::move((*r)[0]);
  // The entry is given no mode, but the ordinary product needs one, so it is derived from the
  // presence of biases and the sizes: null biases with 32/4 select Mxfp4, the same sizes with
  // biases select Affine.
  MlxArray y = quantized_matmul_with_mode(x, w, scales, biases, group_size, bits,
                                          quant_mode_index(biases != nullptr, group_size, bits), rows);
  return fast::rms_norm(y, &norm_weight, eps);
}

MlxArray rms_norm_quantized_matmul(const MlxArray& x, const MlxArray& norm_weight, const MlxArray& w,
                                   const MlxArray& scales, const MlxArray* biases, int32_t group_size, int32_t bits,
                                   float eps, QmmRows rows) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    return zo_mlx_rms_norm_quantized_matmul(o, x.raw(), norm_weight.raw(), w.raw(), scales.raw(), opt_raw(biases),
                                            group_size, bits, eps, shared_rows_of(rows), s);
  });
  if (r) return std::move((*r)[0]);
  // The norm applies to the input here, so norm_weight must match the last dimension of x, not the
  // output width of w.
  MlxArray n = fast::rms_norm(x, &norm_weight, eps);
  return quantized_matmul_with_mode(n, w, scales, biases, group_size, bits,
                                    quant_mode_index(biases != nullptr, group_size, bits), rows);
}

// Activation and down projection in one call, for callers that already hold the gate and up
// products.
MlxArray gelu_approx_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                          const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                          int32_t bits, QmmRows rows) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    return zo_mlx_gelu_approx_mul_quantized_matmul(o, gate.raw(), up.raw(), w.raw(), scales.raw(), opt_raw(biases),
                                                   group_size, bits, shared_rows_of(rows), s);
  });
  if (r) return std::move((*r)[0]);
  // Falls back in stages: gelu_approx_mul tries its own fused entry before using plain operations,
  // so losing the larger fusion does not necessarily lose the smaller one.
  MlxArray h = gelu_approx_mul(gate, up);
  return quantized_matmul_with_mode(h, w, scales, biases, group_size, bits,
                                    quant_mode_index(biases != nullptr, group_size, bits), rows);
}

// Unlike the GELU counterpart above, this has no route of its own on failure; the caller must
// handle an empty result, for example with silu_mul followed by a quantised product.
std::optional<MlxArray> silu_mul_quantized_matmul(const MlxArray& gate, const MlxArray& up, const MlxArray& w,
                                                  const MlxArray& scales, const MlxArray* biases, int32_t group_size,
                                                  int32_t bits, QmmRows rows) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    return zo_mlx_silu_mul_quantized_matmul(o, gate.raw(), up.raw(), w.raw(), scales.raw(), opt_raw(biases), group_size,
                                            bits, shared_rows_of(rows), s);
  });
  if (!r) return std::nullopt;
  return std::move((*r)[0]);
}

std::optional<MlxArray> moe_decode_experts(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                           const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                           const MlxArray* up_biases, const MlxArray& down_w,
                                           const MlxArray& down_scales, const MlxArray* down_biases,
                                           const MlxArray& indices, const MlxArray& weights, int32_t group_size,
                                           int32_t bits, const std::string& mode, MlxDtype out_dtype) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    // mode.c_str() points into the caller's string, which outlives this call because the lambda
    // runs before the wrapper returns. out_dtype crosses the C boundary as its integer value.
    return zo_mlx_moe_decode_experts(o, x.raw(), gate_w.raw(), gate_scales.raw(), opt_raw(gate_biases), up_w.raw(),
                                     up_scales.raw(), opt_raw(up_biases), down_w.raw(), down_scales.raw(),
                                     opt_raw(down_biases), indices.raw(), weights.raw(), group_size, bits, mode.c_str(),
                                     int(out_dtype), s);
  });
  if (!r) return std::nullopt;
  return std::move((*r)[0]);
}

std::optional<MlxArray> ffn_decode_block(const MlxArray& residual, const MlxArray& attn, const MlxArray& norm_weight,
                                         float eps, const QuantProj& gate, const QuantProj* up, const QuantProj& down,
                                         int32_t group_size, int32_t bits, const std::string& mode) {
  // Null handle passed for each of the three up arguments when up is null, which tells the entry
  // that gate holds the packed matrix.
  const mlx_array none{nullptr};
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    // weight and scales are dereferenced unchecked, so they must be set for gate and down, and for
    // up whenever it is given. Only the biases may be null, and opt_raw deals with that.
    return zo_mlx_ffn_decode_block(o, residual.raw(), attn.raw(), norm_weight.raw(), eps, gate.weight->raw(),
                                   gate.scales->raw(), opt_raw(gate.biases), up ? up->weight->raw() : none,
                                   up ? up->scales->raw() : none, up ? opt_raw(up->biases) : none, down.weight->raw(),
                                   down.scales->raw(), opt_raw(down.biases), group_size, bits, mode.c_str(), s);
  });
  if (!r) return std::nullopt;
  return std::move((*r)[0]);
}

std::optional<MlxArray> compiled_gelu_approx_split_mlp(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, const MlxArray& down_w,
                                                       const MlxArray& down_scales, const MlxArray* down_biases,
                                                       int32_t group_size, int32_t bits, QmmRows rows) {
  // The stream parameter is unnamed because this entry takes none; the lambda accepts it only to
  // fit the shape run_fused calls.
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream) {
    return zo_mlx_compiled_gelu_approx_split_mlp(o, x.raw(), gate_w.raw(), gate_scales.raw(), opt_raw(gate_biases),
                                                 up_w.raw(), up_scales.raw(), opt_raw(up_biases), down_w.raw(),
                                                 down_scales.raw(), opt_raw(down_biases), group_size, bits,
                                                 shared_rows_of(rows));
  });
  // Empty for a switched-off layer, a missing bias or an unsupported shape alike. The reason is
  // not reported, so callers should simply take their ordinary route.
  if (!r) return std::nullopt;
  return std::move((*r)[0]);
}

namespace {

using DualActEntry = int (*)(mlx_array*, mlx_array, mlx_array, mlx_array, mlx_array, mlx_array, mlx_array, mlx_array,
                             int, int, bool, mlx_stream);
// Common body of the two activation wrappers, which differ only in the entry they pass. The
// function pointer type fixes the argument list, so an entry with another signature does not
// compile here.
std::optional<MlxArray> dual_act(DualActEntry entry, const MlxArray& x, const MlxArray& gate_w,
                                 const MlxArray& gate_scales, const MlxArray* gate_biases, const MlxArray& up_w,
                                 const MlxArray& up_scales, const MlxArray* up_biases, int32_t group_size, int32_t bits,
                                 QmmRows rows) {
  auto r = run_fused<1>([&](mlx_array* o, mlx_stream s) {
    return entry(o, x.raw(), gate_w.raw(), gate_scales.raw(), opt_raw(gate_biases), up_w.raw(), up_scales.raw(),
                 opt_raw(up_biases), group_size, bits, shared_rows_of(rows), s);
  });
  if (!r) return std::nullopt;
  return std::move((*r)[0]);
}

// Adapts the pair entries with and without a stream argument to one call shape.
template <class Call>
std::optional<GateUp> gate_up(Call&& call) {
  // The operation count is left at its default, so a gate/up pair counts once although it fills
  // two slots.
  auto r = run_fused<2>(call);
  if (!r) return std::nullopt;
  // Slot 0 becomes first (gate) and slot 1 second (up). Each lambda below must pass &o[0] and
  // &o[1] in that order, or the halves would be swapped with no type error.
  return GateUp{std::move((*r)[0]), std::move((*r)[1])};
}

}  // namespace

// Returns SiLU(gate(x)) × up(x); the down projection is still left to the caller.
std::optional<MlxArray> dual_qmm_swiglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                        const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                        const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows) {
  return dual_act(zo_mlx_dual_qmm_swiglu, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size,
                  bits, rows);
}

// GELU version of the same product. With group size 0 the entry fails with an error text where the
// SiLU one declines, but both reach the caller as an empty result.
std::optional<MlxArray> dual_qmm_geglu(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                       const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                       const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows) {
  return dual_act(zo_mlx_dual_qmm_geglu, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size,
                  bits, rows);
}

// Refers to the wrappers' parameters by name, so every function using it must keep exactly these
// names. It ends with the row flag so that a stream can be appended for the entries that take one.
#define ZO_GATE_UP_ARGS                                                                                            \
  x.raw(), gate_w.raw(), gate_scales.raw(), opt_raw(gate_biases), up_w.raw(), up_scales.raw(), opt_raw(up_biases), \
      group_size, bits, shared_rows_of(rows)

// Gives a result only when a switch enables it. The switches also choose the streams, so with
// ZO_MLX_DUAL_STREAM_GATE_UP on, the thread's stream passed here is replaced by a stream pair.
std::optional<GateUp> dual_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                      const MlxArray* gate_biases, const MlxArray& up_w, const MlxArray& up_scales,
                                      const MlxArray* up_biases, int32_t group_size, int32_t bits, QmmRows rows) {
  return gate_up([&](mlx_array* o, mlx_stream s) { return zo_mlx_dual_affine_qmm(&o[0], &o[1], ZO_GATE_UP_ARGS, s); });
}

// Same pair without consulting the switches, run on the stream passed in; group size 0 still gives
// nothing.
std::optional<GateUp> dual_affine_qmm_forced(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases, int32_t group_size,
                                             int32_t bits, QmmRows rows) {
  return gate_up(
      [&](mlx_array* o, mlx_stream s) { return zo_mlx_dual_affine_qmm_forced(&o[0], &o[1], ZO_GATE_UP_ARGS, s); });
}

// Runs the two halves on a stream pair, so the thread's stream is ignored. Gives nothing when the
// gate biases are null.
std::optional<GateUp> dual_stream_affine_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                             const MlxArray* gate_biases, const MlxArray& up_w,
                                             const MlxArray& up_scales, const MlxArray* up_biases, int32_t group_size,
                                             int32_t bits, QmmRows rows) {
  return gate_up(
      [&](mlx_array* o, mlx_stream) { return zo_mlx_dual_stream_affine_qmm(&o[0], &o[1], ZO_GATE_UP_ARGS); });
}

// Gives nothing unless ZO_MLX_COMPILED_DUAL_GATE_UP is on, and is otherwise bound by the
// conditions of the forced form below.
std::optional<GateUp> compiled_dual_gate_up_qmm(const MlxArray& x, const MlxArray& gate_w, const MlxArray& gate_scales,
                                                const MlxArray* gate_biases, const MlxArray& up_w,
                                                const MlxArray& up_scales, const MlxArray* up_biases,
                                                int32_t group_size, int32_t bits, QmmRows rows) {
  return gate_up(
      [&](mlx_array* o, mlx_stream) { return zo_mlx_compiled_dual_gate_up_qmm(&o[0], &o[1], ZO_GATE_UP_ARGS); });
}

// Skips the switch but needs biases, a nonzero group size and more than one row. Compiled graphs
// are cached per group size, bits and input shape, so inputs of 2 and 3 rows cost two
// compilations, and a repeat of either costs none.
std::optional<GateUp> compiled_dual_gate_up_qmm_forced(const MlxArray& x, const MlxArray& gate_w,
                                                       const MlxArray& gate_scales, const MlxArray* gate_biases,
                                                       const MlxArray& up_w, const MlxArray& up_scales,
                                                       const MlxArray* up_biases, int32_t group_size, int32_t bits,
                                                       QmmRows rows) {
  return gate_up(
      [&](mlx_array* o, mlx_stream) { return zo_mlx_compiled_dual_gate_up_qmm_forced(&o[0], &o[1], ZO_GATE_UP_ARGS); });
}

#undef ZO_GATE_UP_ARGS

}  // namespace mlx_sys::ops
