#include "model/forward/verify_window.h"
#include "model/forward/deepseek_v4_trunk.h"

#include <vector>

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/row_sharing.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/embedding.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_dispatch.h"
#include "model/layers/masks.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"
#include "model/qwen4_exp/trunk_forward.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

bool routes_to_qwen4_exp(const ModelConfig& config) {
  return config.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp;
}

// A Deraz Ariz window runs through the trunk entry. With `canonical` the tokens run one at a
// time, so every row (and every state the cache can be trimmed back to) is that of decoding the
// window token by token. The hidden rows are the trunk's final collapse (no further norm); the
// logits come as float32 [n, vocab].
WindowForward qwen4_exp_window(const ModelConfig& config, const ModelWeights& weights, std::span<const uint32_t> ids,
                               MlxKVCache& cache, uint64_t position_offset, bool canonical, bool soft_cap) {
  if (ids.empty()) base::fatal_text("verify-window forward requires at least one token");
  const Qwen4ExpWeights* q4 = weights.qwen4_exp.get();
  Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(q4 != nullptr ? q4->binding_id : 0, q4, ids, cache,
                                                         position_offset, canonical, kQwen4ExpLogitsAll, nullptr);
  MlxArray logits = soft_cap ? layers::apply_final_logit_softcap(config, out.logits) : out.logits;
  return {std::move(logits), std::move(out.hidden)};
}

std::vector<uint32_t> host_ids(const MlxArray& ids) {
  MlxArray flat = ops::astype(ops::reshape(ids, {-1}), MlxDtype::Uint32);
  mlx_sys::eval({&flat});
  const std::span<const uint32_t> v = flat.data_u32();
  return {v.begin(), v.end()};
}

// Embeds, runs every layer over the window and applies the final norm: [1, n, hidden].
MlxArray window_post_norm(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids, uint64_t n,
                          MlxKVCache& cache, uint64_t position_offset) {
  if (n == 0) base::fatal_text("verify-window forward requires at least one token");
  if (config.deepseek_v4) {
    const MlxArray packed = deepseek_v4_forward_trunk_ids(config, weights, ids, cache, position_offset);
    if (!weights.final_norm) base::fatal_text(kNoFinalNormMessage);
    return mlx_sys::fast::rms_norm(deepseek_v4_collapsed(config, weights, packed), &*weights.final_norm,
                                   config.rms_norm_eps);
  }
  // After a Qwen3-VL prefill the window's rotary positions continue those of the compressed
  // prompt; masks still follow the cache.
  const uint64_t rotary = rotary_position_offset(weights, cache, position_offset);
  const int32_t hidden_size = static_cast<int32_t>(config.hidden_size);
  MlxArray hidden = embed_tokens_arr(ids, weights.embedding, hidden_size);
  hidden = prepare_embedded(config, std::move(hidden), n);
  const size_t layer_count = weights.layers.size();
  // Outside exact scopes the window's rows are positions verified together: the layers'
  // projections take them as shared rows (from a few rows, int8 activations), as batched
  // decode does. The LM head keeps its one-row logits (lm_head_verify_window_projection).
  const mlx_sys::ScopedQmmSharedRows shared_rows(n >= 2 && !fastpath::qwen_linear_mtp_exact_active());
  // Masks are always built: the window's rows see the cache and the window causally.
  layers::LayerMasks masks = layers::build_layer_masks_for_forward(config, layer_count, n, position_offset + n, cache);
  std::optional<std::vector<MlxArray>> per_layer = compute_per_layer_inputs_arr(config, weights, ids, hidden);
  for (size_t i = 0; i < layer_count; ++i) {
    const MlxArray* pli = per_layer ? &per_layer->at(i) : nullptr;
    const MlxArray* mask = nullptr;
    if (!masks.empty() && masks.at(i)) mask = &*masks.at(i);
    hidden = layer_forward(config, weights.layers[i], hidden, cache, i, rotary, pli, mask);
  }
  if (!weights.final_norm) base::fatal_text(kNoFinalNormMessage);
  return mlx_sys::fast::rms_norm(hidden, &*weights.final_norm, config.rms_norm_eps);
}

MlxArray window_logits(const ModelConfig& config, const ModelWeights& weights, const MlxArray& post_norm, uint64_t n,
                       bool greedy) {
  MlxArray logits =
      lm_head_verify_window_projection(post_norm, weights.lm_head, config.traits(), n, config.hidden_size);
  if (!greedy) {
    if (logits.dtype() != MlxDtype::Float32) logits = ops::astype(logits, MlxDtype::Float32);
    logits = layers::apply_final_logit_softcap(config, logits);
  }
  return ops::reshape(logits, {static_cast<int32_t>(n), -1});
}

}  // namespace

uint64_t verify_window_bound(std::string_view family) { return verify_window_bound(core::family_traits(family)); }

uint64_t verify_window_bound(const core::FamilyTraits& traits) {
  if (traits.qwen_linear_direct) {
    const uint64_t depth = fastpath::qwen_linear_throughput_mtp_depth();
    if (fastpath::qwen_linear_throughput_mtp_enabled() && depth > 3) return depth + 1;
  }
  return 4;
}

MlxArray lm_head_verify_window_projection(const MlxArray& post_norm, const QuantizedWeight& lm_head,
                                          std::string_view family, uint64_t n, uint64_t hidden_size) {
  return lm_head_verify_window_projection(post_norm, lm_head, core::family_traits(family), n, hidden_size);
}

MlxArray lm_head_verify_window_projection(const MlxArray& post_norm, const QuantizedWeight& lm_head,
                                          const core::FamilyTraits& traits, uint64_t n, uint64_t hidden_size) {
  // The head's rows are never shared: a row's logits are those of its one-row projection.
  const mlx_sys::ScopedQmmSharedRows exact_rows(false);
  if (n < 2 || n > verify_window_bound(traits)) return layers::qw_with_policy(post_norm, lm_head, false);
  // One product gives each row the logits of a one-row projection where the runtime's
  // product is row-invariant, and reads the head once for the whole window.
  if (layers::rows_invariant_in_one_product(post_norm, lm_head))
    return layers::qw_with_policy(post_norm, lm_head, false);
  // Otherwise row by row: each row's logits are those of a one-row projection, whatever the
  // window.
  const auto h = static_cast<int32_t>(hidden_size);
  std::vector<MlxArray> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto r = static_cast<int32_t>(i);
    const MlxArray row = ops::contiguous(ops::slice(post_norm, {0, r, 0}, {1, r + 1, h}, {1, 1, 1}));
    rows.push_back(layers::qw_with_policy(row, lm_head, false));
  }
  std::vector<const MlxArray*> refs;
  for (const MlxArray& r : rows) refs.push_back(&r);
  return ops::concatenate(refs, 1);
}

WindowForward forward_all_positions_with_post_norm(const ModelConfig& config, const ModelWeights& weights,
                                                   std::span<const uint32_t> ids, MlxKVCache& cache,
                                                   uint64_t position_offset) {
  return forward_all_positions_with_post_norm_ids(config, weights, token_ids_array(ids), cache, position_offset, false);
}

WindowForward forward_all_positions_with_post_norm_ids(const ModelConfig& config, const ModelWeights& weights,
                                                       const MlxArray& ids, MlxKVCache& cache, uint64_t position_offset,
                                                       bool greedy) {
  if (routes_to_qwen4_exp(config)) {
    if (ids.dtype() != MlxDtype::Uint32) base::fatal_text("Deraz Ariz token IDs must be u32");
    return qwen4_exp_window(config, weights, host_ids(ids), cache, position_offset, true, !greedy);
  }
  const MlxArray flat = ops::reshape(ids, {-1});
  const auto n = static_cast<uint64_t>(flat.shape().at(0));
  MlxArray post_norm = window_post_norm(config, weights, flat, n, cache, position_offset);
  MlxArray logits = window_logits(config, weights, post_norm, n, greedy);
  return {std::move(logits), std::move(post_norm)};
}

WindowForward forward_all_positions_with_post_norm_greedy(const ModelConfig& config, const ModelWeights& weights,
                                                          std::span<const uint32_t> ids, MlxKVCache& cache,
                                                          uint64_t position_offset) {
  if (routes_to_qwen4_exp(config)) return qwen4_exp_window(config, weights, ids, cache, position_offset, true, false);
  const uint64_t n = ids.size();
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
  std::optional<fastpath::ScopedThreadFlag> identity;
  if (config.expert_count > 0) {
    if (position_offset >= 512 && fastpath::gemma4_moe_long_mt_enabled()) exact.emplace(true);
    if (n > 1) identity.emplace(fastpath::ThreadFlag::kMoeMtBf16Identity, true);
  }
  MlxArray post_norm = window_post_norm(config, weights, token_ids_array(ids), n, cache, position_offset);
  MlxArray logits = window_logits(config, weights, post_norm, n, true);
  return {std::move(logits), std::move(post_norm)};
}

WindowForward forward_all_positions_post_norm_last_lm_head(const ModelConfig& config, const ModelWeights& weights,
                                                           std::span<const uint32_t> ids, MlxKVCache& cache,
                                                           uint64_t position_offset) {
  const uint64_t n = ids.size();
  if (routes_to_qwen4_exp(config)) {
    // One trunk call over the window; only its last row is read.
    WindowForward w = qwen4_exp_window(config, weights, ids, cache, position_offset, false, true);
    const auto vocab = static_cast<int32_t>(w.logits.shape().back());
    return {qwen4_exp_last_logits(vocab, w.logits), std::move(w.post_norm)};
  }
  MlxArray post_norm = window_post_norm(config, weights, token_ids_array(ids), n, cache, position_offset);
  const auto last = static_cast<int32_t>(n);
  const auto h = static_cast<int32_t>(config.hidden_size);
  const MlxArray row = ops::slice(post_norm, {0, last - 1, 0}, {1, last, h}, {1, 1, 1});
  MlxArray logits = ops::astype(layers::qw_with_policy(row, weights.lm_head, false), MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(config, logits);
  return {ops::reshape(logits, {-1}), std::move(post_norm)};
}

}  // namespace zo::model::forward
