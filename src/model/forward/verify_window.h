// Verify-window forwards: speculative decoding checks a window of drafted tokens in one
// forward and needs the logits of every window position, plus the hidden state after the
// final norm (draft heads read it). Each forward writes the window's keys and values into the
// request's cache like the chunk forward (chunk_forward.h) and never advances it: the caller
// advances, and trims back what it rejects.
//
//   WindowForward w = forward_all_positions_with_post_norm(config, weights, window, cache, cache.seq_len());
//   // w.logits [n, vocab] float32 (soft cap applied), w.post_norm [1, n, hidden]
//
// `lm_head_verify_window_projection` gives short windows (2 <= n <= the family's bound, 4 for
// most families) logits that do not depend on the window length: each row's logits equal the
// logits of projecting that row alone.
//
// DeepSeek V4 windows run through its trunk (families/deepseek_v4/trunk.h). Deraz Ariz windows run through
// its trunk entry (families/qwen4_exp/trunk_forward.h) token by token, so that the cache can be trimmed
// back to any position of the window with the state of decoding it one token at a time; the
// last-LM-head variant runs the window in one trunk call. Their post-norm rows are the trunk's
// collapsed hidden rows.
//
// Thread rules: the model's worker thread; per-thread scopes a forward sets are restored when
// it returns.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"

namespace zo::model::forward {

struct WindowForward {
  MlxArray logits;     // [n, vocab] (last-row variant: [vocab])
  MlxArray post_norm;  // [1, n, hidden]
};

// The longest window that takes the window projection: d + 1 for qwen3_5 and qwen3_next when
// the throughput MTP switch is on with a depth d above 3, else 4.
uint64_t verify_window_bound(const core::FamilyTraits& traits);

// Logits [1, n, vocab] of a post-norm hidden state [1, n, hidden]. Windows of 2 to the bound
// project row by row; others in one product.
MlxArray lm_head_verify_window_projection(const MlxArray& post_norm, const QuantizedWeight& lm_head,
                                          const core::FamilyTraits& traits, uint64_t n, uint64_t hidden_size);

// Logits of every position as float32 after the final soft cap.
WindowForward forward_all_positions_with_post_norm(const ModelConfig& config, const ModelWeights& weights,
                                                   std::span<const uint32_t> ids, MlxKVCache& cache,
                                                   uint64_t position_offset);
// The same over a uint32 id array [n]; with `greedy` the logits stay in the LM head's type
// without soft cap (DeepSeek V4 windows always give float32 soft-capped logits).
WindowForward forward_all_positions_with_post_norm_ids(const ModelConfig& config, const ModelWeights& weights,
                                                       const MlxArray& ids, MlxKVCache& cache, uint64_t position_offset,
                                                       bool greedy);
// Logits of every position in the LM head's type, no cast and no soft cap.
WindowForward forward_all_positions_with_post_norm_greedy(const ModelConfig& config, const ModelWeights& weights,
                                                          std::span<const uint32_t> ids, MlxKVCache& cache,
                                                          uint64_t position_offset);
// Logits of the last position only ([vocab], float32, soft-capped) with the post-norm hidden
// state of every position.
WindowForward forward_all_positions_post_norm_last_lm_head(const ModelConfig& config, const ModelWeights& weights,
                                                           std::span<const uint32_t> ids, MlxKVCache& cache,
                                                           uint64_t position_offset);

}  // namespace zo::model::forward
