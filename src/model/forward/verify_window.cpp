#include "model/forward/verify_window.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_dispatch.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/masks.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// The whole-window forward of a trunk family, or null for the generic window forward.
const families::FamilyModule* whole_window_trunk(const ModelConfig& config, const ModelWeights& weights) {
  const families::FamilyModule* trunk = families::family_modules_of(weights).trunk(config);
  return trunk != nullptr && trunk->trunk.window != nullptr ? trunk : nullptr;
}

// The asynchronous submissions of a pipelined window forward: every `interval` layers (0: never),
// after the last layer when `after_last`, and the chunk forward's pipeline choices.
struct WindowSubmission {
  uint64_t interval = 0;
  bool after_last = false;
};

// The submissions of an n-row window over `layer_count` layers. The layer interval holds only for
// windows longer than the family's bound and below the layer count; the exact scope (or, unset,
// the exact switch) submits the last layer of a window of 2 to the bound.
WindowSubmission window_submission(const ModelConfig& config, uint64_t n, size_t layer_count) {
  WindowSubmission w;
  const uint64_t bound = verify_window_bound(config.traits());
  const uint64_t interval = fastpath::mtp_verify_submit_layer_interval();
  if (n > bound && interval < layer_count) w.interval = interval;
  w.after_last = fastpath::qwen_linear_mtp_exact_active() && n >= 2 && n <= bound;
  return w;
}

bool submits_after_layer(const ModelConfig& config, const families::ChunkTuningHooks* tuning, const WindowSubmission& w,
                         int64_t n, size_t i, size_t layer_count) {
  if (i + 1 >= layer_count) return w.after_last;
  if (w.interval > 0 && (i + 1) % w.interval == 0) return true;
  const fastpath::PipelineGranularity& pg = fastpath::pipeline_granularity();
  if (pg.mode == fastpath::PipelineGranularity::Mode::Layer) return true;
  if (pg.mode == fastpath::PipelineGranularity::Mode::Block) return pg.n > 0 && (i + 1) % pg.n == 0;
  const auto il = static_cast<int64_t>(i);
  const auto nl = static_cast<int64_t>(layer_count);
  return fastpath::should_qwen_prefill_pipeline_block(config.traits_ignoring_case(), n, il, nl) ||
         (n == 128 && tuning != nullptr && tuning->pipeline_hint != nullptr &&
          tuning->pipeline_hint(config, n, il, nl));
}

// Embeds, runs every layer over the window and applies the final norm: [1, n, hidden]. With
// `submission` the hidden state is handed to asynchronous evaluation between layers as it says.
MlxArray window_post_norm(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids, uint64_t n,
                          MlxKVCache& cache, uint64_t position_offset, const WindowSubmission* submission = nullptr) {
  if (n == 0) ZO_FATAL_TEXT("verify-window forward requires at least one token");
  const families::FamilyModuleTable& families = families::family_modules_of(weights);
  const families::FamilyModule* trunk = families.trunk(config);
  if (trunk != nullptr && trunk->trunk.window_rows != nullptr) {
    return trunk->trunk.window_rows(config, weights, ids, cache, position_offset);
  }
  // After a Qwen3-VL prefill the window's rotary positions continue those of the compressed
  // prompt; masks still follow the cache.
  const uint64_t rotary = rotary_position_offset(weights, cache, position_offset);
  const int32_t hidden_size = static_cast<int32_t>(config.hidden_size);
  MlxArray hidden = embed_tokens_arr(ids, weights.embedding, hidden_size);
  hidden = prepare_embedded(config, std::move(hidden), n,
                            families::keeps_embedded_dtype(families, config, static_cast<int64_t>(n)));
  layers::qwen_prefill_maybe_async_embed(hidden, config, n);
  const size_t layer_count = weights.layers.size();
  const families::ChunkTuningHooks* tuning = families::chunk_tuning_of(families, config);
  const auto n_signed = static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
  // Outside exact scopes the window's rows are positions verified together: the layers'
  // projections take them as shared rows (from a few rows, int8 activations), as batched
  // decode does. The LM head keeps its one-row logits (lm_head_verify_window_projection).
  const layers::QmmRows rows =
      n >= 2 && !fastpath::qwen_linear_mtp_exact_active() ? layers::QmmRows::kShared : layers::QmmRows::kAlone;
  // Masks are always built: the window's rows see the cache and the window causally.
  layers::LayerMasks masks = layers::build_layer_masks_for_forward(config, layer_count, n, position_offset + n, cache);
  std::optional<std::vector<MlxArray>> per_layer = compute_per_layer_inputs_arr(config, weights, ids, hidden, rows);
  layers::clear_pending_prefill_ffn();
  for (size_t i = 0; i < layer_count; ++i) {
    const MlxArray* pli = per_layer ? &per_layer->at(i) : nullptr;
    const MlxArray* mask = nullptr;
    if (!masks.empty() && masks.at(i)) mask = &*masks.at(i);
    hidden = layer_forward(families, config, weights.layers[i], hidden, cache, i, rotary, pli, mask, rows);
    if (submission != nullptr && submits_after_layer(config, tuning, *submission, n_signed, i, layer_count)) {
      mlx_sys::async_eval({&hidden});
    }
  }
  if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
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

uint64_t verify_window_bound(const core::FamilyTraits& traits) {
  if (traits.qwen_linear_direct) {
    const uint64_t depth = fastpath::qwen_linear_throughput_mtp_depth();
    if (fastpath::qwen_linear_throughput_mtp_enabled() && depth > 3) return depth + 1;
  }
  return 4;
}

MlxArray lm_head_verify_window_projection(const MlxArray& post_norm, const QuantizedWeight& lm_head,
                                          const core::FamilyTraits& traits, uint64_t n, uint64_t hidden_size) {
  // The head's rows are never shared: a row's logits are those of its one-row projection.
  constexpr layers::QmmRows kAlone = layers::QmmRows::kAlone;
  if (n < 2 || n > verify_window_bound(traits)) return layers::qw_with_policy(post_norm, lm_head, false, kAlone);
  // One product gives each row the logits of a one-row projection where the runtime's
  // product is row-invariant, and reads the head once for the whole window.
  if (layers::rows_invariant_in_one_product(post_norm, lm_head))
    return layers::qw_with_policy(post_norm, lm_head, false, kAlone);
  // Otherwise row by row: each row's logits are those of a one-row projection, whatever the
  // window.
  const auto h = static_cast<int32_t>(hidden_size);
  std::vector<MlxArray> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const auto r = static_cast<int32_t>(i);
    const MlxArray row = ops::contiguous(ops::slice(post_norm, {0, r, 0}, {1, r + 1, h}, {1, 1, 1}));
    rows.push_back(layers::qw_with_policy(row, lm_head, false, kAlone));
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
  const families::FamilyModule* trunk = whole_window_trunk(config, weights);
  if (trunk != nullptr && trunk->trunk.window_device_ids != nullptr) {
    return trunk->trunk.window_device_ids(config, weights, ids, cache, position_offset, greedy);
  }
  const MlxArray flat = ops::reshape(ids, {-1});
  const auto n = static_cast<uint64_t>(flat.shape().at(0));
  if (const families::FamilyModule* rows = families::family_modules_of(weights).trunk(config);
      rows != nullptr && rows->trunk.window_rows != nullptr) {
    // A trunk that gives the window's post-norm rows (DeepSeek V4): its head projects them in
    // one product, always as float32 logits after the soft cap (the greedy flag does not apply),
    // with no intermediate submissions.
    MlxArray post_norm = window_post_norm(config, weights, flat, n, cache, position_offset);
    MlxArray logits = ops::astype(layers::qw_with_policy(post_norm, weights.lm_head, false, layers::QmmRows::kAlone),
                                  MlxDtype::Float32);
    logits = layers::apply_final_logit_softcap(config, logits);
    return {ops::reshape(logits, {static_cast<int32_t>(n), -1}), std::move(post_norm)};
  }
  const WindowSubmission submission = window_submission(config, n, weights.layers.size());
  MlxArray post_norm = window_post_norm(config, weights, flat, n, cache, position_offset, &submission);
  MlxArray logits = window_logits(config, weights, post_norm, n, greedy);
  if (submission.interval > 0 || submission.after_last) mlx_sys::async_eval({&logits, &post_norm});
  return {std::move(logits), std::move(post_norm)};
}

WindowForward forward_all_positions_with_post_norm_greedy(const ModelConfig& config, const ModelWeights& weights,
                                                          std::span<const uint32_t> ids, MlxKVCache& cache,
                                                          uint64_t position_offset) {
  if (const families::FamilyModule* trunk = whole_window_trunk(config, weights)) {
    return trunk->trunk.window(config, weights, ids, cache, position_offset, families::WindowMode::kGreedy);
  }
  const uint64_t n = ids.size();
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact;
  std::optional<fastpath::ScopedThreadFlag> identity;
  if (config.expert_count > 0) {
    if (position_offset >= 512 && fastpath::gemma4_moe_long_mt_enabled()) exact.emplace(true);
    if (n > 1) identity.emplace(fastpath::ThreadFlag::kMoeMtBf16Identity, true);
  }
  // A trunk family that gives post-norm rows (DeepSeek V4) runs its trunk here too. The MTP
  // verify cycle sends the greedy windows of a model with a family trunk to this forward
  // (speculation/mtp_cycle_verify.cpp), and the generic layer forward refuses DeepSeek V4 layers
  // at the first one: every greedy verify step of a DeepSeek V4 draft would fail instead of
  // verifying, so the window takes the trunk's rows and the window projection.
  MlxArray post_norm = window_post_norm(config, weights, token_ids_array(ids), n, cache, position_offset);
  MlxArray logits = window_logits(config, weights, post_norm, n, true);
  return {std::move(logits), std::move(post_norm)};
}

WindowForward forward_all_positions_post_norm_last_lm_head(const ModelConfig& config, const ModelWeights& weights,
                                                           std::span<const uint32_t> ids, MlxKVCache& cache,
                                                           uint64_t position_offset) {
  const uint64_t n = ids.size();
  if (const families::FamilyModule* trunk = whole_window_trunk(config, weights)) {
    return trunk->trunk.window(config, weights, ids, cache, position_offset, families::WindowMode::kLastRow);
  }
  MlxArray post_norm = window_post_norm(config, weights, token_ids_array(ids), n, cache, position_offset);
  const auto last = static_cast<int32_t>(n);
  const auto h = static_cast<int32_t>(config.hidden_size);
  const MlxArray row = ops::slice(post_norm, {0, last - 1, 0}, {1, last, h}, {1, 1, 1});
  MlxArray logits =
      ops::astype(layers::qw_with_policy(row, weights.lm_head, false, layers::QmmRows::kAlone), MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(config, logits);
  return {ops::reshape(logits, {-1}), std::move(post_norm)};
}

}  // namespace zo::model::forward
