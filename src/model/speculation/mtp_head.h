// The Qwen-style MTP head forward: one head step for one row, the projection of a normed head
// row to logits, lazy token selection and draft log-probabilities, a batched fold of committed
// rows that returns only the last row, and the batched fill of the head cache from prompt rows.
//
//   MtpKvStep kv = MtpKvStep::on_cache(head_cache);
//   MlxArray out = mtp_head_forward_inner(head, hidden, token, weights, kv, config, nullptr);
//   MlxArray normed = mlx_sys::fast::rms_norm(out, &head.norm, config.rms_norm_eps);
//   MlxArray logits = mtp_post_norm_to_logits(normed, head, weights, config);   // [vocab] f32
//
// The hidden rows fed to the head are post-final-norm hidden states (the rows that feed the
// target's LM head); a chained step takes the previous step's output after the head's own
// final norm. Everything only builds lazy graphs; the caller evaluates. Generation thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/weights/model_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {

using mlx_sys::MlxArray;

// Where one head step reads and writes its keys and values: the head cache's layer 0, or key
// and value arrays [1, kv_heads, length, head_dim] threaded through a compiled closure (grown by
// concatenation, or fixed-capacity buffers written at `offset`, an int32 [1]).
struct MtpKvStep {
  enum class Kind : std::uint8_t { Cache, Threaded, ThreadedFixed };
  Kind kind = Kind::Cache;
  MlxKVCache* cache = nullptr;  // Cache only; not owned
  MlxArray keys, values, offset;

  static MtpKvStep on_cache(MlxKVCache& cache) { return {Kind::Cache, &cache, {}, {}, {}}; }
  static MtpKvStep threaded(MlxArray k, MlxArray v) {
    return {Kind::Threaded, nullptr, std::move(k), std::move(v), {}};
  }
  static MtpKvStep threaded_fixed(MlxArray k, MlxArray v, MlxArray offset) {
    return {Kind::ThreadedFixed, nullptr, std::move(k), std::move(v), std::move(offset)};
  }
};

// One head step: hidden [1, 1, H] and token (u32 [1]) -> the layer output [1, 1, H] before the
// final norm. Without `rope_offset_override` (int32 [1]) the rotary position is the cache's
// length + position offset and `kv` must be a Cache step (fatal otherwise); a Cache step
// advances the cache by one.
MlxArray mtp_head_forward_inner(const MtpWeights& head, const MlxArray& hidden, const MlxArray& token,
                                const ModelWeights& target, MtpKvStep& kv, const ModelConfig& config,
                                const MlxArray* rope_offset_override);

// (draft LM head, else the target LM head)(normed) in float32 with the final-logit softcap,
// reshaped to [vocab].
MlxArray mtp_post_norm_to_logits(const MlxArray& normed, const MtpWeights& head, const ModelWeights& target,
                                 const ModelConfig& config);

// u32 [1]: the argmax of the logits reshaped to [1, n].
MlxArray lazy_argmax_logits(const MlxArray& logits);
// u32 [1]: a categorical draw at `temperature` from the library's global random state.
MlxArray lazy_random_sample(const MlxArray& logits, std::uint32_t vocab, float temperature);
// f32 [1, 1]: log softmax(logits / temperature)[token], clamped below at -30.
MlxArray gpu_draft_log_prob_lazy(const MlxArray& logits, const MlxArray& token, std::uint32_t vocab, float temperature);

// Appends the keys and values of n committed rows [1, n, H] to the head cache (positions
// rope_base ...) and runs attention and the feed-forward for the last row only. Returns that
// row's normed output and logits; none (nothing appended) when n or the query width exceed
// 32-bit limits.
std::optional<std::pair<MlxArray, MlxArray>> mtp_fold_committed_last_row(
    const MtpWeights& head, const MlxArray& hidden_rows, std::span<const std::uint32_t> tokens,
    const ModelWeights& target, MlxKVCache& head_cache, const ModelConfig& config, std::size_t rope_base);

// Replaces the head cache's layer 0 with the keys and values of n rows [1, n, H] (positions
// rope_base ...) and sets its length to n; no query, attention or feed-forward. Nothing for n 0.
void mtp_warmup_cache_kv_batched(const MtpWeights& head, const MlxArray& hidden_rows,
                                 std::span<const std::uint32_t> tokens, const ModelWeights& target,
                                 MlxKVCache& head_cache, const ModelConfig& config, std::size_t rope_base);

// int32 [1] holding `value`.
// Whether the head's query/key norm and rotary go through the fused direct route: a norm weight
// is present, ZO_MLX_DIRECT_CPP_QK_NORM_ROPE is on and the flat q/k-norm path is off.
bool mtp_direct_qk_norm_rope_route(bool has_norm_weight);

MlxArray mtp_int32_scalar(std::int32_t value);

}  // namespace zo::model
