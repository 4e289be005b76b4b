// The batched decode forward: one single-token step of every row of a batched decode session
// as one [rows, 1] forward over the session's batched KV store.
//
// Every row feeds its own next input token at its own position (its row length): the row's
// queries and keys are rotated at that position, its new key and value are written into its
// own slot of the store, and attention sees only the row's own valid keys, so rows of
// different lengths step together and each gets the logits it would get alone.
//
//   BatchedDecodeForwardFn fwd = standard_batched_decode(config, weights);
//   if (fwd) ZO_TRY(auto pairs, session.step(fwd));
//
// Gated-delta layers of hybrid models step all rows at once from the session's linear state
// (each row's convolution tail and recurrent state, replaced by the step). A sliding-window
// layer masks each row to its own window; a mixture-of-experts feed-forward routes all rows
// at once, or each row by itself in row-exact mode (ZO_MLX_BATCHED_MOE_ROW_EXACT, the Qwen
// families' default). `standard_batched_decode` is empty for a model with a structure it does not
// run (batched_decode_forward_gap). ZO_MLX_BATCHED_PROFILE times the stages of every
// full-attention layer (batched_profile_totals), evaluating after each: a diagnostic only.
// Engine thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/kv/batched_decode_session.h"
#include "model/weights/model_weights.h"

namespace zo::model {

namespace forward {
struct StandardLayerVariant;
}  // namespace forward

// The logits (float32 [rows, vocab], final soft cap applied) of feeding tokens[r] to every
// active row r of `kv`; the rows' keys and values are appended, their linear states in `linear`
// (null without linear layers) replaced and their lengths advanced.
// REQUIRES: tokens.size() == kv.active() >= 1, every active row holds at least one token.
// A linear layer without `linear` stops with "batched decode: linear-attention layer requires a
// BatchedLinearState".
mlx_sys::MlxArray decode_batched_forward(const ModelConfig& c, const ModelWeights& w, BatchedKvCache& kv,
                                         BatchedLinearState* linear, const std::vector<int32_t>& tokens,
                                         bool batch_invariant);

// The feed-forward half of a layer in the batched forwards. x is the feed-forward input (the
// hidden state after the attention residual and the pre-feed-forward norm) [rows, T, hidden];
// the result has x's shape and includes the layer's post-feed-forward norm; the residual add is
// the caller's. A layer without a router runs the dense SwiGLU block; a Gemma 4 router stops
// with "batched decode: gemma4 MoE router unsupported"; otherwise the configuration's router,
// the shared expert when present, the routed experts and the post norm, over all rows at once
// or, in row-exact mode, each row by itself (ZO_MLX_BATCHED_MOE_ROW_EXACT read on every call,
// else the family's default; batch-invariant rows are always row-exact, as a row's result must
// not depend on the rows beside it). `rows` is the rows' relation that carries batch invariance
// (QmmRows::kAlone) into every product; `variant` the family's layer tuning (null: none).
mlx_sys::MlxArray ffn_batched(const ModelConfig& c, const LayerWeights& layer, const mlx_sys::MlxArray& x,
                              std::size_t layer_index, mlx_sys::ops::QmmRows rows,
                              const forward::StandardLayerVariant* variant = nullptr);

// The second half of a batched layer over x (the layer input) and attn (the attention output),
// both [rows, T, hidden]: h = x + attn, the feed-forward norm, ffn_batched and h + its result
// (times the layer scalar when the layer has one). `seq` is T.
// Where a request's own step folds the residual into its feed-forward kernels (the native
// Gemma block, the compiled verify feed-forward, the down-plus-residual kernels of a one-token
// SwiGLU block without post norm or layer scalar), the rows take that same fused form instead
// of ffn_batched and a separate add: a row's result never depends on how many rows run with it
// (exact verification and the batched-decode certification rely on it), and those kernels
// round the sum where a separate add would not.
mlx_sys::MlxArray batched_residual_feed_forward(const ModelConfig& c, const LayerWeights& layer,
                                                const mlx_sys::MlxArray& x, const mlx_sys::MlxArray& attn,
                                                std::size_t layer_index, int32_t seq, mlx_sys::ops::QmmRows rows,
                                                const forward::StandardLayerVariant* variant = nullptr);

// Whether every layer and the model as a whole can run the standard batched forwards (dense
// full-attention layers without sliding windows, experts, shared KV, per-layer inputs, draft
// heads or MLA).
bool standard_batch_forward_capable(const ModelConfig& c, const ModelWeights& w);

// The first structure of a model that the batched decode forward does not run, named as the
// session's capability flag that then rejects batched decode (kv/batched_decode_session.h):
// diffusion, latent attention, per-layer input gating, KV-shared layers, Gemma 4's dual-path
// experts ("moe"), no layer the forward runs (the layers of a family with a layer graph of its
// own, or no final norm), or an attention layer without its projections.
enum class BatchedForwardGap : std::uint8_t {
  None,
  Diffusion,
  Moe,
  Mla,
  LayerGating,
  KvSharedLayers,
  NoAttention,
  MissingAttentionProjection,
};
BatchedForwardGap batched_decode_forward_gap(const ModelConfig& c, const ModelWeights& w);
// No gap: the standard forward's layers plus the gated-delta layers of hybrid models, sliding
// windows, mixture-of-experts feed-forwards and a Qwen-style or GLM draft head (batched decode
// only: rows with MTP suspended).
bool batched_decode_forward_capable(const ModelConfig& c, const ModelWeights& w);

// The stages of a full-attention layer that ZO_MLX_BATCHED_PROFILE times: projections with
// rotation, attention (with the store's append), output projection, feed-forward with both
// residuals.
enum class BatchedProfileStage : std::uint8_t { kProjection, kAttention, kOutputProjection, kFeedForward };
// This thread's stage totals in microseconds (saturating) and the stages timed; all zero
// unless the switch is on.
struct BatchedProfileTotals {
  unsigned __int128 micros[4] = {};
  std::uint64_t stages[4] = {};
};
BatchedProfileTotals batched_profile_totals();
void reset_batched_profile_totals();

// decode_batched_forward bound to `config` and `weights`, or empty when the model is not
// capable.
BatchedDecodeForwardFn standard_batched_decode(std::shared_ptr<const ModelConfig> config,
                                               std::shared_ptr<const ModelWeights> weights);

}  // namespace zo::model
