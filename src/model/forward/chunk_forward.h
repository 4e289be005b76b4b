// The chunk forward: the model-level forward pass that every prompt chunk and every
// single-token decode step goes through.
//
//   // prefill a prompt chunk whose logits are not needed, then one with logits
//   forward_and_logits_mode(config, weights, chunk0, cache, cache.seq_len(), kLogitsModeCacheOnly);
//   cache.advance(chunk0.size());
//   MlxArray logits = forward_and_logits_mode(config, weights, chunk1, cache, cache.seq_len(),
//                                             kLogitsModeSampling);     // float32 [vocab]
//   cache.advance(chunk1.size());
//
// There is no model object: the forward is a free function over the shared configuration and
// weights and the request's cache. It embeds the ids, runs every decoder layer (appending each
// layer's keys and values at the cache's length) and returns the logits of the last position
// or, in cache-only mode, the last layer's output (which callers discard). It never advances
// the cache: the caller adds the chunk's length afterwards (and may trim rejected rows).
//
// Logits modes:
//   0 sampling: last position, float32, final logit scale and soft cap applied; [vocab]
//   1 greedy:   last position in the LM head's element type, no scale or soft cap; [vocab]
//   2 cache only: no logits; the layers run only as far as the cache needs
//
// DeepSeek V4 and Deraz Ariz models run through their trunks (families/deepseek_v4/trunk.h,
// families/qwen4_exp/trunk_forward.h); what no graph takes (a visual prefill of a trunk model, multi-axis
// rotary positions in a layer family without them) stops with a "... is not supported yet"
// fatal error (base::CheckFailure).
//
// Thread rules: the model's worker thread; the per-thread prefill hints the forward sets are
// cleared (restored) when it returns, also on an exception.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/forward/forward_stage_counts.h"
#include "model/kv/kv_cache.h"
#include "model/vision/visual_splice.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

using mlx_sys::MlxArray;

inline constexpr uint8_t kLogitsModeSampling = 0;
inline constexpr uint8_t kLogitsModeGreedy = 1;
inline constexpr uint8_t kLogitsModeCacheOnly = 2;

// A hidden-capture slot; this forward captures nothing and ignores it.
struct HiddenCaptureSlot;

// REQUIRES: token_ids is not empty; position_offset is the cache's current length.
MlxArray forward_and_logits_mode(const ModelConfig& config, const ModelWeights& weights,
                                 std::span<const uint32_t> token_ids, MlxKVCache& cache, uint64_t position_offset,
                                 uint8_t logits_mode, HiddenCaptureSlot* capture = nullptr);

// The standard road of forward_and_logits_mode over ids already held in an array (u32 [n], or
// a scalar for one token), so a decode step can take the previous step's lazily computed token
// without reading it back; the same graph as forward_and_logits_mode over the same ids.
// REQUIRES: forward_takes_device_ids(config, weights) (the Deraz Ariz and DeepSeek V4 trunks take host
// ids; fatal otherwise).
MlxArray forward_ids_and_logits_mode(const ModelConfig& config, const ModelWeights& weights, const MlxArray& ids,
                                     MlxKVCache& cache, uint64_t position_offset, uint8_t logits_mode);
bool forward_takes_device_ids(const ModelConfig& config, const ModelWeights& weights);

// The forward of a whole prompt whose first hidden states the caller built (the multimodal
// prefills: token embeddings with the media features spliced over their placeholder rows).
// `initial_hidden` [1, n, hidden] enters the first layer unchanged (no embedding scale or
// family norm is applied here); positions start at 0, so the cache must be empty; inside each
// inclusive (start, end) media range positions also see each other (an empty list gives the
// model's ordinary causal and sliding-window masks), and the per-layer inputs (where the model
// has them) look up token 0 at every media position. Returns the float32, soft-capped logits of
// the last position, [vocab]; the cache's length is not advanced. With `post_norm_rows` every
// layer returns all its rows and the final-norm hidden state of every position, [1, n, hidden],
// is stored there (an MTP draft head's history starts from it); the logits are the same. The
// Deraz Ariz and DeepSeek V4 trunks cannot take this path (fatal).
MlxArray forward_with_initial_hidden_and_media_ranges(const ModelConfig& config, const ModelWeights& weights,
                                                      std::span<const uint32_t> token_ids, MlxArray initial_hidden,
                                                      const std::vector<std::pair<uint64_t, uint64_t>>& media_ranges,
                                                      MlxKVCache& cache, MlxArray* post_norm_rows = nullptr);

// The Qwen3-VL prefill forward over a whole prompt from an empty cache: `initial_hidden` are the
// spliced embeddings; full-attention layers of the standard family rotate by the multi-axis
// tables when given (linear-attention layers never rotate), and after layer i (i below the
// number of DeepStack levels) the level's features are added onto the visual positions. Returns
// the float32, soft-capped logits of the last position, or the text of a DeepStack failure;
// the cache's length is not advanced. The Qwen3-VL prefill as a whole is the generic media road
// (execution/multimodal_prefill.h) over the family's splice (build_vl_prefill_embeddings, which
// also computes the M-RoPE delta) and this forward: it has no operation of its own because its
// first-token sampling and bookkeeping are those of every media prefill.
base::Result<MlxArray, std::string> forward_with_visual_prefill(const ModelConfig& config, const ModelWeights& weights,
                                                                std::span<const uint32_t> token_ids,
                                                                MlxArray initial_hidden, const MropeTables* mrope,
                                                                const Qwen3VlDeepstackPrefill* deepstack,
                                                                MlxKVCache& cache);

// The rotary position of a chunk starting at cache offset `offset`: moved by the multi-axis
// rotary delta a Qwen3-VL prefill left in the cache (clamped to the unsigned range), so the
// tokens after a media-compressed prompt continue its positions.
uint64_t rotary_position_offset(const ModelWeights& weights, const MlxKVCache& cache, uint64_t offset);

// The last layer of a chunk: asks the layer for its last row only (or, with cache_only, for
// its cache writes only). Other families than the standard route run the full layer.
MlxArray layer_forward_last_only(const families::FamilyModuleTable& families, const ModelConfig& config,
                                 const LayerWeights& layer, const MlxArray& hidden, MlxKVCache& cache,
                                 size_t layer_index, uint64_t position_offset, const MlxArray* per_layer_input,
                                 const MlxArray* mask, bool cache_only);

// Final norm, LM head and the mode's cast and soft cap over a [1, 1, hidden] last row;
// result [vocab]. REQUIRES: mode 0 or 1.
MlxArray lm_head_logits(const ModelConfig& config, const ModelWeights& weights, const MlxArray& last_hidden,
                        uint8_t logits_mode);

}  // namespace zo::model::forward
