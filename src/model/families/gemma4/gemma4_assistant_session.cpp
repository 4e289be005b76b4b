/*
 * Drafts tokens with a small assistant model that attends over keys and values its target has
 * already computed. Source layers are picked from the target's configuration, binding freezes
 * their attention views, and each forward step then reads the frozen views without touching the
 * cache. Binding has to succeed before a step can run. Steps chain through the hidden state: the
 * one returned by a step is the input of the next, together with the next token. The session holds
 * no per-step state, so the caller carries token, hidden state and position.
 */
#include "model/families/gemma4/gemma4_assistant_session.h"

#include <cstring>
#include <vector>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_geometry.h"
#include "model/kv/attention_mask.h"
#include "model/layers/attention.h"
#include "model/layers/embedding.h"
#include "model/layers/ffn.h"
#include "model/layers/masks.h"
#include "model/layers/projection.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// Ring fields are filled in only for a rotating window; any other layer keeps ring false and
// zeros, which sends the forward step to the ordinary mask.
std::optional<FrozenSharedKvLayer> freeze_layer(const MlxKVCache& cache, std::size_t layer) {
  // A source index past the target cache's layers would read outside its layer list; the
  // layer has no keys and values to bind, which is what the caller reports.
  if (layer >= cache.layer_count()) return std::nullopt;
  // The layer's current attention view, as the target's own next step would read it.
  std::optional<KvPair> kv = cache.peek_layer_kv(layer);
  if (!kv) return std::nullopt;
  FrozenSharedKvLayer f;
  f.k = std::move(kv->k);
  f.v = std::move(kv->v);
  const ContiguousLayer* ring = cache.contiguous_layer(layer);
  if (ring != nullptr && ring->rotating_window) {
    f.ring = true;
    f.window = *ring->rotating_window;
    f.capacity = ring->capacity;
    // Taken at bind time so that the length stays matched to the frozen keys even if the target
    // cache advances later.
    f.target_len = cache.seq_len();
  }
  return f;
}

MlxArray position_array(std::int32_t position) {
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&position);
  return MlxArray::from_raw_data(std::span<const std::uint8_t>(p, sizeof position), {1}, MlxDtype::Int32);
}

}  // namespace

// Later layers overwrite earlier ones, so the last of each kind wins. With layers sliding, full,
// sliding, full, where layer 3 reuses layer 1's keys and values, the result is sliding 2 and full
// 1. A kind the target lacks stays empty.
Gemma4AssistantKvSources gemma4_assistant_kv_sources(const ModelConfig& target) {
  Gemma4AssistantKvSources s;
  for (std::size_t il = 0; il < target.layer_count; ++il) {
    const LayerGeometry g = layer_geometry(target, il);
    (g.sliding() ? s.sliding : s.full) = g.kv_source ? static_cast<std::size_t>(*g.kv_source) : il;
  }
  return s;
}

Gemma4AssistantDraftSession::Gemma4AssistantDraftSession(Gemma4AssistantKvSources sources,
                                                         const ModelConfig& assistant_config,
                                                         const ModelWeights& assistant_weights,
                                                         const ModelConfig& target_config,
                                                         const ModelWeights& target_weights)
    : sources_(sources),
      config_(assistant_config),
      weights_(assistant_weights),
      target_config_(target_config),
      target_weights_(target_weights) {}

Gemma4AssistantStatus Gemma4AssistantDraftSession::bind_target_cache(const MlxKVCache& cache) {
  // The old binding goes first and the new one is stored only once complete, so a failed bind
  // leaves the session unbound rather than on stale or partial keys.
  frozen_.reset();
  if (!sources_.sliding && !sources_.full) return Gemma4AssistantStatus::kNoSourceLayer;
  Gemma4AssistantFrozenTargetKv f;
  if (sources_.sliding) {
    f.sliding = freeze_layer(cache, *sources_.sliding);
    if (!f.sliding) return Gemma4AssistantStatus::kMissingKv;
  }
  if (sources_.full) {
    if (sources_.sliding && *sources_.sliding == *sources_.full) {
      f.full = f.sliding;  // the same handles, no second copy
    } else {
      f.full = freeze_layer(cache, *sources_.full);
      if (!f.full) return Gemma4AssistantStatus::kMissingKv;
    }
  }
  frozen_ = std::move(f);
  return Gemma4AssistantStatus::kOk;
}

std::variant<Gemma4AssistantStep, Gemma4AssistantStatus> Gemma4AssistantDraftSession::forward_one_from_token_arr(
    const MlxArray& ids, const MlxArray& hidden, std::int32_t position) const {
  if (!frozen_) return Gemma4AssistantStatus::kUnbound;
  const MlxArray positions = position_array(position);
  const float eps = config_.rms_norm_eps;

  // Input: [target embedding, target hidden] projected to the assistant's width.
  MlxArray e = embed_tokens_arr(ids, target_weights_.embedding, static_cast<int32_t>(target_config_.hidden_size));
  // Cast before scaling: the scalar takes its type from e, so the product stays in bfloat16.
  e = ops::astype(e, MlxDtype::Bfloat16);
  if (target_config_.hidden_states_scale) {
    e = ops::multiply(e, ops::cached_scalar(e.dtype(), *target_config_.hidden_states_scale));
  }
  // The join is on the feature axis with the embedding first. For a target width of 256 the
  // projection receives 512 features, and swapping the halves would feed each to the wrong
  // weights.
  MlxArray h = layers::qw_with_policy(ops::concatenate({&e, &hidden}, -1), *weights_.assistant_pre_projection, false,
                                      layers::QmmRows::kAlone);

  const int32_t heads = static_cast<int32_t>(config_.attention_head_count);
  for (std::size_t il = 0; il < weights_.layers.size(); ++il) {
    const LayerWeights& l = weights_.layers[il];
    const LayerGeometry g = layer_geometry(config_, il);
    // The assistant layer's own kind selects the slot, so all its layers of one kind read the same
    // target layer.
    const std::optional<FrozenSharedKvLayer>& slot = g.sliding() ? frozen_->sliding : frozen_->full;
    if (!slot) return Gemma4AssistantStatus::kNoSourceLayer;
    if (!l.q_proj) return Gemma4AssistantStatus::kMissingQProj;
    const int32_t head_dim = g.head_dim;

    // Queries only: the keys and values are the target's.
    const MlxArray x = mlx_sys::fast::rms_norm(h, &l.attn_norm, eps);
    const MlxArray qp = layers::qw_with_policy(x, *l.q_proj, false, layers::QmmRows::kAlone);
    MlxArray q = layers::qk_norm_bhsd_from_proj(qp, l.q_norm ? &*l.q_norm : nullptr, heads, head_dim, 1, eps);
    // The runtime's rotation refuses zero dimensions (a failed draft step) and would leave the
    // queries as they are anyway, so a row without rotary dimensions is not rotated.
    if (g.rope_dims > 0) {
      // The rotation takes either a base or a frequency table, so theta is withheld when the layer
      // has a table.
      q = mlx_sys::fast::rope_dynamic(q, g.rope_dims, g.rope_freqs ? std::nullopt : std::optional<float>(g.rope_theta),
                                      positions, g.rope_freqs);
    }

    // One query over the frozen keys: a ring sees its window ending at the last bound token.
    const int32_t keys = slot->k.shape()[2];
    std::optional<MlxArray> mask;
    if (slot->ring) {
      // The start is the index of the last bound token: a target length of 10 gives 9. The zero
      // case is handled apart because the unsigned subtraction would wrap.
      const std::uint64_t start = slot->target_len > 0 ? slot->target_len - 1 : 0;
      mask = create_ring_sliding_mask(1, slot->window, slot->capacity, start);
    } else {
      mask = layers::attention_mask_array(1, static_cast<std::uint64_t>(keys), g.window);
    }
    const MlxArray attn = layers::full_precision_attention_with_window(q, slot->k, slot->v, 1, mask ? &*mask : nullptr,
                                                                       g.window, slot->ring, config_.attention_scale);
    const MlxArray flat = layers::flatten_attention_output_bhsd(attn, 1, heads, head_dim);

    if (!l.o_proj) return Gemma4AssistantStatus::kMissingOProj;
    MlxArray o = layers::qw_with_policy(flat, *l.o_proj, false, layers::QmmRows::kAlone);
    // This optional norm acts on the attention output before the residual sum, so h itself enters
    // the sum unnormalised.
    if (l.attn_post_norm) o = mlx_sys::fast::rms_norm(o, &*l.attn_post_norm, eps);
    const MlxArray r = ops::add(h, o);
    const MlxArray h2 = mlx_sys::fast::rms_norm(r, &l.ffn_norm, eps);
    const MlxArray f = layers::ffn_swiglu_with_policy(config_, l, h2, l.ffn_post_norm ? &*l.ffn_post_norm : nullptr, il,
                                                      false, layers::QmmRows::kAlone);
    h = ops::add(r, f);
    // Casting the scalar to h's type keeps a wider stored type from promoting the activations of
    // the following layers.
    if (l.layer_scalar) h = ops::multiply(h, ops::astype(*l.layer_scalar, h.dtype()));
  }

  // A missing final norm raises a fatal error instead of returning a status, so callers that check
  // only the variant do not see it.
  if (!weights_.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
  const MlxArray n = mlx_sys::fast::rms_norm(h, &*weights_.final_norm, eps);
  MlxArray logits =
      ops::astype(layers::qw_with_policy(n, weights_.lm_head, false, layers::QmmRows::kAlone), MlxDtype::Float32);
  logits = layers::apply_final_logit_softcap(config_, logits);
  logits = ops::reshape(logits, {static_cast<int32_t>(config_.vocab_size)});
  // Projected from the same normalised row as the logits, back to the target's width, so it can be
  // passed unchanged as the next step's hidden input.
  MlxArray next = layers::qw_with_policy(n, *weights_.assistant_post_projection, false, layers::QmmRows::kAlone);
  return Gemma4AssistantStep{std::move(logits), std::move(next)};
}

}  // namespace zo::model::forward
