/*
 * Gathers the prefill items of one batch, decides which can run together, and computes their whole
 * prompts in one forward. The prompts are padded on the right to a common length, and a mask hides
 * the padding from attention. The result is then cut back per request into the logits of its last
 * token and its unpadded keys and values per layer. Staging only plans and collects; the forward
 * itself is a function held by the model, and an empty one means the model cannot batch. Rows,
 * candidates and cohort indices must stay in the same order throughout, because a result finds its
 * request by position alone.
 */
#include "model/execution/batched_prefill.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/check.h"
#include "base/log.h"
#include "core/engine/prefill_cohort.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/batched_decode.h"
#include "model/execution/execution_model.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/standard_layer.h"
#include "model/hooks/family_hooks.h"
#include "model/kv/attention_mask.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/embedding.h"
#include "model/layers/family.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kLogTarget = "vi_vazare_rur::runner";

// The view counts bytes, hence the factor of the element size; shape must multiply out to
// v.size().
MlxArray u32_array(const std::vector<std::uint32_t>& v, const std::vector<int32_t>& shape) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.data()),
                                      v.size() * sizeof(std::uint32_t));
  return MlxArray::from_raw_data(bytes, shape, MlxDtype::Uint32);
}

MlxArray i32_array(const std::vector<std::int32_t>& v, const std::vector<int32_t>& shape) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(std::int32_t));
  return MlxArray::from_raw_data(bytes, shape, MlxDtype::Int32);
}

// Row i sees keys 0 .. min(q, L_i - 1) from query position q: [r, 1, P, P], evaluated.
MlxArray padded_causal_mask(const std::vector<std::int32_t>& lengths, int32_t padded) {
  const auto rows = static_cast<int32_t>(lengths.size());
  // The causal part is [1, 1, P, P] and the length part [r, 1, 1, P], so the logical and
  // broadcasts to one square per row. With lengths {2, 3} and P = 3, query 2 of row 0 sees keys 0
  // and 1, while query 2 of row 1 sees 0, 1 and 2.
  MlxArray causal =
      ops::reshape(create_causal_mask(static_cast<std::uint64_t>(padded), 0, std::nullopt), {1, 1, padded, padded});
  MlxArray positions = ops::reshape(ops::arange(0, padded, 1, MlxDtype::Int32), {1, 1, 1, padded});
  MlxArray valid = ops::less(positions, i32_array(lengths, {rows, 1, 1, 1}));
  MlxArray mask = ops::logical_and(causal, valid);
  mlx_sys::eval({&mask});
  return mask;
}

// The padded forward of a cohort. Item execution adopts a staged row as the request's own
// prefill: its cache continues from the staged keys and values and its first token is drawn from
// the staged logits. So every step runs through the operations the request's sequential prefill
// uses (the embedding preparation, the QK-norm and rotary route, the layer shell after the
// attention), whichever form the model's family gives them there; written out step by step here
// they would drift from that prefill for the families whose steps differ, and a batched request
// would decode from another cache than the one it computes alone.
std::vector<StagedBatchedPrefill> padded_forward(const ModelConfig& c, const ModelWeights& w,
                                                 const std::vector<std::span<const std::uint32_t>>& prompts,
                                                 bool batch_invariant) {
  const auto rows = static_cast<int32_t>(prompts.size());
  std::size_t longest = 0;
  for (const auto& p : prompts) longest = std::max(longest, p.size());
  const auto padded = static_cast<int32_t>(longest);
  // Reached with no prompts at all or with only empty ones, since both leave longest at 0.
  if (padded <= 0) throw std::logic_error("batched prefill mask requires padded_len > 0");
  // Looked up once and used for both the projection tuning and the feed-forward, so the two halves
  // of every layer follow the same variant.
  const forward::StandardLayerVariant* variant = families::family_modules_of(w).standard_variant(c);
  std::vector<std::int32_t> lengths;
  // Prompts are copied to the left of their row and the tail stays token 0. That is why one rotary
  // offset of 0 suits all rows: each prompt starts in column 0 whatever its length.
  std::vector<std::uint32_t> matrix(static_cast<std::size_t>(rows) * longest, 0);
  for (int32_t i = 0; i < rows; ++i) {
    const auto& p = prompts[i];
    // An empty row has to stop here: its last-token index below would be i * padded - 1, which is
    // the final column of the row before it.
    if (p.empty() || p.size() > longest) {
      throw std::logic_error("row prompt length " + std::to_string(p.size()) +
                             " out of range 1..=" + std::to_string(longest));
    }
    std::copy(p.begin(), p.end(), matrix.begin() + static_cast<std::ptrdiff_t>(i * longest));
    lengths.push_back(static_cast<std::int32_t>(p.size()));
  }
  const auto hidden_size = static_cast<int32_t>(c.hidden_size);
  const float eps = c.rms_norm_eps;

  // Embedding, prepared as the sequential forward prepares it.
  MlxArray x = forward::embed_tokens_arr(u32_array(matrix, {rows * padded}), w.embedding, hidden_size);
  x = ops::reshape(x, {rows, padded, hidden_size});
  x = forward::prepare_embedded(
      c, std::move(x), longest,
      families::keeps_embedded_dtype(families::family_modules_of(w), c, static_cast<int64_t>(longest)));

  // One mask serves all layers, which holds only because layers with a sliding window are refused
  // below.
  const MlxArray mask = padded_causal_mask(lengths, padded);
  const auto heads = static_cast<int32_t>(c.attention_head_count);
  std::vector<std::pair<MlxArray, MlxArray>> layer_kv;
  for (std::size_t il = 0; il < w.layers.size(); ++il) {
    const LayerWeights& layer = w.layers[il];
    const forward::LayerGeometry g = forward::layer_geometry(c, il);
    // The capability check keeps these layers out; meeting one here is a broken invariant.
    if (g.sliding()) throw std::logic_error("batched prefill: sliding-window layers unsupported");
    // The loop takes keys and values from the layer's own projections and has no path that reads
    // those of another layer.
    if (g.kv_source) throw std::logic_error("batched prefill: KV-shared layers unsupported");
    if (layer.per_layer_gate) throw std::logic_error("batched prefill: per-layer-input gating unsupported");
    // A single router or expert tensor is enough to refuse the layer.
    if (layer.router_proj || layer.gate_up_exps || layer.gate_exps || layer.up_exps || layer.down_exps) {
      throw std::logic_error("batched prefill: MoE layers unsupported");
    }
    const int32_t d = g.head_dim;
    const MlxArray h = mlx_sys::fast::rms_norm(x, &layer.attn_norm, eps);
    layers::QkvProjection p = layers::qkv_project_inner(c, layer, h, d, false, batch_invariant, nullptr, eps, nullptr,
                                                        layers::QmmRows::kAlone, forward::layer_tuning_of(variant));
    // The count of key heads comes from the width of the projection, not from the config, so it
    // may be smaller than heads. A key width of 256 with d = 64 gives 4.
    const int32_t kv_heads = p.k.shape().at(2) / d;
    MlxArray values = layers::prepare_value_bhsd_from_proj(p.v, g.v_norm, kv_heads, d, padded, eps);
    const MlxArray* q_norm = layer.q_norm ? &*layer.q_norm : nullptr;
    const MlxArray* k_norm = layer.k_norm ? &*layer.k_norm : nullptr;
    const std::optional<float> theta = g.rope_theta;
    // Queries and keys are decided separately because each depends on its own norm being present.
    // If either takes the direct route, both go through the routed call, and the flag passed last
    // tells it which way that side goes.
    const bool direct_q = layers::direct_qk_norm_rope_route_enabled_for_family(c.traits(), q_norm != nullptr);
    const bool direct_k = layers::direct_qk_norm_rope_route_enabled_for_family(c.traits(), k_norm != nullptr);
    MlxArray q, keys;
    if (direct_q || direct_k) {
      q = layers::qk_norm_rope_bhsd_from_proj_with_route(p.q, q_norm, heads, d, padded, g.rope_dims, theta, 0, eps,
                                                         g.rope_freqs, direct_q);
      keys = layers::qk_norm_rope_bhsd_from_proj_with_route(p.k, k_norm, kv_heads, d, padded, g.rope_dims, theta, 0,
                                                            eps, g.rope_freqs, direct_k);
    } else {
      q = layers::qk_norm_bhsd_from_proj(p.q, q_norm, heads, d, padded, eps);
      keys = layers::qk_norm_bhsd_from_proj(p.k, k_norm, kv_heads, d, padded, eps);
      // Zero rotary dimensions leave queries and keys normed but unrotated.
      if (g.rope_dims > 0) {
        q = layers::rope_bhsd_batch_offset_safe(q, g.rope_dims, theta, 0, g.rope_freqs);
        keys = layers::rope_bhsd_batch_offset_safe(keys, g.rope_dims, theta, 0, g.rope_freqs);
      }
    }
    const MlxArray attn = layers::full_precision_attention_with_window(q, keys, values, padded, &mask, std::nullopt,
                                                                       false, c.attention_scale);
    const MlxArray flat = layers::flatten_attention_output_bhsd(attn, padded, heads, d);
    const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
    const MlxArray attn_out = layers::attention_output_projection_with_post_norm_policy(
        flat, p.gate ? &*p.gate : nullptr, *layer.o_proj, post_norm, batch_invariant, eps, layers::QmmRows::kAlone);
    // Takes x as it was before the attention norm; the normed copy h fed the projections only. The
    // result becomes the input of the next layer.
    x = batched_residual_feed_forward(c, layer, x, attn_out, il, padded, layers::QmmRows::kAlone, variant);
    // Stored after norm and rotation and still at the padded length; the cut to each prompt's own
    // length follows after the last layer. The moves come last because attention reads both arrays
    // above.
    layer_kv.emplace_back(std::move(keys), std::move(values));
  }

  // The last prompt position of every row.
  std::vector<std::uint32_t> last;
  // Indices into the flattened rows. With padded = 5 and lengths {3, 5} they are 2 and 9.
  for (int32_t i = 0; i < rows; ++i) last.push_back(static_cast<std::uint32_t>(i * padded + lengths[i] - 1));
  // Picking one position per row before the final norm and the output head keeps their work at
  // rows positions instead of rows * padded.
  MlxArray hidden = ops::take(ops::reshape(x, {rows * padded, hidden_size}), u32_array(last, {rows}), 0);
  hidden = ops::reshape(hidden, {rows, 1, hidden_size});
  if (!w.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
  const MlxArray normed = mlx_sys::fast::rms_norm(hidden, &*w.final_norm, eps);
  MlxArray logits = layers::qw_with_policy(normed, w.lm_head, batch_invariant, layers::QmmRows::kAlone);
  // Widened before the softcap, so the cap is computed in float32 too.
  if (logits.dtype() != MlxDtype::Float32) logits = ops::astype(logits, MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(c, logits);
  const int32_t vocab = logits.shape().back();

  std::vector<StagedBatchedPrefill> out(static_cast<std::size_t>(rows));
  std::vector<const MlxArray*> refs;
  for (int32_t i = 0; i < rows; ++i) {
    StagedBatchedPrefill& s = out[i];
    s.prompt_tokens.assign(prompts[i].begin(), prompts[i].end());
    s.prompt_len = static_cast<std::uint64_t>(lengths[i]);
    s.last_logits = ops::reshape(ops::slice(logits, {i, 0, 0}, {i + 1, 1, vocab}, {1, 1, 1}), {vocab});
    for (const auto& [k, v] : layer_kv) {
      const std::vector<int32_t> ks = k.shape();
      const std::vector<int32_t> start = {i, 0, 0, 0};
      // Axis 2 is the position axis. Stopping at the row's own length drops the padding keys,
      // which a request continuing from this cache would otherwise attend to.
      const std::vector<int32_t> stop = {i + 1, ks[1], lengths[i], ks[3]};
      // In a shorter row each head still spans padded columns, so the slice has gaps between
      // heads; this packs it without them.
      s.layer_kv.emplace_back(ops::contiguous(ops::slice(k, start, stop, {1, 1, 1, 1})),
                              ops::contiguous(ops::slice(v, start, stop, {1, 1, 1, 1})));
    }
  }
  // A separate loop, because refs holds addresses of elements in s.layer_kv, and growing that
  // vector in the loop above could move them.
  for (StagedBatchedPrefill& s : out) {
    refs.push_back(&s.last_logits);
    for (const auto& [k, v] : s.layer_kv) {
      refs.push_back(&k);
      refs.push_back(&v);
    }
  }
  // One evaluation for all rows lets them share the cohort's graph, and the staged arrays are
  // handed out already computed.
  mlx_sys::eval(refs);
  return out;
}

// Any mode other than Decode counts as prefill.
bool is_prefill(const core::ExecutionItem& item) { return item.mode != core::ExecutionMode::Decode; }

}  // namespace

PaddedPrefillFn standard_padded_prefill(std::shared_ptr<const ModelConfig> config,
                                        std::shared_ptr<const ModelWeights> weights) {
  // The null tests come first because the capability check dereferences both. An empty function is
  // the signal for a model that cannot batch.
  if (config == nullptr || weights == nullptr || !standard_batch_forward_capable(*config, *weights)) return {};
  return [config, weights](const std::vector<std::span<const std::uint32_t>>& prompts) {
    // Read at every call, so the switch is not frozen into the function when it is built.
    const bool batch_invariant = !fastpath::batched_shared_projections_enabled();
    return padded_forward(*config, *weights, prompts, batch_invariant);
  };
}

std::uint32_t batched_prefill_token_budget(const BatchedPrefillSettings& settings, std::uint64_t prefill_chunk) {
  // An explicit budget wins as it stands, even when it is 0.
  if (settings.token_budget.has_value()) return *settings.token_budget;
  const std::uint64_t chunk = std::min<std::uint64_t>(prefill_chunk, UINT32_MAX);
  // Zero rows count as one and a zero chunk as 512. With 4 rows and chunk 0, p is 2048 and the
  // budget 4096.
  const std::uint64_t p = std::max<std::uint64_t>(settings.max_rows, 1) * (chunk == 0 ? 512 : chunk);
  // Doubling fits 32 bits only below 2^31; from there on the budget saturates.
  return p < (1ull << 31) ? static_cast<std::uint32_t>(2 * p) : UINT32_MAX;
}

StagedPrefills stage_batched_prefill(
    const ExecutionModel& model, const BatchedPrefillSettings& settings, const core::RunnerInput& input,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts,
    std::vector<core::RouteDecision>& decisions) {
  // A request that is absent from this map was not staged; every early return hands it back empty.
  StagedPrefills staged;
  // Candidates.
  std::vector<const core::ExecutionItem*> candidates;
  for (const core::ExecutionItem& item : input.execution_batch.items) {
    if (is_prefill(item)) candidates.push_back(&item);
  }
  // A lone prefill has nothing to share a forward with, and no route decision is recorded for it.
  if (candidates.size() < 2) return staged;
  const auto count = static_cast<std::uint32_t>(candidates.size());
  // Switch and model.
  if (!settings.enabled) {
    core::upsert_route_decision(decisions, "zo_mlx_batched_prefill_rejected_flag_disabled", count);
    return staged;
  }
  if (!model.padded_prefill) {
    core::upsert_route_decision(decisions, "zo_mlx_batched_prefill_rejected_model_capability", count);
    return staged;
  }
  // Whole prompts from position 0, without reused prefix or media, that complete the prompt.
  std::vector<core::PrefillCohortCandidate> plan_input;
  // Excluded items are still added to the plan, so that index i means the same item in plan_input
  // and in candidates.
  for (const core::ExecutionItem* item : candidates) {
    bool batchable = item->position_start == 0 && item->context_tokens.empty() && item->reused_prefix_tokens == 0 &&
                     !item->input_tokens.empty();
    auto c = contexts.find(item->request_id);
    // Without a context the completion test is skipped and the item stays batchable. With one, 100
    // scheduled and 0 processed tokens complete a prompt of 100 but not one of 300, which is then
    // excluded.
    if (batchable && c != contexts.end()) {
      const std::uint64_t done =
          static_cast<std::uint64_t>(item->scheduled_token_count) + c->second->processed_prompt_tokens;
      batchable = std::min<std::uint64_t>(done, UINT32_MAX) >= c->second->prompt_len;
    }
    for (const auto& m : input.multimodal_inputs) {
      if (m.request_id == item->request_id && m.inputs.present_provider_count() > 0) batchable = false;
    }
    core::PrefillCohortCandidate cand;
    cand.exclusion = batchable ? 0 : 1;
    cand.token_count = static_cast<std::uint32_t>(std::min<std::size_t>(item->input_tokens.size(), UINT32_MAX));
    plan_input.push_back(cand);
  }
  // Cohorts.
  const std::uint32_t budget = batched_prefill_token_budget(settings, model.cold_prefill_chunk);
  const std::vector<core::PrefillCohort> cohorts = core::plan_prefill_cohorts(plan_input, budget, settings.max_rows);
  std::uint32_t rows = 0, staged_cohorts = 0, errors = 0;
  for (const core::PrefillCohort& cohort : cohorts) {
    // Items of a sequential cohort are simply left out of the map.
    if (cohort.sequential) continue;
    std::vector<std::span<const std::uint32_t>> prompts;
    // The spans view the tokens inside input, which outlives the forward.
    for (std::uint32_t i : cohort.item_indices) prompts.emplace_back(candidates.at(i)->input_tokens);
    // A guard drops this cohort only; those staged before it are kept and later ones still run.
    std::optional<std::string> guard;
    if (model.traits().layer_forward_route == core::LayerForwardRoute::Qwen4Exp)
      guard = "Deraz Ariz requires independent request state for each prefill row";
    else if (prompts.size() < 2) guard = "batched prefill requires at least two rows";
    else if (std::any_of(prompts.begin(), prompts.end(), [](const auto& p) { return p.empty(); }))
      guard = "batched prefill rows must have non-empty prompts";
    if (guard.has_value()) {
      ZO_WARN(kLogTarget,
              "padded batched prefill forward failed; cohort falls back to sequential prefill error={} rows={}", *guard,
              prompts.size());
      ++errors;
      continue;
    }
    std::vector<StagedBatchedPrefill> results = model.padded_prefill(prompts);
    for (std::size_t r = 0; r < results.size(); ++r) {
      // Result r belongs to the r-th index of the cohort, as prompts was filled in that order.
      staged.insert_or_assign(candidates.at(cohort.item_indices[r])->request_id, std::move(results[r]));
      ++rows;
    }
    ++staged_cohorts;
  }
  // Counters are recorded only when they are not zero, so a missing entry means none.
  if (rows != 0) {
    core::upsert_route_decision(decisions, "zo_mlx_batched_prefill_rows", rows);
    core::upsert_route_decision(decisions, "zo_mlx_batched_prefill_cohorts", staged_cohorts);
  }
  if (errors != 0) core::upsert_route_decision(decisions, "zo_mlx_batched_prefill_forward_errors", errors);
  return staged;
}

}  // namespace zo::model
