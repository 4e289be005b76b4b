/*
 * Runs one gated-delta linear attention layer. The input is projected to a mixed q/k/v stream, a
 * gate z and the per-row inputs a and b; post-input convolves, splits and normalises the stream;
 * the recurrence then turns it into y and a new state, and y passes the gated norm and the output
 * projection. Convolution tail and recurrent state live in the cache between calls, and are
 * written before the output is built. While a capture is open, a window of several rows also
 * leaves a checkpoint after its first row, a tape, or neither. A separate entry does a window
 * without the cache, handing all new state back.
 */
#include "model/linear_attention/core.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "base/env.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/layers/fused_ops.h"
#include "model/layers/projection.h"
#include "model/linear_attention/conv_norm.h"
#include "model/linear_attention/gated_delta.h"
#include "model/linear_attention/inputs.h"
#include "model/linear_attention/post_input.h"
#include "model/profile/forward_profile.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;

namespace {

// Slots of the processed (post-input) stash in LinearLayerState.
constexpr size_t kProcessedQ = 7, kProcessedK = 8, kProcessedV = 9;

// What one pass of the recurrence leaves behind. y and state are filled on each route; at most one
// of checkpoint (the state after row 0) and tape is set, and both are empty for a plain pass.
struct Recurrence {
  MlxArray y;
  MlxArray state;
  std::optional<MlxArray> checkpoint;
  std::optional<MlxArray> tape;
};

// Either switch is enough. The caller also requires the target-verify scope before it fills the
// slots, and the fused route does not fill them at all.
bool processed_stash_enabled() {
  return fastpath::mtp_reuse_processed_gdn_env() || fastpath::qwen_linear_throughput_mtp_enabled();
}

// The recurrence of a capture window of S >= 2 rows (the cache's capture is open).
Recurrence verify_window_recurrence(const LinearAttentionWeights& w, const PostInput& p,
                                    const LinearAttentionInputs& in, const MlxArray& state) {
  // Outside the target-verify scope both shortcuts below are passed over and the window keeps a
  // checkpoint. Inside it, the skip switch is tested first and so wins over tape capture when both
  // are on.
  const bool target_verify = fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify);
  if (target_verify && fastpath::mtp_skip_prefix_checkpoint_enabled()) {
    auto [y, s] = gated_delta_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state);
    return {std::move(y), std::move(s), std::nullopt, std::nullopt};
  }
  // The tape replaces the checkpoint. When the tape kernel declines, control falls through and the
  // window gets a checkpoint like any other.
  if (target_verify && fastpath::mtp_linear_tape_capture_env()) {
    if (auto r = gated_delta_kernel_with_tape(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state)) {
      return {std::move(r->y), std::move(r->state), std::nullopt, std::move(r->tape)};
    }
  }
  // The cache opens its capture at the window's first row and has no other capture position, so
  // the checkpoint is always the state after row 0. The rows below are read as [B, S, H, D]:
  // other ranks would be sliced out of range, so they are refused with their own text.
  const std::vector<int32_t> qs = p.q.shape();
  // The rank test has to come first, since the next two lines index qs[1] and qs[0].
  if (qs.size() != 4 || p.v.ndim() != 4) ZO_FATAL_TEXT("gated-delta prefix checkpoint requires rank-4 q and v");
  if (qs[1] < 2) ZO_FATAL_TEXT("gated-delta prefix checkpoint requires a multi-token sequence");
  if (qs[0] != 1) ZO_FATAL_TEXT("lazy gated-delta checkpoint currently supports decode batch 1 only");
  if (auto r = gated_delta_decode_seq_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state)) {
    return {std::move(r->y), std::move(r->state), std::move(r->checkpoint), std::nullopt};
  }
  // Windows longer than the maximum verify window: one decode step per row.
  std::vector<MlxArray> ys;
  // Each step starts from the state the previous one returned, so the rows must run in order. With
  // three rows, row 0 reads the incoming state, row 1 the state after row 0, row 2 the state after
  // row 1, and the last result is the window's state.
  MlxArray s = state;
  std::optional<MlxArray> checkpoint;
  for (int32_t i = 0; i < qs[1]; ++i) {
    auto [y, next] = gated_delta_kernel(slice_seq_row_4d(p.q, i), slice_seq_row_4d(p.k, i), slice_seq_row_4d(p.v, i),
                                        w.a_log, slice_seq_row_3d(in.a, i), w.dt_bias, slice_seq_row_3d(in.b, i), s);
    ys.push_back(std::move(y));
    s = std::move(next);
    // Taken after s has moved on to the new state; one line earlier it would hold the state before
    // the window instead of after row 0.
    if (i == 0) checkpoint = s;
  }
  // The pointers are collected only once ys has stopped growing, because push_back can relocate
  // its elements. Joining on axis 1 puts the single-row outputs back in sequence order.
  std::vector<const MlxArray*> parts;
  for (const MlxArray& y : ys) parts.push_back(&y);
  return {ops::concatenate(parts, 1), std::move(s), std::move(checkpoint), std::nullopt};
}

// The fused verify route of a capture window inside the target-verify scope: post-input and the
// recurrence of the whole window as one step, with the checkpoint after the first row unless
// ZO_MLX_MTP_SKIP_PREFIX_CHECKPOINT. It leaves no tape and no processed stash. None when the
// window or the layer's geometry does not fit; the caller then runs post-input itself.
struct FusedVerify {
  Recurrence r;
  MlxArray new_conv;
  std::optional<MlxArray> prefix_conv;
};

// Every refusal returns before the cache is touched, so the caller can run the unfused route from
// the same conv_state and state. The shape tests compare each array with the config's geometry up
// front, so a mismatch becomes a refusal rather than a failure inside a kernel.
std::optional<FusedVerify> try_fused_verify(const ModelConfig& config, const LinearAttentionWeights& w,
                                            const LinearAttentionInputs& in, const std::optional<MlxArray>& conv_state,
                                            const MlxArray& state) {
  if (!fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify)) return std::nullopt;
  if (!fastpath::mtp_fused_gated_delta_verify_env() && !fastpath::qwen_linear_throughput_mtp_enabled())
    return std::nullopt;
  // Tape capture needs the tape that this route does not produce, so it is left to the unfused
  // route.
  if (fastpath::mtp_linear_tape_capture_env()) return std::nullopt;
  const LinearAttentionConfig& c = *config.linear_attention;
  const std::vector<int32_t> qs = in.qkv.shape();
  if (qs.size() != 3) return std::nullopt;
  const int32_t b = qs[0], t = qs[1];
  const int64_t hk = static_cast<int64_t>(c.num_key_heads), hv = static_cast<int64_t>(c.num_value_heads);
  const int64_t dk = static_cast<int64_t>(c.key_head_dim), dv = static_cast<int64_t>(c.value_head_dim);
  const int64_t k = static_cast<int64_t>(c.conv_kernel_dim);
  if (t < 2 || !fastpath::qwen_linear_mtp_verify_seq_contains(static_cast<uint64_t>(t))) return std::nullopt;
  // With the other tests, the power-of-two test leaves head sizes 32, 64, 128 and 256. For 64, 64
  // & 63 is 0 and passes; 96 is a multiple of 32, but 96 & 95 is 64, so it is refused. A
  // convolution kernel of at least 2 means the tail holds at least one row.
  if (hk < 1 || hv < 1 || dk < 32 || dk != dv || hv % hk != 0 || dk % 32 != 0 || dk > 256 || (dk & (dk - 1)) != 0 ||
      k < 2)
    return std::nullopt;
  // Queries and keys share one size and values have their own. With hk = 2, hv = 4 and dk = dv =
  // 32 this is 2·2·32 + 4·32 = 256 channels.
  const int32_t conv_dim = static_cast<int32_t>(2 * hk * dk + hv * dv);
  const int32_t hv32 = static_cast<int32_t>(hv), dk32 = static_cast<int32_t>(dk), tail = static_cast<int32_t>(k - 1);
  if (qs[2] != conv_dim) return std::nullopt;
  if (w.conv1d_weight.shape() != std::vector<int32_t>{conv_dim, static_cast<int32_t>(k), 1}) return std::nullopt;
  if (w.a_log.shape() != std::vector<int32_t>{hv32} || w.dt_bias.shape() != std::vector<int32_t>{hv32})
    return std::nullopt;
  if (in.a.shape() != std::vector<int32_t>{b, t, hv32} || in.b.shape() != std::vector<int32_t>{b, t, hv32})
    return std::nullopt;
  if (state.shape() != std::vector<int32_t>{b, hv32, dk32, dk32}) return std::nullopt;
  if (conv_state && conv_state->shape() != std::vector<int32_t>{b, tail, conv_dim}) return std::nullopt;
  // A missing tail becomes explicit zeros in the stream's type. A fresh request therefore still
  // gets a prefix tail here, whereas the unfused route passes the absent tail on.
  const MlxArray conv = conv_state ? *conv_state : ops::zeros({b, tail, conv_dim}, in.qkv.dtype());

  const bool checkpointing = !fastpath::mtp_skip_prefix_checkpoint_enabled();
  PostInput p = linear_attention_post_input(config, w, in.qkv, conv, false);
  FusedVerify out{{}, std::move(p.new_conv_state), std::nullopt};
  if (checkpointing) {
    std::optional<GatedDeltaCheckpointed> r =
        gated_delta_decode_seq_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state);
    // The post-input result is dropped here and the caller builds it again; nothing has been
    // stored yet.
    if (!r) return std::nullopt;
    out.r = Recurrence{std::move(r->y), std::move(r->state), std::move(r->checkpoint), std::nullopt};
    // Position 1 is the tail after the first row, matching the recurrent checkpoint taken after
    // row 0. Restoring the two together is only meaningful if they stand at the same token.
    out.prefix_conv = linear_attention_conv_prefix_state(c, in.qkv, conv, 1);
  } else {
    auto [y, next] = gated_delta_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state);
    out.r = Recurrence{std::move(y), std::move(next), std::nullopt, std::nullopt};
  }
  // Two once-flags, one per variant, so each message is printed at most once per process; the
  // length shown is that of the first window to reach it.
  if (base::env_bytes_now("ZO_MLX_MTP_FUSED_GDN_VERIFY_TRACE")) {
    static std::once_flag checkpoint_once, plain_once;
    std::call_once(checkpointing ? checkpoint_once : plain_once, [&] {
      std::fprintf(stderr, "%s engaged seq=%d\n",
                   checkpointing ? "ZO_MTP_FUSED_GDN_VERIFY" : "ZO_MTP_FUSED_GDN_VERIFY_NO_CHECKPOINT", t);
    });
  }
  return out;
}

// Gated RMS norm of the recurrence output y [B, rows, Hv, Dv] with z (with the given full-gate
// flag), then the output projection: [1, rows, hidden]; the product of the rows' relation
// `qmm_rows`.
// `may_skip_reshape`: ZO_MLX_QWEN_SKIP_UNUSED_LA_OUT_RESHAPE may keep a norm already shaped
// [1, rows, width] (the main route); the whole-layer decode route always reshapes.
MlxArray gated_output_projection(const ModelConfig& config, const LinearAttentionWeights& w, const MlxArray& y,
                                 const MlxArray& z, int32_t rows, bool full_gate, layers::QmmRows qmm_rows,
                                 bool may_skip_reshape = true) {
  const LinearAttentionConfig& c = *config.linear_attention;
  const int32_t width = static_cast<int32_t>(c.num_value_heads * c.value_head_dim);
  MlxArray normed = rms_norm_gated_with_full_gate_policy(y, z, w.norm, full_gate, config.rms_norm_eps);
  // The shortcut demands the exact target shape, so a norm still split into heads is reshaped
  // whatever the switch says.
  if (!(may_skip_reshape && fastpath::qwen_skip_unused_la_out_reshape_enabled() &&
        normed.shape() == std::vector<int32_t>{1, rows, width})) {
    // Merges the head and head-size axes, for example [1, 3, 4, 32] into [1, 3, 128]. The leading
    // 1 is fixed, so y must hold exactly rows · width values, which means a batch of one.
    normed = ops::reshape(normed, {1, rows, width});
  }
  return layers::qw_with_policy(normed, w.out_proj, false, qmm_rows);
}

}  // namespace

// False for one combination only: a 5-bit quantised projection in a family with
// qwen_linear_direct, from layer 16 on. Layer 15 of the same model is still allowed. A refusal
// does not drop the norm; it only gives up the one-pass kernel, so the normalised value is rounded
// before the gate is applied.
bool linear_attention_full_gate_metal_allowed(const core::FamilyTraits& traits, bool quantized, int32_t bits,
                                              size_t layer_index) {
  return !(traits.qwen_linear_direct && quantized && bits == 5 && layer_index >= 16);
}

bool linear_attention_gated_norm_full_gate(const ModelConfig& config, const LinearAttentionWeights& w,
                                           size_t layer_index) {
  return linear_attention_full_gate_metal_allowed(config.traits(), w.out_proj.is_quantized(), w.out_proj.bits,
                                                  layer_index);
}

// In the exact scope the flag is off for all layers. It matters there when
// ZO_MLX_EXACT_RMS_GATE_METAL gives the kernels back: the norm then takes the two-step gate
// kernel, not the one-pass kernel, which rounds differently.
bool linear_attention_scoped_full_gate(const ModelConfig& config, const LinearAttentionWeights& w, size_t layer_index) {
  if (fastpath::qwen_linear_mtp_exact_active()) return false;
  return linear_attention_gated_norm_full_gate(config, w, layer_index);
}

// The same norm and projection that gated_output_projection gives with the scoped flag, but always
// reshaped between them. None means the switches, the family, the row count or the weight format
// do not fit, and the caller falls back to that function.
std::optional<MlxArray> try_qwen_la_out_proj_silu_mul_qmm(const ModelConfig& config, const MlxArray& y,
                                                          const MlxArray& z, const LinearAttentionWeights& w,
                                                          int32_t rows, int32_t width, size_t layer_index,
                                                          layers::QmmRows qmm_rows) {
  const bool relaxed = fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession);
  // The second switch counts only in a relaxed session; the first is enough by itself.
  if (!fastpath::qwen_la_out_proj_silu_mul_qmm_enabled() &&
      !(fastpath::mtp_la_out_proj_silu_mul_qmm_enabled() && relaxed)) {
    return std::nullopt;
  }
  if (!config.traits_ignoring_case().linear_hybrid_tuning || rows < 2 || !w.out_proj.is_fused_qmm_quantized()) {
    return std::nullopt;
  }
  const MlxArray normed = rms_norm_gated_with_full_gate_policy(
      y, z, w.norm, linear_attention_scoped_full_gate(config, w, layer_index), config.rms_norm_eps);
  return layers::qw_with_policy(ops::reshape(normed, {1, rows, width}), w.out_proj, false, qmm_rows);
}

// Works for any rank from 2 up and keeps the axis at length 1: [1, 5, 4, 8] is sliced from [0, 4,
// 0, 0] and gives [1, 1, 4, 8]. The axis must not be empty, or the start would be −1.
MlxArray slice_seq_axis1(const MlxArray& x) {
  std::vector<int32_t> s = x.shape();
  std::vector<int32_t> lo(s.size(), 0), step(s.size(), 1);
  lo[1] = s[1] - 1;
  return ops::slice(x, lo, s, step);
}

MlxArray slice_bsh_last_token(const MlxArray& x) {
  const std::vector<int32_t> s = x.shape();
  return ops::slice(x, {0, s[1] - 1, 0}, {s[0], s[1], s[2]}, {1, 1, 1});
}

// Returns the residual sum and its RMS norm, the input of the next block. With last_row both
// results are cut to the final row; otherwise they keep all rows.
std::pair<MlxArray, MlxArray> qwen_linear_attn_residual_ffn_norm(const MlxArray& h, const MlxArray& attn,
                                                                 const MlxArray& weight, bool last_row, float eps) {
  if (!last_row) {
    if (fastpath::qwen_linear_add_rms_norm_enabled()) return layers::fused::add_rms_norm_pair(h, attn, weight, eps);
    MlxArray s = ops::add(h, attn);
    MlxArray n = mlx_sys::fast::rms_norm(s, &weight, eps);
    return {std::move(s), std::move(n)};
  }
  auto rows = [](const MlxArray& a) { return a.ndim() < 2 ? 0 : a.shape()[1]; };
  // The attention output may already be cut to one row while h still has all of them. h is then
  // cut before the addition, because broadcasting would add that one row to each row of h. When
  // both still have several rows, the sum is cut instead.
  const bool attn_one_row = attn.ndim() < 2 || attn.shape()[1] == 1;
  const MlxArray base = attn_one_row && rows(h) >= 2 ? slice_bsh_last_token(h) : h;
  const MlxArray s = ops::add(base, attn);
  MlxArray t = rows(s) >= 2 ? slice_bsh_last_token(s) : s;
  MlxArray n = mlx_sys::fast::rms_norm(t, &weight, eps);
  return {std::move(t), std::move(n)};
}

// Rebuilds the convolution tail as it stood after the first p tokens: the last K−1 rows of [conv;
// qkv rows 0..p−1]. It needs a cached tail and 0 < p < S; p = S is refused, since that is simply
// the window's own new tail.
std::optional<MlxArray> linear_attention_conv_prefix_state(const LinearAttentionConfig& c, const MlxArray& qkv,
                                                           const std::optional<MlxArray>& conv, uint64_t p) {
  if (!conv || p == 0 || qkv.ndim() != 3) return std::nullopt;
  const std::vector<int32_t> s = qkv.shape();
  const int32_t tail = static_cast<int32_t>(c.conv_kernel_dim) - 1;
  const int64_t cd = static_cast<int64_t>(2 * c.num_key_heads * c.key_head_dim + c.num_value_heads * c.value_head_dim);
  if (p >= static_cast<uint64_t>(s[1]) || s[2] != cd) return std::nullopt;
  if (conv->shape() != std::vector<int32_t>{s[0], tail, s[2]}) return std::nullopt;
  // A kernel of one tap has no history. An empty array is returned instead of none, so that the
  // caller still counts the tail as present and keeps the checkpoint.
  if (tail == 0) return ops::zeros({s[0], 0, s[2]}, qkv.dtype());
  const int32_t pi = static_cast<int32_t>(p);
  const MlxArray head = ops::slice(qkv, {0, 0, 0}, {s[0], pi, s[2]}, {1, 1, 1});
  const MlxArray joined = ops::concatenate({&*conv, &head}, 1);
  // Skipping p rows drops the oldest ones. With K = 4 and p = 1 the joined array has 3 + 1 rows
  // and rows 1..3 remain: two old rows and the first new one.
  return ops::slice(joined, {0, pi, 0}, {s[0], pi + tail, s[2]}, {1, 1, 1});
}

MlxArray linear_attention_forward_inner(const ModelConfig& config, const LayerWeights& layer, const MlxArray& x,
                                        MlxKVCache& cache, size_t layer_index, bool skip_output, bool last_row,
                                        layers::QmmRows qmm_rows) {
  if (!config.linear_attention) ZO_FATAL_TEXT("linear attention layer requires linear_attention config");
  if (!layer.linear_attention) ZO_FATAL_TEXT("linear attention layer requires linear attention weights");
  const LinearAttentionConfig& c = *config.linear_attention;
  const LinearAttentionWeights& w = *layer.linear_attention;
  const int32_t seq = x.shape()[1];

  // Single-token whole-layer route: the same projections, convolution, recurrence and output
  // as below, without profiling, stashes or capture handling.
  if (seq == 1 && fastpath::linear_attention_whole_layer_metal_enabled()) {
    LinearAttentionInputs in = linear_attention_inputs(config, w, x, false, qmm_rows);
    const LinearStateRef states = cache.linear_state(layer_index);
    const std::optional<MlxArray> conv_state = states.conv;
    PostInput p = linear_attention_post_input(config, w, in.qkv, conv_state, false);
    // A fresh zero state here, never the thread's shared zero array.
    const MlxArray state =
        states.recurrent ? *states.recurrent
                         : ops::zeros({1, static_cast<int32_t>(c.num_value_heads),
                                       static_cast<int32_t>(c.value_head_dim), static_cast<int32_t>(c.key_head_dim)},
                                      mlx_sys::MlxDtype::Float32);
    auto [y, next] = gated_delta_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state);
    // Stored before the skip_output return, so a token whose output is not wanted still advances
    // the layer.
    cache.set_linear_state(layer_index, p.new_conv_state, next);
    if (skip_output) return ops::contiguous(x);
    // Takes the layer's own flag, not the scoped one, so the exact scope does not turn it off on
    // this route.
    return gated_output_projection(config, w, y, in.z, seq,
                                   linear_attention_gated_norm_full_gate(config, w, layer_index), qmm_rows, false);
  }

  // Read once per process; changing the switch later has no effect.
  static const bool profiling = profile_env_enabled(kLinearAttentionProfileSwitch);
  if (profiling) record_linear_attention_layer(static_cast<uint64_t>(std::max(seq, 0)));
  const ProfileClock::time_point t0 = ProfileClock::now();
  LinearAttentionInputs in = linear_attention_inputs(config, w, x, profiling, qmm_rows);
  const bool capture = cache.linear_capture_active();
  // Holds the raw stream, from before the convolution, together with a and b.
  if (capture) cache.set_linear_mtp_projection_stash(layer_index, in.qkv, in.a, in.b);
  if (seq >= fastpath::kLongPrefillTokens && fastpath::qwen_prefill_async_la_outputs_enabled()) {
    mlx_sys::async_eval({&in.qkv, &in.z, &in.a, &in.b});
  }
  linear_attention_profile_eval_elapsed(profiling, 0, t0, {&in.qkv, &in.z, &in.a, &in.b});

  // The capture position is the first row of the window.
  const bool checkpoint_wanted = capture && seq > 1;
  const ProfileClock::time_point t1 = ProfileClock::now();
  const LinearStateRef states = cache.linear_state(layer_index);
  const std::optional<MlxArray> conv_state = states.conv;
  const MlxArray state = states.recurrent ? *states.recurrent : initial_recurrent_state_zeros(c);

  std::optional<FusedVerify> fused;
  // Profiling keeps to the separate stages so that each can be timed. A refusal leaves the cache
  // and both incoming states as they were, and the else branch starts from them.
  if (!profiling && checkpoint_wanted) fused = try_fused_verify(config, w, in, conv_state, state);
  Recurrence r;
  std::optional<MlxArray> prefix_conv;
  MlxArray new_conv;
  if (fused) {
    r = std::move(fused->r);
    new_conv = std::move(fused->new_conv);
    prefix_conv = std::move(fused->prefix_conv);
  } else {
    PostInput p = linear_attention_post_input(config, w, in.qkv, conv_state, profiling);
    new_conv = p.new_conv_state;
    if (!checkpoint_wanted) {
      auto [y, s] = gated_delta_kernel(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, state);
      r = Recurrence{std::move(y), std::move(s), std::nullopt, std::nullopt};
    } else {
      // The tail after the first row; none for a fresh request (no cached tail), which then
      // keeps no checkpoint and relies on replay.
      prefix_conv =
          p.prefix_conv_state ? p.prefix_conv_state : linear_attention_conv_prefix_state(c, in.qkv, conv_state, 1);
      r = verify_window_recurrence(w, p, in, state);
      if (fastpath::thread_flag(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify) && processed_stash_enabled()) {
        LinearLayerState& ls = cache.linear_layer_state_mut(layer_index);
        ls.slots[kProcessedQ] = p.q;
        ls.slots[kProcessedK] = p.k;
        ls.slots[kProcessedV] = p.v;
      }
    }
  }
  linear_attention_profile_eval_elapsed(profiling, 9, t1, {&r.y, &r.state});
  // This is the state after the whole window, whatever checkpoint or tape goes with it.
  cache.set_linear_state(layer_index, new_conv, r.state);
  // The tape stash keeps the stream and a and drops b and the processed stash.
  if (r.tape) cache.set_linear_mtp_tape_stash(layer_index, in.qkv, in.a, *r.tape);
  // The two halves are stored together or not at all. A tape window, for instance, can have a
  // prefix tail but has no recurrent checkpoint, so neither slot is written.
  if (prefix_conv && r.checkpoint) {
    if (!cache.linear_capture_active()) ZO_FATAL_TEXT("linear prefix checkpoint requires an active capture");
    LinearLayerState& ls = cache.linear_layer_state_mut(layer_index);
    ls.checkpoint_conv_state() = std::move(prefix_conv);
    ls.checkpoint_recurrent_state() = std::move(r.checkpoint);
  }
  MlxArray y = std::move(r.y);
  if (seq >= fastpath::kLongPrefillTokens) {
    if (fastpath::qwen_prefill_async_gd_enabled()) mlx_sys::async_eval({&y});
    if (fastpath::qwen_prefill_eval_gd_enabled()) mlx_sys::eval({&y});
    if (fastpath::qwen_prefill_contiguous_gd_enabled()) y = ops::contiguous(y);
  }
  // The cache already holds the new state, so only the norm and projection are saved. The result
  // is x with all its rows, even when last_row is set.
  if (skip_output) return ops::contiguous(x);

  const ProfileClock::time_point t2 = ProfileClock::now();
  int32_t rows = seq;
  MlxArray z = in.z;
  // Cut only after the recurrence, which had to read every row to reach the right state. y and z
  // are cut together because the gate multiplies y row by row. For 512 rows the norm and
  // projection then handle one, and the fused projection, which wants at least two, declines.
  if (last_row && y.ndim() >= 2 && y.shape()[1] >= 2) {
    y = slice_seq_axis1(y);
    z = slice_seq_axis1(z);
    rows = 1;
  }
  const int32_t width = static_cast<int32_t>(c.num_value_heads * c.value_head_dim);
  std::optional<MlxArray> fused_out =
      try_qwen_la_out_proj_silu_mul_qmm(config, y, z, w, rows, width, layer_index, qmm_rows);
  MlxArray out = fused_out
                     ? std::move(*fused_out)
                     : gated_output_projection(config, w, y, z, rows,
                                               linear_attention_scoped_full_gate(config, w, layer_index), qmm_rows);
  linear_attention_profile_eval_elapsed(profiling, 10, t2, {&out});
  return out;
}

// The verify window as a function of its arguments: both states come in as parameters and the new
// ones go back in the result, with no cache involved. None means that config or weights are
// absent, the window length does not fit, or the tape kernel declined; the caller can then take
// another route with its states unchanged.
std::optional<LinearAttentionVerifyOutput> linear_attention_forward_verify_functional(
    const ModelConfig& config, const LayerWeights& layer, const MlxArray& x, size_t layer_index,
    const std::optional<MlxArray>& conv_state, const MlxArray& recurrent_state, layers::QmmRows rows) {
  if (!config.linear_attention || !layer.linear_attention || x.ndim() < 2) return std::nullopt;
  const int32_t seq = x.shape()[1];
  if (seq < 2 || !fastpath::qwen_linear_mtp_verify_seq_contains(static_cast<uint64_t>(seq))) return std::nullopt;
  const LinearAttentionWeights& w = *layer.linear_attention;
  LinearAttentionInputs in = linear_attention_inputs(config, w, x, false, rows);
  PostInput p = linear_attention_post_input(config, w, in.qkv, conv_state, false);
  std::optional<GatedDeltaTaped> r =
      gated_delta_kernel_with_tape(p.q, p.k, p.v, w.a_log, in.a, w.dt_bias, in.b, recurrent_state);
  if (!r) return std::nullopt;
  const LinearAttentionConfig& c = *config.linear_attention;
  const int32_t width = static_cast<int32_t>(c.num_value_heads * c.value_head_dim);
  std::optional<MlxArray> fused =
      try_qwen_la_out_proj_silu_mul_qmm(config, r->y, in.z, w, seq, width, layer_index, rows);
  MlxArray out = fused ? std::move(*fused)
                       : gated_output_projection(config, w, r->y, in.z, seq,
                                                 linear_attention_scoped_full_gate(config, w, layer_index), rows);
  // Both states are those after the full window. The stream, a and the tape go along and b does
  // not, the same selection as in the tape stash. The moves come last because the output above
  // still reads from in and r.
  return LinearAttentionVerifyOutput{std::move(out),      std::move(p.new_conv_state),
                                     std::move(r->state), std::move(in.qkv),
                                     std::move(in.a),     std::move(r->tape)};
}

}  // namespace zo::model::linear_attention
