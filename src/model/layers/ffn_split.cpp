// The split route of the dense feed-forward block (separate gate and up weights): fused routes
// producing the whole output, routes producing the (gate, up) pair, the activation and the
// down stage.
#include <map>
#include <tuple>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/activations.h"
#include "model/layers/family.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/ffn_internal.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/projection.h"
#include "model/layers/shape_util.h"
#include "model/layers/weight_keyed_cache.h"

namespace zo::model::layers::internal {
namespace {

namespace ops = mlx_sys::ops;

// Halves of packed gate/up weights, per thread, keyed by the packed weight's identity.
thread_local WeightKeyedCache<std::pair<QuantizedWeight, QuantizedWeight>> t_split_packed;
// 2-bit prefill copies of down projections, per thread, keyed by (serial, layer).
thread_local std::map<std::pair<uint64_t, uint64_t>, QuantizedWeight> t_q2_down;

// Tells whether two weights can go into one shared gate/up kernel call: both need scales and
// biases, and they must agree on group size and bit width.
bool affine_pair(const QuantizedWeight& g, const QuantizedWeight& u) {
  return g.scales && g.biases && u.scales && u.biases && g.group_size >= 1 && g.bits >= 1 &&
         u.group_size == g.group_size && u.bits == g.bits;
}

bool affine(const QuantizedWeight& w) { return w.scales && w.biases && w.group_size >= 1 && w.bits >= 1; }

// Cuts a packed weight into gate (first half of the rows) and up (second half): 8192 rows give
// gate 0 to 4095 and up 4096 to 8191. A weight of rank 0, with fewer than two rows or with an odd
// number of them is declined. A declined weight is not cached, so it is examined again on the next
// call.
std::optional<std::pair<QuantizedWeight, QuantizedWeight>> packed_halves(const QuantizedWeight& packed) {
  if (const auto* hit = t_split_packed.find(packed)) return *hit;
  const std::vector<int32_t> s = packed.weight.shape();
  if (s.empty() || s[0] < 2 || s[0] % 2 != 0) return std::nullopt;
  const uint32_t p = static_cast<uint32_t>(s[0]);
  auto gate = slice_quantized_weight_rows(packed, 0, p / 2);
  auto up = slice_quantized_weight_rows(packed, p / 2, p);
  if (!gate || !up) return std::nullopt;
  return t_split_packed.insert(packed, {std::move(*gate), std::move(*up)});
}

// The down step of the fused routes, with the layer's own down projection.
MlxArray fused_down(const FfnCall& c, const LayerWeights& layer, const MlxArray& h, bool batch_invariant, bool s5) {
  const QuantizedWeight& down = require_down(layer);
  if (c.post_norm) {
    // Fusing down and norm leaves no separate down result for the stage 10 mark. Calls from S5 can
    // arrive while profiling or batch-invariant, so they are checked here; the other callers run
    // under plain_multi, which rules both out.
    const bool s5_ok = !s5 || (!c.batch_invariant && !c.profiling());
    if (fastpath::dense_qmatmul_rms_norm_enabled() && down.is_fused_qmm_quantized() && down.scales && s5_ok) {
      return fused::quantized_matmul_rms_norm(h, quant_args(down), *c.post_norm, c.config->rms_norm_eps, c.rows);
    }
    MlxArray out = qw_with_policy(h, down, batch_invariant, c.rows);
    if (s5) c.stage(10, {&out});
    return c.post_norm_of(out);
  }
  MlxArray out = qw_with_policy(h, down, batch_invariant, c.rows);
  if (s5) c.stage(10, {&out});
  return out;
}

std::optional<MlxArray> first(std::optional<Outputs> out) {
  if (!out || out->empty()) return std::nullopt;
  return std::move((*out)[0]);
}

// Routes that produce the whole output (S1-S9); nothing when all decline.
std::optional<MlxArray> fused_output_routes(const FfnCall& c, const LayerWeights& layer, const QuantizedWeight& gate,
                                            const QuantizedWeight& up) {
  // The routes behind this flag merge steps, so they are kept out of profiling, which marks stages
  // one by one, and out of batch-invariant calls.
  const bool plain_multi = !c.batch_invariant && c.l >= 2 && !c.profiling();
  // S1.
  if (c.gelu && plain_multi && fastpath::dual_qmm_geglu_enabled() && affine_pair(gate, up)) {
    if (auto h = fused::dual_qmm_geglu(c.x, quant_args(gate), quant_args(up), c.rows)) {
      return fused_down(c, layer, *h, false, false);
    }
  }
  if (c.graph_variants && plain_multi) {
    // S2: the post norm always follows as a separate norm here.
    if (fastpath::qwen_prefill_dual_qmm_swiglu_metal_enabled()) {
      if (auto h = qwen_prefill_dual_qmm_swiglu_metal(c.x, gate, up, c.rows)) {
        return c.post_norm_of(qw_with_policy(*h, require_down(layer), false, c.rows));
      }
    }
    // S3.
    if (fastpath::qwen_dual_qmm_swiglu_enabled() && affine_pair(gate, up)) {
      if (auto h = fused::dual_qmm_swiglu(c.x, quant_args(gate), quant_args(up), c.rows)) {
        return fused_down(c, layer, *h, false, false);
      }
    }
  }
  // S4.
  if (c.gelu && plain_multi && fastpath::gemma_dual_gate_up_metal_enabled()) {
    if (auto h = gemma_dense_ffn_dual_gate_up_geglu_metal(c.x, gate, up, c.rows)) {
      return fused_down(c, layer, *h, false, false);
    }
  }
  // S5: one decode row through the matvec kernels.
  if (auto h = qwen_dense_ffn_gate_up_swiglu_metal(*c.config, c.x, gate, up)) {
    // The kernel returns the activated product in one piece, so there is no separate gate/up
    // result and both stages are marked with the same array.
    c.stage(8, {&*h});
    c.stage(9, {&*h});
    if (auto out = qwen_dense_ffn_down_matvec_metal_impl(*h, require_down(layer), nullptr)) {
      c.stage(10, {&*out});
      return c.post_norm_of(*out);
    }
    // The gate/up work is already done, so when the down kernel declines, h goes to the general
    // down step instead of being dropped. The last flag keeps the stage 10 mark.
    return fused_down(c, layer, *h, c.batch_invariant, true);
  }
  const QuantizedWeight* down = layer.down_proj ? &*layer.down_proj : nullptr;
  const uint64_t serial = c.config->config_serial;
  // A post norm adds an input and a step to the closure, and the row policy is passed into its
  // body, so both are mixed into the serial that keys the S6 closure.
  const uint64_t normed_serial = rows_salt(post_norm_salt(serial, c.post_norm != nullptr), c.rows);
  const float eps = c.config->rms_norm_eps;
  // S6: compiled split decode closure.
  if (!c.gelu && c.decode_call && fastpath::dense_ffn_compile_enabled() && gate.scales && up.scales && down &&
      down->scales) {
    // The post norm, if there is one, travels as the extra input at the end of the list, and the
    // body finds its arrays through the schema. flat owns the arrays, so the borrowed pointers
    // stay valid during the call.
    if (auto flat = flatten_split_dense_ffn_inputs(c.x, &gate, &up, down, c.post_norm)) {
      if (auto out =
              first(apply_layer_dense_ffn_decode(normed_serial, c.layer_index, borrow(flat->first),
                                                 split_ffn_body(flat->second, eps, c.batch_invariant, c.rows)))) {
        return out;
      }
    }
  }
  // S7: compiled split verify closure.
  if (c.graph_variants && c.exact && c.n >= 2 && uint64_t(c.n) <= c.verify_window && !c.batch_invariant &&
      !c.profiling() && down) {
    if (auto out = qwen_compiled_split_verify_ffn(serial, c.layer_index, c.x, gate, up, *down, c.post_norm, c.n, eps,
                                                  c.rows)) {
      return out;
    }
  }
  // S8: compiled split prefill.
  if (c.graph_variants && c.multi_row && !c.batch_invariant && c.n >= 128 && !c.profiling() &&
      fastpath::qwen_split_ffn_prefill_compile_enabled()) {
    if (auto out =
            qwen_compiled_split_prefill_ffn(serial, c.layer_index, c.x, gate, up, down, c.post_norm, eps, c.rows)) {
      return out;
    }
  }
  // S9: compiled GELU MLP with the layer's own down projection.
  if (c.gelu && !c.batch_invariant && !c.profiling() && !c.tuned.dual_stream_gate_up && down && affine_pair(gate, up) &&
      affine(*down) && down->group_size == gate.group_size && down->bits == gate.bits) {
    // One group size and bit width must fit gate, up and down. Dual-stream tuning is kept out so
    // that G2 can pick its dual-stream kernel later.
    if (auto out =
            fused::compiled_gelu_approx_split_mlp(c.x, quant_args(gate), quant_args(up), quant_args(*down), c.rows)) {
      return c.post_norm_of(*out);
    }
  }
  return std::nullopt;
}

// Tries the shared kernels in turn and ends with two separate projections, so a pair comes back
// whichever kernels decline. The activation is left to the caller.
std::pair<MlxArray, MlxArray> gate_up_pair(const FfnCall& c, const QuantizedWeight& gate, const QuantizedWeight& up) {
  const bool plain_multi = !c.batch_invariant && c.l >= 2 && !c.profiling();
  // G1.
  if (c.graph_variants && plain_multi && fastpath::qwen_compiled_dual_gate_up_enabled() && c.x.ndim() >= 2 &&
      c.x.shape()[c.x.ndim() - 2] >= 2 && affine_pair(gate, up)) {
    if (auto p =
            fused::dual_gate_up(fused::DualRoute::kCompiledForced, c.x, quant_args(gate), quant_args(up), c.rows)) {
      return std::move(*p);
    }
  }
  // G2: always yields.
  if (c.gelu && plain_multi && affine_pair(gate, up)) {
    if (c.tuned.dual_stream_gate_up) {
      if (auto p = fused::dual_gate_up(fused::DualRoute::kDualStream, c.x, quant_args(gate), quant_args(up), c.rows)) {
        return std::move(*p);
      }
    }
    // The compiled form is preferred and the plain affine one is next. Once G2 is entered it ends
    // at the latest in the two projections below, so G3 and G4 are not reached.
    for (auto route : {fused::DualRoute::kCompiled, fused::DualRoute::kAffine}) {
      if (auto p = fused::dual_gate_up(route, c.x, quant_args(gate), quant_args(up), c.rows)) return std::move(*p);
    }
    return {qw_with_policy(c.x, gate, false, c.rows), qw_with_policy(c.x, up, false, c.rows)};
  }
  // G3.
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && is_qwen_hybrid_family(*c.config) &&
      fastpath::qwen_prefill_dual_affine_qmm_enabled() && affine_pair(gate, up)) {
    if (auto p = fused::dual_gate_up(fused::DualRoute::kAffineForced, c.x, quant_args(gate), quant_args(up), c.rows)) {
      return std::move(*p);
    }
  }
  // G4.
  return {qw_with_policy(c.x, gate, c.batch_invariant, c.rows), qw_with_policy(c.x, up, c.batch_invariant, c.rows)};
}

}  // namespace

// Turns a gate/up pair into the block's output: optional early evaluation, choice of the down
// weight, then a fused or stepwise activation and down projection. Pass stage8_done as true when
// the caller has already marked stage 8, so that it is not marked twice.
MlxArray pair_to_output(const FfnCall& c, const LayerWeights& layer, const FfnWeights& w, MlxArray gate, MlxArray up,
                        bool stage8_done) {
  // A1, A2: asynchronous evaluation of the pair.
  bool async =
      c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_async_gate_up_enabled();
  if (c.multi_row) {
    // The first two switches are enough alone. The MTP switch also needs the relaxed-session flag,
    // no whole-verify trace, l within the verify window and the hybrid tuning trait.
    async = async || fastpath::async_dual_gate_up_enabled() || c.tuned.async_gate_up ||
            (fastpath::mtp_async_dual_gate_up_enabled() &&
             fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession) &&
             !fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpWholeVerifyTrace) &&
             uint64_t(c.l) <= c.verify_window && c.config->traits_ignoring_case().linear_hybrid_tuning);
  }
  // Starts computing the pair without waiting for it, so the work can proceed while the graph for
  // the remaining steps is being built.
  if (async) mlx_sys::async_eval({&gate, &up});
  if (!stage8_done) c.stage(8, {&gate, &up});

  // D1: the down weight of this stage.
  const QuantizedWeight& own_down = require_down(layer);
  // Declared at function scope because down may refer to it until the return.
  std::optional<QuantizedWeight> q2;
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_q2_down_enabled()) {
    const auto key = std::make_pair(c.config->config_serial, c.layer_index);
    // A hit is used without looking at own_down, so a serial and layer must stand for one down
    // weight. A requantization that yields nothing stores nothing and is tried again on the next
    // call.
    auto it = t_q2_down.find(key);
    if (it != t_q2_down.end()) {
      q2 = it->second;
    } else if (auto made = requant_affine_to_prefill_q2(own_down)) {
      t_q2_down.emplace(key, *made);
      q2 = std::move(made);
    }
  }
  const FfnWeights::Copies& dc = w.copies[3];
  // The first copy present wins: with no q3 but both gs64 and q2, gs64 is used. This binds a
  // reference, so the chosen weight is not copied, and own_down is the fallback when no copy
  // exists.
  const QuantizedWeight& down = dc.q3           ? *dc.q3
                                : dc.gs64       ? *dc.gs64
                                : q2            ? *q2
                                : dc.contiguous ? *dc.contiguous
                                                : own_down;

  const bool plain_multi = !c.batch_invariant && c.l >= 2 && !c.profiling();
  // D2.
  if (c.gelu && plain_multi && fastpath::dense_geglu_down_fuse_enabled() && down.is_fused_qmm_quantized() &&
      down.scales) {
    // Activation and down run as one step here and in D3, so stages 9 and 10 go unmarked;
    // plain_multi is false while profiling, so no timing is lost.
    return c.post_norm_of(fused::gelu_approx_mul_quantized_matmul(gate, up, quant_args(down), c.rows));
  }
  // D3.
  if (c.graph_variants && plain_multi && fastpath::qwen_swiglu_down_fuse_enabled() && down.scales &&
      down.is_fused_qmm_quantized() && down.group_size >= 1 && down.bits >= 1) {
    if (auto out = fused::silu_mul_quantized_matmul(gate, up, quant_args(down), c.rows)) return c.post_norm_of(*out);
  }
  // D4.
  MlxArray h = dense_ffn_activation(*c.config, gate, up);
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_eval_ffn_hidden_enabled())
    mlx_sys::eval({&h});
  c.stage(9, {&h});
  // D5, D6.
  if (c.graph_variants && plain_multi) {
    const std::vector<int32_t> hs = h.shape();
    const bool tall = hs.size() >= 2 && hs[hs.size() - 2] >= 2;
    // The number of rows once the leading axes are folded: shape [2, 64, 4096] gives 128, just
    // enough for the compiled route. A missing product becomes 0, which fails both row thresholds
    // below.
    const int64_t r = leading_product(hs).value_or(0);
    if (fastpath::qwen_prefill_down_compile_enabled() && tall && r >= 128 && affine(down)) {
      if (auto out = qwen_compiled_prefill_down_qmm_for(c.config->config_serial, c.layer_index, h, down, r, c.rows)) {
        return c.post_norm_of(*out);
      }
    }
    if (fastpath::qwen_prefill_flat_down_qmm_enabled() && tall && hs.back() >= 1 && down.scales &&
        down.group_size >= 1 && down.bits >= 1 && r >= 2) {
      // Folds h to a matrix for the multiplication, then restores the leading axes: [2, 64, 4096]
      // becomes [128, 4096], and an output of width 1024 returns as [2, 64, 1024].
      MlxArray out = qw_with_policy(ops::reshape(h, {int32_t(r), hs.back()}), down, false, c.rows);
      return c.post_norm_of(ops::reshape(out, with_last_dim(hs, out.shape().back())));
    }
  }
  // D7.
  if (c.post_norm && !c.batch_invariant && !c.profiling() && fastpath::dense_qmatmul_rms_norm_enabled() &&
      down.is_fused_qmm_quantized() && down.scales) {
    // The norm is part of this step, so post_norm_of must not be applied to the result again.
    return fused::quantized_matmul_rms_norm(h, quant_args(down), *c.post_norm, c.config->rms_norm_eps, c.rows);
  }
  MlxArray out = qw_with_policy(h, down, c.batch_invariant, c.rows);
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_async_down_enabled())
    mlx_sys::async_eval({&out});
  // Marked on the projection's result before the post norm is added.
  c.stage(10, {&out});
  return c.post_norm_of(out);
}

// Resolves gate and up, then tries the whole-output routes before the pair routes. Separate
// weights take precedence: the halves of a packed weight fill in just what is missing, even when
// split_from_packed asks for the split.
MlxArray split_route(const FfnCall& c, const LayerWeights& layer, const FfnWeights& w, bool split_from_packed) {
  const QuantizedWeight* gate = w.own[1] ? w.pick(1) : nullptr;
  const QuantizedWeight* up = w.own[2] ? w.pick(2) : nullptr;
  // Must outlive the block below, because gate and up may point into it until the return.
  std::optional<std::pair<QuantizedWeight, QuantizedWeight>> halves;
  if ((split_from_packed || !gate || !up) && w.own[0]) {
    halves = packed_halves(*w.own[0]);
    if (halves) {
      if (!gate) gate = &halves->first;
      if (!up) up = &halves->second;
    }
  }
  if (!(gate != nullptr)) ZO_FATAL_TEXT("dense FFN split path requires gate_proj or packed");
  if (!(up != nullptr)) ZO_FATAL_TEXT("dense FFN split path requires up_proj or packed");
  if (auto out = fused_output_routes(c, layer, *gate, *up)) return std::move(*out);
  auto [g, u] = gate_up_pair(c, *gate, *up);
  return pair_to_output(c, layer, w, std::move(g), std::move(u), false);
}

}  // namespace zo::model::layers::internal
