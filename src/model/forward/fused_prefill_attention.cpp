// Fused prefill attention of the standard layer: for prompt chunks of two or more rows, one or
// two native kernels replace the whole attention block (input norm, projections, q/k norms,
// rotary, attention, output projection). Every decline leaves the cache untouched and the
// portable path runs; a failed kernel is never an error of the request.
#include <string>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/forward/standard_layer.h"
#include "model/forward/standard_layer_internal.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/utils.h"

namespace zo::model::forward {

namespace {

using mlx_sys::ops::QuantProj;

// Picks the form: true leads to with_context, false to without_context. Keys already cached count
// even at offset 0, a mix that skip_reason then declines.
bool has_context(const AttentionContext& c) { return c.offset != 0 || c.cached > 0; }

// One debug line of the prefill timing switch, when it is on.
void debug_line(const std::string& text) {
  if (fastpath::prefill_time_debug_env()) prefill_debug_line(text);
}

void skip(const AttentionContext& c, const char* reason) {
  debug_line("ZO_PREFILL_TIME_DEBUG fused_prefill skip layer=" + std::to_string(c.il) + ": " + reason);
}

// Among the families the fused kernel serves, the Qwen hybrid backbones follow the Qwen switches.
bool follows_qwen_prefill_switches(const AttentionContext& c) {
  return c.config.traits().prefill_tuning == core::PrefillTuning::QwenHybrid;
}

// The first skip reason that holds, or null.
const char* skip_reason(const AttentionContext& c, const MropeTables* mrope) {
  // The checks run in order and the first hit is the reason logged, so a layer that fails several
  // reports just one.
  const bool context = has_context(c);
  if (c.g.kv_source) return "kv_source";
  if (c.last_row_only && last_query_only(c)) return "last_query";
  if (mrope) return "mrope";
  if (c.config.attn_output_gate) return "attn_output_gate";
  if (c.ring && !context) return "ring_layout";
  if (follows_qwen_prefill_switches(c) && context) return "qwen_offset_chunk";
  const int32_t d = c.g.head_dim;
  if (d != 64 && d != 80 && d != 128 && d != 256) return "head_dim";
  // The offset is what the kernel rotates by, so with 16 keys cached and offset 0 the new rows
  // would be rotated as positions 0, 1, ... again.
  if (context && c.offset == 0) return "cache_ahead_of_offset";
  // The one-kernel form takes no mask, so it cannot limit a row to a window. A window of 8
  // declines a chunk of 21 rows but accepts one of 8. Chunks with context get their mask from
  // attention_mask_for instead.
  if (!context && c.g.sliding() && c.g.w() < static_cast<uint64_t>(c.s)) return "sliding_gt_window";
  return nullptr;
}

// The family test comes first and nothing overrides it. Qwen hybrids then obey their own switch
// alone. For the others the variant hook can only force the path on; when it returns false, the
// general switch still decides.
bool eligible(const AttentionContext& c) {
  if (!fastpath::fused_prefill_attention_family_supported(c.config.traits())) return false;
  if (follows_qwen_prefill_switches(c)) return fastpath::qwen_fused_prefill_attention_enabled();
  if (c.variant != nullptr && c.variant->fused_prefill_forced != nullptr &&
      c.variant->fused_prefill_forced(c.config, c.s)) {
    return true;
  }
  return fastpath::fused_prefill_attention_enabled();
}

// Fused-quantised with the output projection's group size and bit width.
bool matches(const std::optional<QuantizedWeight>& w, const QuantizedWeight& o) {
  // The kernels take a single group size and bit width for all projections, so a layer that mixes
  // them (4-bit q, 8-bit output) cannot use them. An absent weight gives false, which is why
  // callers test the optional v_proj before calling.
  return w && w->is_fused_qmm_quantized() && w->group_size == o.group_size && w->bits == o.bits;
}

// Holds pointers into `w`, which must outlive the kernel call, and dereferences `scales`
// unchecked, so pass only weights that matches() accepted.
QuantProj proj_of(const QuantizedWeight& w) {
  return QuantProj{&w.weight, &*w.scales, w.biases ? &*w.biases : nullptr};
}

const MlxArray* opt(const std::optional<MlxArray>& a) { return a ? &*a : nullptr; }

// Rows of the weight matrix. Quantisation packs the other axis, so this count stays true: 512 rows
// at head_dim 64 give 8 key/value heads.
int32_t out_features(const QuantizedWeight& w) {
  const std::vector<int32_t> s = w.weight.shape();
  return s.empty() ? 0 : s[0];
}

MlxArray post_norm(const AttentionContext& c, const MlxArray& out) {
  if (!c.layer.attn_post_norm) return out;
  return mlx_sys::fast::rms_norm(out, &*c.layer.attn_post_norm, c.config.rms_norm_eps);
}

// Form A: a chunk with context. Projections, norms and rotary in one kernel, the append, then
// attention and output projection in a second kernel (or the portable attention).
std::optional<MlxArray> with_context(const AttentionContext& c, const QuantizedWeight& o) {
  const LayerWeights& l = c.layer;
  // The split kernel needs separate q and k weights; a layer with a packed qkv projection is
  // declined here, before anything is appended.
  if (!l.q_proj || !l.k_proj) {
    skip(c, "offset_packed");
    return std::nullopt;
  }
  // Without a v projection the key weight fills the value slot, and the `!l.v_proj` argument tells
  // the kernel so.
  const QuantizedWeight& vw = l.v_proj ? *l.v_proj : *l.k_proj;
  const int32_t d = c.g.head_dim;
  const int32_t heads = static_cast<int32_t>(c.config.attention_head_count);
  const int32_t kv_heads = out_features(*l.k_proj) / d;
  const float eps = c.config.rms_norm_eps;
  auto qkv = mlx_sys::ops::fused_qkv_rope_split(c.hidden, l.attn_norm, eps, proj_of(*l.q_proj), proj_of(*l.k_proj),
                                                proj_of(vw), opt(l.q_norm), opt(l.k_norm), eps, c.g.v_norm, !l.v_proj,
                                                heads, kv_heads, d, c.g.rope_dims, c.g.rope_theta, c.g.rope_freqs,
                                                static_cast<int32_t>(c.offset), o.group_size, o.bits, c.rows);
  if (!qkv) {
    // Takes the failed kernel's error off the error state, since the portable path handles the
    // chunk from here.
    mlx_sys::take_last_error();
    skip(c, "shim_error");
    return std::nullopt;
  }
  // The point of no return: the cache now holds this chunk, so no later step may return nullopt,
  // or the portable path would append the same keys and values again.
  KvPair kv = append_for_attention(c, qkv->k, qkv->v);
  // Read after the append, so the mask spans the keys attention will really see, cached ones
  // included.
  const uint64_t keys = static_cast<uint64_t>(kv.k.shape().at(2));
  const AttentionMask m = attention_mask_for(c, c.s, keys);
  if (auto out = mlx_sys::ops::fused_sdpa_oproj(qkv->q, kv.k, kv.v, m.use, o.weight, *o.scales, opt(o.biases),
                                                c.config.attention_scale, o.group_size, o.bits, c.rows)) {
    debug_line("ZO_PREFILL_TIME_DEBUG fused_prefill_attention engaged layer=" + std::to_string(c.il) +
               " offset=" + std::to_string(c.offset));
    return post_norm(c, *out);
  }
  // The second kernel failed, but q, keys and values are ready, so only attention and the output
  // projection are redone portably.
  mlx_sys::take_last_error();
  const MlxArray attn = attend(c, qkv->q, kv.k, kv.v, c.s, m.use);
  const MlxArray rows = layers::flatten_attention_output_bhsd(attn, c.s, heads, d);
  return layers::attention_output_projection_with_post_norm_policy(rows, nullptr, o, opt(l.attn_post_norm), false, eps,
                                                                   c.rows);
}

// Forms B and C: a first chunk (no context), the whole causal block in one kernel.
std::optional<MlxArray> without_context(const AttentionContext& c, const QuantizedWeight& o) {
  const LayerWeights& l = c.layer;
  const int32_t d = c.g.head_dim;
  const int32_t heads = static_cast<int32_t>(c.config.attention_head_count);
  const float eps = c.config.rms_norm_eps;
  // When the variant folds the post-norm, the kernel applies it and the return below must not
  // apply it again; `folded` stays null otherwise.
  const bool fold = c.variant != nullptr && c.variant->fused_prefill_folds_post_norm != nullptr &&
                    c.variant->fused_prefill_folds_post_norm(c.config, c.s, l.attn_post_norm.has_value());
  const MlxArray* folded = fold ? opt(l.attn_post_norm) : nullptr;
  std::optional<mlx_sys::ops::FusedCausalPrefillOut> out;
  if (!l.qkv_proj) {
    if (!l.q_proj || !l.k_proj) {
      skip(c, "no_projections");
      return std::nullopt;
    }
    if (!matches(l.q_proj, o) || !matches(l.k_proj, o) || (l.v_proj && !matches(l.v_proj, o))) return std::nullopt;
    const QuantizedWeight& vw = l.v_proj ? *l.v_proj : *l.k_proj;
    const int32_t kv_heads = out_features(*l.k_proj) / d;
    out = mlx_sys::ops::fused_causal_prefill_attention_split(
        c.hidden, l.attn_norm, eps, proj_of(*l.q_proj), proj_of(*l.k_proj), proj_of(vw), opt(l.q_norm), opt(l.k_norm),
        eps, c.g.v_norm, !l.v_proj, heads, kv_heads, d, c.g.rope_dims, c.g.rope_theta, c.g.rope_freqs,
        c.config.attention_scale, proj_of(o), o.group_size, o.bits, folded, c.rows);
  } else {
    const QuantizedWeight& p = *l.qkv_proj;
    if (!matches(l.qkv_proj, o)) return std::nullopt;
    // The packed matrix gives only a total row count, so the key/value head count is derived from
    // it with the head count and head width; a shape that yields none is declined.
    const auto kv_heads = layers::packed_qkv_kv_head_count(static_cast<uint64_t>(heads), static_cast<uint64_t>(d),
                                                           static_cast<uint64_t>(out_features(p)));
    if (!kv_heads) {
      skip(c, "packed_qkv_geometry");
      return std::nullopt;
    }
    out = mlx_sys::ops::fused_causal_prefill_attention(
        c.hidden, l.attn_norm, eps, p.weight, *p.scales, opt(p.biases), opt(l.q_norm), opt(l.k_norm), eps, c.g.v_norm,
        heads, static_cast<int32_t>(*kv_heads), d, c.g.rope_dims, c.g.rope_theta, c.g.rope_freqs,
        c.config.attention_scale, o.weight, *o.scales, opt(o.biases), o.group_size, o.bits, folded, c.rows);
  }
  if (!out) {
    mlx_sys::take_last_error();
    skip(c, "shim_error");
    return std::nullopt;
  }
  debug_line("ZO_PREFILL_TIME_DEBUG fused_prefill_attention engaged layer=" + std::to_string(c.il));
  // The cache is written only once the kernel has succeeded, so every decline above leaves it as
  // it was.
  keys_values_ready(c, out->keys, out->values);
  const RetainedWindow rw = retained_window(c);
  c.cache.append_with_retained_window(c.il, out->keys, out->values, rw.retain, rw.len);
  if (fold || !l.attn_post_norm) return std::move(out->output);
  return post_norm(c, out->output);
}

}  // namespace

// A returned array is the finished attention output, with the chunk's keys and values already in
// the cache. Single rows and switched-off families decline without a debug line; skip_reason
// declines are logged.
std::optional<MlxArray> try_fused_prefill_attention(const AttentionContext& c, const MropeTables* mrope) {
  if (c.s < 2 || !eligible(c)) return std::nullopt;
  if (const char* reason = skip_reason(c, mrope)) {
    skip(c, reason);
    return std::nullopt;
  }
  const LayerWeights& l = c.layer;
  // The output projection is the reference for quantisation: its group size and bits are what q, k
  // and v are matched against.
  if (!l.o_proj || !l.o_proj->is_fused_qmm_quantized()) return std::nullopt;
  const QuantizedWeight& o = *l.o_proj;
  if (has_context(c)) {
    // Compared only when q and k are separate, so a packed layer still reaches with_context, which
    // logs why it declines.
    if (l.q_proj && l.k_proj &&
        (!matches(l.q_proj, o) || !matches(l.k_proj, o) || (l.v_proj && !matches(l.v_proj, o)))) {
      return std::nullopt;
    }
    return with_context(c, o);
  }
  return without_context(c, o);
}

}  // namespace zo::model::forward
