// The GLM MTP head: its forward step over the head's latent-attention cache, its own shared
// head for logits, and its gated draft. It follows the Qwen-style head (mtp_head.h,
// mtp_draft.h) and returns the same MtpDraftOutput; the differences: latent attention without
// an output gate, always the GLM router, logits from the head's own shared head (no draft LM
// head, no softcap), no compiled path, log-probabilities always computed, and the chained hidden
// row is the un-normed layer output.
//
//   MtpDraftOutput d = glm_mtp_draft_tokens_gated(weights, config, hidden, last, head_cache, 4, 0.9f);
//
// The head cache is an MlxKVCache whose layer 0 holds the head layer's latent cache. Lazy
// graphs except the draft, which evaluates once. Generation thread only.
#pragma once

#include <cstdint>

#include "model/speculation/mtp_draft.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model {

// The element type a draft head's token embedding is cast to: the family's activation type
// when that policy applies and is float16, else bfloat16.
mlx_sys::MlxDtype mtp_draft_embedding_dtype(const ModelConfig& config);

// One step: hidden [1, 1, H] and token (u32 [1]) -> the layer output [1, 1, H] before the shared
// head's norm. Rotates at the cache's length + position offset and advances the cache by one.
MlxArray glm_mtp_head_forward(const GlmMtpWeights& head, const MlxArray& hidden, const MlxArray& token,
                              const ModelWeights& target, MlxKVCache& head_cache, const ModelConfig& config);

// shared_head.head(RMSNorm(out, shared_head.norm)) in float32, reshaped to [vocab].
MlxArray glm_mtp_hidden_to_logits(const MlxArray& out, const GlmMtpWeights& head, std::uint32_t vocab, float eps);

MtpDraftOutput glm_mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config, const MlxArray& hidden,
                                          std::uint32_t last_token, MlxKVCache& head_cache, std::size_t depth,
                                          float min_confidence);
// The same with the draft mode given (tests).
MtpDraftOutput glm_mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                               const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                               std::size_t depth, float min_confidence, MtpDraftMode mode);

}  // namespace zo::model
