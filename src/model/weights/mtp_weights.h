// The Qwen-style MTP draft head: one extra transformer block that takes the target's last
// (post-final-norm) hidden row and the embedding of the token just produced and predicts the
// token after it. load_mtp binds its tensors (namespace "mtp.", merged into the loader's map
// by load_mtp_sidecar) into one MtpWeights record or decides that there is no usable head.
//
//   MtpSidecarPolicy p = load_mtp_sidecar(dir, tensors, manifest);
//   std::optional<MtpWeights> head = load_mtp(tensors, w.lm_head, p.depth, p.draft_sampling,
//                                             p.bits_hint, p.draft_lm_head_spec, p.norm_layout);
//
// Every refusal is an empty result without an error: the model then serves without MTP. Every
// tensor taken leaves the map, also when binding ends without a head. The record is built once
// on the loading thread and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/sampling_settings.h"
#include "model/weights/model_weights.h"
#include "model/weights/mtp_sidecar.h"

namespace zo::model {

struct MtpWeights {
  QuantizedWeight fc;              // [hidden, 2 * hidden]: [normed embedding, normed hidden] -> hidden
  MlxArray pre_fc_norm_embedding;  // [hidden]
  MlxArray pre_fc_norm_hidden;     // [hidden]
  MlxArray norm;                   // [hidden], applied before the LM head
  MlxArray input_layernorm;        // [hidden]
  MlxArray post_attention_layernorm;
  QuantizedWeight q_proj;  // [num_heads * 2 * head_dim, hidden]: per head the query, then its gate
  QuantizedWeight k_proj;  // [num_kv_heads * head_dim, hidden]
  QuantizedWeight v_proj;
  QuantizedWeight o_proj;          // [hidden, num_heads * head_dim]
  std::optional<MlxArray> q_norm;  // [head_dim]
  std::optional<MlxArray> k_norm;
  // The feed-forward part: dense gate/up/down, or router, expert stacks and shared expert;
  // attn_norm / ffn_norm share the two layer norms above.
  LayerWeights mlp;
  // The whole recommended draft sampler; a head bound without one drafts with the draft defaults.
  core::SamplingSettings draft_sampling = MtpSidecarPolicy::empty_draft_sampling();
  std::optional<QuantizedWeight> draft_lm_head;  // empty: drafting uses the target LM head
  std::size_t num_heads = 0;
  std::size_t num_kv_heads = 0;
  std::size_t head_dim = 0;
  std::size_t max_depth = 0;  // never 0 in a bound head
};

std::optional<MtpWeights> load_mtp(LoadedTensors& tensors, const QuantizedWeight& lm_head, std::size_t depth,
                                   const core::SamplingSettings& draft_sampling, std::optional<std::uint32_t> bits_hint,
                                   std::optional<DraftLmHeadSpec> draft_lm_head_spec, MtpNormLayout norm_layout);

// x cast to float32, plus 1.0, cast back to x's type (lazy).
MlxArray shift_mtp_norm(MlxArray x);

// The requantised LM head used for drafting, or none (no spec, unusable spec or matrix).
std::optional<QuantizedWeight> build_draft_lm_head(const QuantizedWeight& lm_head, std::optional<DraftLmHeadSpec> spec);

}  // namespace zo::model
