// The dense feed-forward dispatcher: shared preamble, route choice, the compiled and uncompiled
// packed routes. The split route and the down stage live in ffn_split.cpp.
#include "model/layers/ffn.h"

#include <algorithm>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_run.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/row_sharing.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim_fused.h"
#include "model/config/model_config.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/family.h"
#include "model/layers/ffn_graphs.h"
#include "model/layers/ffn_internal.h"
#include "model/layers/ffn_kernels.h"
#include "model/layers/ffn_rotation.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/prefill_weight_cache.h"
#include "model/layers/projection.h"
#include "model/layers/shape_util.h"

namespace zo::model::layers {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace internal {

// The first copy present wins, in the order q3, gs64, contiguous, and then the layer's own weight.
// The result is null when the layer lacks that weight, so callers must know it exists. A pointer
// to a copy is good as long as this object lives.
const QuantizedWeight* FfnWeights::pick(int slot) const {
  const Copies& c = copies[slot];
  if (c.q3) return &*c.q3;
  if (c.gs64) return &*c.gs64;
  if (c.contiguous) return &*c.contiguous;
  return own[slot];
}

void FfnCall::stage(int number, const std::vector<const MlxArray*>& arrays) const {
  forward_profile_eval_elapsed(decode_profiling, prefill_profiling, number, start, arrays);
}

// Without a post-norm the value passes through unchanged, so routes can call this unconditionally.
MlxArray FfnCall::post_norm_of(const MlxArray& y) const {
  return post_norm ? mlx_sys::fast::rms_norm(y, post_norm, config->rms_norm_eps) : y;
}

// Ends in a fatal error if the layer has no down projection, which lets callers use the reference
// without a test.
const QuantizedWeight& require_down(const LayerWeights& layer) {
  if (!(layer.down_proj.has_value())) ZO_FATAL_TEXT("dense FFN layer must have down_proj");
  return *layer.down_proj;
}

}  // namespace internal

namespace {

using internal::FfnCall;
using internal::FfnWeights;

// A scope set on the thread decides even when it says false; the environment is consulted when no
// scope is set, and without either the mode is off.
bool exact_mode_on() {
  if (auto scope = fastpath::qwen_linear_mtp_exact_scope()) return *scope;
  return fastpath::qwen_linear_mtp_exact_env_override().value_or(false);
}

// The largest token count treated as a verify window. With throughput mode on, depth 5 gives 6,
// while depths of 3 and below give 4, the same as with the mode off.
uint64_t verify_window_bound() {
  return fastpath::qwen_linear_throughput_mtp_enabled()
             ? std::max<uint64_t>(fastpath::qwen_linear_throughput_mtp_depth(), 3) + 1
             : 4;
}

// Re-encoded copies of the present FFN weights for long Qwen prompts.
void take_prefill_copies(FfnCall& c, FfnWeights& w, uint64_t il) {
  // The remaining routes see no copies for short prompts or for configurations without the Qwen
  // graphs, so pick returns the layer's own weights there.
  if (!(c.graph_variants && c.l >= fastpath::kLongPrefillTokens)) return;
  const uint64_t serial = c.config->config_serial;
  const bool gs64 = fastpath::qwen_prefill_ffn_gs64_enabled();
  const bool q3 = fastpath::qwen_prefill_q3_ffn_enabled();
  const bool contig = fastpath::qwen_prefill_contiguous_ffn_weights_enabled();
  // The slot numbers are gate_up, gate, up and down, as filled in by the dispatcher. The cast
  // below relies on FfnRole using the same numbering.
  for (int slot = 0; slot < 4; ++slot) {
    const QuantizedWeight* own = w.own[slot];
    if (!own) continue;
    const FfnRole role = static_cast<FfnRole>(slot);
    // The switches are independent, so one slot can receive several copies; pick settles which of
    // them is used. The serial, layer and role together identify a cached copy.
    if (gs64) w.copies[slot].gs64 = cached_prefill_ffn_gs64(serial, il, role, *own);
    if (q3) w.copies[slot].q3 = cached_prefill_ffn_q3(serial, il, role, *own);
    if (contig) w.copies[slot].contiguous = cached_prefill_ffn_contiguous_weight(serial, il, role, *own);
  }
}

// The compiled packed routes; nothing when they decline.
std::optional<MlxArray> compiled_packed(const FfnCall& c, const LayerWeights& layer, uint64_t il) {
  // The caller reaches this route after ruling out the split one, which guarantees that the packed
  // weight is present.
  const QuantizedWeight& packed = *layer.gate_up_proj;
  const std::vector<int32_t> ps = packed.weight.shape();
  if (!(!ps.empty())) ZO_FATAL_TEXT("packed FFN weight must have an output dimension");
  const bool quant_ok = packed.mode != "mxfp8" && packed.mode != "nvfp4";
  // A single-token call with the GELU gate matches neither route, as the prefill route needs
  // several rows, and so goes on to the uncompiled code.
  const bool decode_route = c.decode_call && !c.gelu && fastpath::dense_ffn_compile_enabled();
  int64_t min_rows = 0;
  bool prefill_route = false;
  if (c.multi_row) {
    // The minimum depends on the tuning: a count of 200 qualifies when it is 128 but not when it
    // is 256.
    min_rows = c.tuned.compiled_packed_from_128 ? 128 : 256;
    prefill_route = c.n >= min_rows && fastpath::dense_ffn_compile_prefill_enabled();
    // Configurations with the Qwen graphs need a further switch and a long prompt on top of the
    // general conditions.
    if (uses_qwen_ffn_graphs(*c.config)) {
      prefill_route =
          prefill_route && fastpath::qwen_packed_ffn_prefill_compile_enabled() && c.n >= fastpath::kLongPrefillTokens;
    }
  }
  if (!quant_ok || (!decode_route && !prefill_route)) return std::nullopt;
  // The list order is a contract with the graph body: the input first, then the packed weight's
  // arrays, the down weight's and the norm. The state records the positions, so pushes and
  // recorded indices must stay in step.
  InputList list{c.x};
  PackedFfnState st;
  st.gate_up = push_quant_inputs(list, &packed);
  st.down = push_quant_inputs(list, layer.down_proj ? &*layer.down_proj : nullptr);
  if (c.post_norm) {
    st.has_norm = true;
    // The index is read before the push, when the list size equals the position the norm is about
    // to take.
    st.norm_index = list.size();
    list.push_back(*c.post_norm);
  }
  // The packed weight produces gate and up side by side, so an output dimension of 8192 means 4096
  // hidden columns.
  st.hidden = ps[0] / 2;
  st.eps = c.config->rms_norm_eps;
  st.batch_invariant = c.batch_invariant;
  st.rows = c.rows;
  st.gelu_gate = c.gelu;
  // The graph differs with the post-norm and with the relation of the rows. Both go into the key
  // so that a closure built for one form is not applied to the other.
  const uint64_t salt = rows_salt(post_norm_salt(c.config->config_serial, st.has_norm), c.rows);
  std::optional<Outputs> out;
  if (decode_route) {
    out = apply_layer_dense_ffn_decode(salt, il, borrow(list), packed_ffn_body(st));
  } else {
    out = apply_layer_dense_ffn_prefill_min(salt, il, c.n, min_rows, borrow(list), packed_ffn_body(st));
  }
  // A declined or empty result is not an error here; the caller goes on to the uncompiled route.
  if (!out || out->empty()) return std::nullopt;
  return std::move((*out)[0]);
}

// The down stage after a packed activation kernel.
MlxArray packed_down(const FfnCall& c, const MlxArray& h, const QuantizedWeight& down, bool async_down) {
  // Product and norm are done in one fused operation when nothing needs the product by itself.
  // Profiling rules this out because stage 10 is recorded on the product before the norm, and
  // batch-invariant calls take the policy product instead.
  if (c.post_norm && !c.batch_invariant && !c.profiling() && fastpath::dense_qmatmul_rms_norm_enabled() &&
      down.is_fused_qmm_quantized() && down.scales) {
    return fused::quantized_matmul_rms_norm(h, internal::quant_args(down), *c.post_norm, c.config->rms_norm_eps,
                                            c.rows);
  }
  MlxArray out = qw_with_policy(h, down, c.batch_invariant, c.rows);
  // Starts the computation without waiting for it, so the norm can be queued meanwhile.
  if (async_down) mlx_sys::async_eval({&out});
  c.stage(10, {&out});
  return c.post_norm_of(out);
}

// The uncompiled packed route.
MlxArray uncompiled_packed(const FfnCall& c, const LayerWeights& layer, const FfnWeights& w) {
  // Slot 0 may resolve to a prefill copy. The dispatcher has already made sure that the packed
  // weight exists, so the pointer is not null.
  MlxArray gate_up = qw_with_policy(c.x, *w.pick(0), c.batch_invariant, c.rows);
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_async_packed_gate_up_enabled())
    mlx_sys::async_eval({&gate_up});
  const std::vector<int32_t> s = gate_up.shape();
  if (!(!s.empty())) ZO_FATAL_TEXT("packed FFN output must have a last dimension");
  const int32_t d = s.back();
  // An odd width could not be divided into equal gate and up halves.
  if (!(d > 0 && d % 2 == 0))
    ZO_FATAL_TEXT("packed FFN output last dimension must be positive and even, got " + std::to_string(d));
  const int32_t half = d / 2;
  c.stage(8, {&gate_up});
  if (c.gelu) {
    // A kernel that declines returns nothing, and control falls through to the slices at the end,
    // which work for both activations.
    if (fastpath::dense_geglu_packed_metal_enabled()) {
      if (auto h = packed_glu_metal_impl(gate_up, half, LayerKernel::kPackedGeglu)) {
        c.stage(9, {&*h});
        // The layer's own down weight is enough here: GELU configurations turn the graph variants
        // off, so no prefill copies were taken.
        return packed_down(c, *h, internal::require_down(layer), false);
      }
    }
  } else if (fastpath::dense_swiglu_packed_metal_enabled()) {
    if (auto h = packed_swiglu_metal_impl(gate_up, half)) {
      // Waits for the hidden activations to be computed before the down product is built on them.
      if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_eval_ffn_hidden_enabled())
        mlx_sys::eval({&*h});
      c.stage(9, {&*h});
      // Called for its check alone: pick(3) would be null without a down projection, and the
      // dereference below needs one.
      internal::require_down(layer);
      const bool async_down =
          c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_async_down_enabled();
      return packed_down(c, *h, *w.pick(3), async_down);
    }
  }
  // The fallback divides the packed output by columns: with d = 8, columns 0 to 3 are the gate and
  // 4 to 7 the up half.
  MlxArray gate = ops::slice_last_dim(gate_up, 0, half);
  MlxArray up = ops::slice_last_dim(gate_up, half, d);
  // Stage 8 was already recorded on the packed product above, and the flag tells the shared tail
  // so.
  return internal::pair_to_output(c, layer, w, std::move(gate), std::move(up), /*stage8_done=*/true);
}

}  // namespace

// Collects the facts of the call in one record, transforms the input, gathers the weights and then
// picks a route. The record has to be filled in this order, since the weight copies and the route
// choice read fields set earlier.
MlxArray ffn_swiglu_with_policy_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x_in,
                                      const MlxArray* post_norm, uint64_t layer_index, bool batch_invariant,
                                      QmmRows rows, const LayerTuning* tuning) {
  FfnCall c;
  c.config = &config;
  c.post_norm = post_norm;
  c.batch_invariant = batch_invariant;
  c.rows = rows;
  c.layer_index = layer_index;
  const std::vector<int32_t> shape = x_in.shape();
  c.l = activation_rows(shape);
  c.n = activation_tokens(shape);
  c.tuned = ffn_route_tuning(tuning, config, c.l, c.n);
  c.decode_call = c.l == 1 && c.n == 1;
  c.multi_row = c.l >= 2;
  // The Gemma families use the GELU gate, and this excludes them from the graph variants. That in
  // turn keeps the Qwen prefill switches below from affecting them.
  c.gelu = config.gemma_family;
  c.graph_variants = !c.gelu && uses_qwen_ffn_graphs(config);
  c.decode_profiling = c.decode_call && profile_env_enabled(kDecodeProfileSwitch);
  c.prefill_profiling = c.multi_row && profile_env_enabled(kPrefillProfileSwitch);

  // Input transform.
  MlxArray x = apply_ffn_input_rotation(x_in, weight_rotation_mode());
  // Smoothing scales the input after the rotation has been applied to it.
  if (layer.ffn_smoothing) x = ops::multiply(x, *layer.ffn_smoothing);
  if (c.graph_variants && c.l >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_eval_ffn_input_enabled())
    mlx_sys::eval({&x});
  // The routes read the transformed input from the record, not the argument x_in.
  c.x = x;

  // The pointers refer into the layer, which must outlive this call's use of them. A missing
  // weight stays null, and the route choice tests for that.
  FfnWeights w;
  w.own[0] = layer.gate_up_proj ? &*layer.gate_up_proj : nullptr;
  w.own[1] = layer.gate_proj ? &*layer.gate_proj : nullptr;
  w.own[2] = layer.up_proj ? &*layer.up_proj : nullptr;
  w.own[3] = layer.down_proj ? &*layer.down_proj : nullptr;
  take_prefill_copies(c, w, layer_index);

  c.exact = exact_mode_on();
  c.verify_window = verify_window_bound();
  // Exact mode sends short windows of several tokens down the split route, like single-token
  // decoding. With a bound of 4, counts 2 to 4 qualify and 5 does not.
  const bool verify_flag = c.graph_variants && c.n > 1 && c.exact && uint64_t(c.n) <= c.verify_window;

  // Route choice.
  const bool gate_up_present = w.own[1] && w.own[2];
  const bool packed_present = w.own[0] != nullptr;
  // The conditions are tried in order and the first match decides. The packed route is what
  // remains when none holds, so reaching it implies a packed weight.
  bool split = false;
  bool split_from_packed = false;
  if (gate_up_present && c.graph_variants && c.l == 1 && c.n == 1) {
    split = true;
  } else if (gate_up_present && verify_flag) {
    split = true;
  } else if (gate_up_present && c.tuned.split_prefill) {
    split = true;
  } else if (c.graph_variants && fastpath::qwen_prefill_split_packed_enabled() && c.l >= fastpath::kLongPrefillTokens &&
             is_qwen_hybrid_family(config) && (gate_up_present || packed_present)) {
    split = true;
    // If the separate gate and up weights are absent, the split route is told to obtain them from
    // the packed one.
    split_from_packed = !gate_up_present;
  } else if (!packed_present) {
    // Without a packed weight the split route is the one left, even if gate or up is missing too.
    split = true;
  }
  // Stage times are measured from this point, so it must be set before either route receives the
  // record.
  c.start = ProfileClock::now();
  if (split) return internal::split_route(c, layer, w, split_from_packed);

  // The flag skips the compiled attempt and leaves the uncompiled packed route in charge.
  if (!layer_flag(LayerFlag::kPrefillSkipLastFfnPacked)) {
    if (auto out = compiled_packed(c, layer, layer_index)) return std::move(*out);
  }
  return uncompiled_packed(c, layer, w);
}

// Adapts type and layout around the inner dispatcher and undoes both afterwards, so the caller
// gets back its leading axes and, if the input was cast for the call, its element type.
MlxArray ffn_swiglu_with_policy(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                const MlxArray* post_norm, uint64_t layer_index, bool batch_invariant, QmmRows rows,
                                const LayerTuning* tuning) {
  const std::vector<int32_t> s = x.shape();
  const int64_t e = s.size() >= 2 ? s[1] : 1;
  const bool qwen = !config.gemma_family && uses_qwen_ffn_graphs(config);
  std::optional<MlxDtype> cast_back;
  MlxArray in = x;
  if (qwen && fastpath::qwen_prefill_ffn_f32_input_enabled() && e >= fastpath::kLongPrefillTokens &&
      x.dtype() != MlxDtype::Float32) {
    // The original type is kept before the cast; the check at the end converts back if the result
    // differs from it.
    cast_back = x.dtype();
    in = ops::astype(x, MlxDtype::Float32);
  }
  MlxArray out;
  // Flattening merges the first two axes, for example [2, 512, H] into [1024, H], and the result
  // is unfolded again with its own last dimension. The inner call derives its counts and route
  // from the flat shape. This form wins if the contiguous switch is on as well.
  if (config.traits_ignoring_case().linear_hybrid_tuning && e >= 2 && s.size() == 3 &&
      fastpath::qwen_prefill_flat_ffn_enabled()) {
    MlxArray flat = ops::reshape(in, {s[0] * s[1], s[2]});
    MlxArray y =
        ffn_swiglu_with_policy_inner(config, layer, flat, post_norm, layer_index, batch_invariant, rows, tuning);
    out = ops::reshape(y, {s[0], s[1], y.shape().back()});
  } else if (config.traits_ignoring_case().linear_hybrid_tuning && e >= 2 && s.size() == 3 &&
             fastpath::qwen_prefill_contiguous_ffn_enabled()) {
    out = ffn_swiglu_with_policy_inner(config, layer, ops::contiguous(in), post_norm, layer_index, batch_invariant,
                                       rows, tuning);
  } else {
    out = ffn_swiglu_with_policy_inner(config, layer, in, post_norm, layer_index, batch_invariant, rows, tuning);
  }
  if (cast_back && out.dtype() != *cast_back) return ops::astype(out, *cast_back);
  return out;
}

// Tries a pair of kernels in which the down step adds the residual itself. They are attempted when
// the second axis is 1 or absent and the three separate weights exist. If either kernel declines,
// any activation already built is dropped and the general path computes the whole layer, followed
// by a plain add.
MlxArray ffn_swiglu_plus_residual(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                  uint64_t layer_index, const MlxArray& residual, QmmRows rows) {
  const std::vector<int32_t> s = x.shape();
  if (!(s.size() >= 2 && s[1] != 1) && layer.up_proj && layer.gate_proj && layer.down_proj) {
    if (auto h = qwen_dense_ffn_gate_up_swiglu_metal(config, x, *layer.gate_proj, *layer.up_proj)) {
      if (auto out = qwen_dense_ffn_down_matvec_metal_impl(*h, *layer.down_proj, &residual)) return std::move(*out);
    }
  }
  return ops::add(residual, ffn_swiglu_with_policy(config, layer, x, nullptr, layer_index, false, rows));
}

// The same idea for several rows of one token each, shape [rows, 1, H]. Unlike the function above
// it has no general fallback: any unmet condition or declined kernel returns nothing, and the
// caller must then compute the layer another way.
std::optional<MlxArray> ffn_swiglu_rows_plus_residual(const ModelConfig& config, const LayerWeights& layer,
                                                      const MlxArray& x, const MlxArray& residual) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() != 3 || s[1] != 1) return std::nullopt;
  if (!layer.up_proj || !layer.gate_proj || !layer.down_proj) return std::nullopt;
  const std::optional<MlxArray> h = qwen_dense_ffn_gate_up_swiglu_rows(config, x, *layer.gate_proj, *layer.up_proj);
  if (!h) return std::nullopt;
  return qwen_dense_ffn_down_matvec_rows(*h, *layer.down_proj, residual);
}

// Hands the residual, the attention output, the norms and both weights to one fused call. It
// applies to Gemma configurations with a packed, quantised gate_up and a quantised down weight;
// otherwise it returns nothing before any work is queued.
std::optional<MlxArray> direct_gelu_post_attention_block(const ModelConfig& config, const LayerWeights& l,
                                                         const MlxArray& residual, const MlxArray& attn, QmmRows rows) {
  if (!config.gemma_family || !fastpath::direct_cpp_gemma4_post_attn_ffn_enabled() || !l.gate_up_proj || !l.down_proj ||
      !l.gate_up_proj->is_quantized() || !l.down_proj->is_quantized())
    return std::nullopt;
  const QuantizedWeight& gu = *l.gate_up_proj;
  const QuantizedWeight& dn = *l.down_proj;
  // A null handle tells the fused call that an optional array is absent.
  const mlx_array none{nullptr};
  // Takes the optional by reference, so the borrowed handle belongs to the layer's array and not
  // to a temporary copy that would be gone before the call.
  auto raw = [&](const std::optional<MlxArray>& a) { return a ? a->raw() : none; };
  auto out = mlx_sys::internal::run_fused<1>([&](mlx_array* slots, mlx_stream s) {
    return zo_mlx_gemma4_post_attn_ffn_block(
        &slots[0], residual.raw(), attn.raw(), l.ffn_norm.raw(), raw(l.ffn_post_norm), raw(l.layer_scalar),
        gu.weight.raw(), gu.scales->raw(), raw(gu.biases), dn.weight.raw(), dn.scales->raw(), raw(dn.biases),
        gu.group_size, gu.bits, config.rms_norm_eps, mlx_sys::ops::shared_rows_of(rows), s);
  });
  // If the fused run yields nothing, the caller is left to build the block from separate steps.
  if (!out) return std::nullopt;
  return std::move((*out)[0]);
}

}  // namespace zo::model::layers
