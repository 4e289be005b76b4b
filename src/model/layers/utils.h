// Small operations shared by the forward passes of several families: the add-then-scale of
// layers with a per-layer scalar, the final logit scale and soft cap, the KV head count of a
// packed QKV projection, and two prefill steps for embedded hidden states.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mlx_sys/array.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;

// (a + b) * scale. Single-token shapes (rank < 2 or second dimension 1) with equal shapes, one
// float type for all three and a one-element scale run as one kernel that stores the sum in
// the element type before scaling (as a separate add would); everything else as two ops.
MlxArray add_then_multiply_scalar(const MlxArray& a, const MlxArray& b, const MlxArray& scale);

// logits * final_logits_scale (unless absent or exactly 1), then tanh(logits / c) * c for a
// soft cap c > 0. A new handle to the input when neither applies.
MlxArray apply_final_logit_softcap(const ModelConfig& config, const MlxArray& logits);
// True when apply_final_logit_softcap changes logits: a scale other than 1 or a soft cap.
bool final_logits_transformed(const ModelConfig& config);

// KV heads of a packed QKV projection `width` wide holding `q_heads` query heads of
// `head_dim` followed by equal key and value parts; nothing when no such split exists.
std::optional<uint64_t> packed_qkv_kv_head_count(uint64_t q_heads, uint64_t head_dim, uint64_t width);

// The embedded hidden state in the activation dtype; Qwen hybrid prefills, and those whose
// family's chunk tuning asks it (`keep_matching_dtype`), skip a cast to the dtype the state
// already has.
MlxArray qwen_prefill_maybe_skip_bf16_astype(const MlxArray& hidden, std::string_view family, uint64_t tokens,
                                             bool keep_matching_dtype = false);
MlxArray qwen_prefill_maybe_skip_bf16_astype(const MlxArray& hidden, const ModelConfig& config, uint64_t tokens,
                                             bool keep_matching_dtype = false);

// Starts evaluating a long Qwen hybrid prefill embedding early (when switched on).
void qwen_prefill_maybe_async_embed(const MlxArray& hidden, std::string_view family, uint64_t tokens);
void qwen_prefill_maybe_async_embed(const MlxArray& hidden, const ModelConfig& config, uint64_t tokens);

}  // namespace zo::model::layers
