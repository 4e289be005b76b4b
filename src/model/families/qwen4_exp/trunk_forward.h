// The forward of the Deraz Ariz (qwen4_exp) trunk.
//
// Tokens are embedded and copied into S parallel residual streams ([1, n, S x H]). Each layer
// then runs: its per-layer embedding (hashed n-gram rows scored against the streams, gated,
// smoothed by a short dilated convolution and added), the mixer tap (a gated mean of the
// normalised streams), its mixer (sparse attention chosen by the query-sparse indexer, or a
// gated-delta layer), the write-back of the mixer output into every stream with its own gate,
// the experts' tap, the mixture of experts and its write-back. The final mixer collapses the
// streams into the hidden rows the LM head reads.
//
//   Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(binding, weights.get(), tokens, cache,
//                                                          cache.seq_len(), false, 1, nullptr);
//   cache.advance(tokens.size());
//
// The whole chunk is one lazy graph evaluated once, with the new request state. Inside the trunk
// every failure is an error text; the entry turns it into a fatal error of the operation, and
// the cache's state is only replaced after a successful forward. Runs on the model's worker
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mlx_sys/array.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_weights.h"

namespace zo::model {

class MlxKVCache;

// Logits modes of the trunk.
inline constexpr uint8_t kQwen4ExpLogitsAll = 0;
inline constexpr uint8_t kQwen4ExpLogitsLast = 1;
inline constexpr uint8_t kQwen4ExpLogitsNone = 2;

struct Qwen4ExpOutput {
  std::vector<Qwen4ExpLayerState> layers;
  uint64_t binding_id = 0;
  uint64_t position = 0;
  mlx_sys::MlxArray streams;  // [1, n, W]
  mlx_sys::MlxArray hidden;   // [1, n, H]
  mlx_sys::MlxArray logits;   // float32 [n, V] (all), [1, V] (last) or the scalar 0 (none)
};

// The entry of every forward of the family: checks the request's cache, runs the tokens (one at
// a time with `canonical_verification` when there are several) and stores the advanced state in
// the cache. The cache's length is advanced by the caller. Failures are fatal
// ("Deraz Ariz forward failed: {message}" and the checks of the cache boundary).
Qwen4ExpOutput qwen4_exp_forward_with_cache_rows(uint64_t binding_id, const Qwen4ExpWeights* weights,
                                                 std::span<const uint32_t> tokens, MlxKVCache& cache,
                                                 uint64_t token_offset, bool canonical_verification,
                                                 uint8_t logits_mode, mlx_sys::MlxArray* out_slot);

// The last row of logits [rows, V] as [V].
mlx_sys::MlxArray qwen4_exp_last_logits(int32_t vocab, const mlx_sys::MlxArray& logits);

// Token ids in; projections of MXFP4 weights follow `verifier_policy`, the others run without
// batch invariance.
Qwen4ExpResult<Qwen4ExpOutput> forward_with_verifier_policy_rows(const Qwen4ExpWeights& weights,
                                                                 std::span<const uint32_t> tokens,
                                                                 const Qwen4ExpState& state, uint64_t binding_id,
                                                                 uint8_t verifier_policy, uint8_t logits_mode);

// Prepared streams [1, n, W] in. The low byte of `policy` is the verifier policy, the high byte
// the logits mode. `state` is read, not changed.
Qwen4ExpResult<Qwen4ExpOutput> forward_prepared_rows(const Qwen4ExpWeights& weights, std::span<const uint32_t> tokens,
                                                     const mlx_sys::MlxArray& prepared, const Qwen4ExpState& state,
                                                     uint64_t binding_id, bool batch_invariant, uint16_t policy);

// The cache-only pass of a one-layer draft head over prepared rows [1, n, W]: its mixer tap and
// sparse attention only (both with batch invariance and the verifier policy), giving the head
// state with the n rows' keys appended (evaluated). `state` is read, not changed.
Qwen4ExpResult<Qwen4ExpState> qwen4_exp_head_advance_cache(const Qwen4ExpWeights& head,
                                                           std::span<const uint32_t> tokens,
                                                           const mlx_sys::MlxArray& prepared,
                                                           const Qwen4ExpState& state, uint64_t binding_id);

// One sparse-attention layer over its branch input x [b, s, hidden] (b >= 1) at position
// `offset` of every batch element: the branch output [b, s, hidden]. On success `cache` holds
// the s new rows of every element (keys, values and index keys); on failure it is unchanged.
// Projections of MXFP4 weights follow `verifier_policy`, the others `batch_invariant`.
Qwen4ExpResult<mlx_sys::MlxArray> qwen4_exp_attention_forward(const Qwen4ExpAttention& layer,
                                                              const mlx_sys::MlxArray& x, Qwen4ExpAttentionCache& cache,
                                                              uint64_t offset, bool batch_invariant,
                                                              bool verifier_policy);

// A process-wide id for a newly built model.
uint64_t qwen4_exp_next_binding_id();

}  // namespace zo::model
