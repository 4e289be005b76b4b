/*
 * Drafts several tokens by running a one-layer head on its own output. Each step joins the last
 * token's embedding with the previous hidden row, runs attention over the head cache and a
 * feed-forward, and picks the next token from the resulting logits. The steps form one lazy graph
 * that is evaluated at the end of the chain. The cache advances by one per step, and the
 * confidence gate runs last, with the step count already recorded.
 */
#include "model/speculation/glm_mtp_head.h"

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/hardware/activation_dtype.h"
#include "model/layers/embedding.h"
#include "model/layers/ffn.h"
#include "model/layers/fused_ops.h"
#include "model/layers/mla_attention.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;

namespace {

// A layer without a router projection takes the dense path, where the post-norm is handed to the
// feed-forward call. On the expert path the norm is applied here, after the experts call that also
// receives the shared expert's output.
MlxArray glm_mtp_feed_forward(const GlmMtpWeights& head, const MlxArray& h_n, const ModelConfig& config) {
  const LayerWeights& l = head.layer;
  const MlxArray* post = l.ffn_post_norm ? &*l.ffn_post_norm : nullptr;
  if (!l.router_proj) {
    // One past the target's layers and the Qwen-style head's index: the feed-forward caches are
    // keyed by layer index.
    return layers::ffn_swiglu_with_policy(config, l, h_n, post, config.layer_count + 1, false, layers::QmmRows::kAlone);
  }
  auto [indices, weights] = layers::moe_router_glm(config, l, h_n, layers::QmmRows::kAlone);
  std::optional<MlxArray> shared;
  if (layers::has_shared_expert(l)) shared = layers::shared_expert_forward(config, l, h_n, layers::QmmRows::kAlone);
  MlxArray f = layers::moe_experts_forward_impl(config, l, h_n, indices, weights, nullptr, shared ? &*shared : nullptr);
  if (post != nullptr) f = fast::rms_norm(f, post, config.rms_norm_eps);
  return f;
}

}  // namespace

// Both conditions must hold for float16: a family whose policy names another type, say float32,
// still gets bfloat16.
MlxDtype mtp_draft_embedding_dtype(const ModelConfig& config) {
  if (hardware::activation_dtype_policy_applies(config.traits_ignoring_case()) &&
      hardware::activation_dtype_for_family(config.traits_ignoring_case()) == mlx_sys::MlxDtype::Float16) {
    return MlxDtype::Float16;
  }
  return MlxDtype::Bfloat16;
}

MlxArray glm_mtp_head_forward(const GlmMtpWeights& head, const MlxArray& hidden, const MlxArray& token,
                              const ModelWeights& target, MlxKVCache& head_cache, const ModelConfig& config) {
  const float eps = config.rms_norm_eps;
  // Read before the cache advances: with 5 tokens cached and an offset of 10, this step rotates at
  // 15 and the next one at 16.
  const std::uint64_t pos = head_cache.seq_len() + head_cache.position_offset();
  MlxArray e = forward::embed_tokens_arr(token, target.embedding, static_cast<int32_t>(config.hidden_size));
  e = ops::astype(e, mtp_draft_embedding_dtype(config));
  MlxArray e_n = fast::rms_norm(e, &head.enorm, eps);
  MlxArray h_n = fast::rms_norm(hidden, &head.hnorm, eps);
  // The embedding goes first and the hidden row second along the last axis; eh_proj's weights
  // depend on that order.
  MlxArray x = layers::qw_with_policy(ops::concatenate({&e_n, &h_n}, -1), head.eh_proj, false, layers::QmmRows::kAlone);
  MlxArray a = fast::rms_norm(x, &head.layer.attn_norm, eps);
  MlxArray attn = layers::glm_mla_attention_forward(config, head.layer, a, head_cache, 0, pos, layers::QmmRows::kAlone);
  if (head.layer.attn_post_norm) attn = fast::rms_norm(attn, &*head.layer.attn_post_norm, eps);
  // Must follow the attention call and precede the next step, which derives its position from the
  // length; without it every chained step would rotate at the same position.
  head_cache.advance(1);
  // h stays un-normed for the second residual addition, while normed feeds the feed-forward.
  auto [h, normed] = layers::fused::add_rms_norm_pair(x, attn, head.layer.ffn_norm, eps);
  return ops::add(h, glm_mtp_feed_forward(head, normed, config));
}

// The norm is applied only on the way to logits; the draft loop passes the un-normed out to the
// next step.
MlxArray glm_mtp_hidden_to_logits(const MlxArray& out, const GlmMtpWeights& head, std::uint32_t vocab, float eps) {
  MlxArray normed = fast::rms_norm(out, &head.shared_head.norm, eps);
  MlxArray logits = ops::astype(layers::qw_with_policy(normed, head.shared_head.head, false, layers::QmmRows::kAlone),
                                MlxDtype::Float32);
  return ops::reshape(logits, {static_cast<int32_t>(vocab)});
}

MtpDraftOutput glm_mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                               const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                               std::size_t depth, float c, MtpDraftMode mode) {
  const GlmMtpWeights* found = glm_mtp_head(target);
  if (found == nullptr) return {};
  const GlmMtpWeights& head = *found;
  // A depth of zero returns before the head cache is touched.
  const std::size_t d = std::min(depth, head.max_depth);
  if (d == 0) return {};
  const float t = head.sampler_hints.temperature;
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  // Stochastic mode with a zero temperature hint falls back to argmax, since there is no
  // temperature to sample at.
  const bool sample = mode == MtpDraftMode::kStochastic && t > 0.0f;
  // Log-probabilities use the head's temperature when it is positive, except that a greedy draft
  // with an active gate is scored at 1. With a hint of 0.7, greedy at c = 0.9 uses 1.0, while
  // greedy at c = 0 and stochastic drafts use 0.7.
  float lp_t = t > 0.0f ? t : 1.0f;
  if (mode == MtpDraftMode::kGreedy && c > 0.0f) lp_t = 1.0f;
  std::vector<MlxArray> tokens, log_probs;
  MlxArray h = hidden;
  MlxArray token = forward::token_ids_array(std::span<const std::uint32_t>(&last_token, 1));
  for (std::size_t i = 0; i < d; ++i) {
    MlxArray out = glm_mtp_head_forward(head, h, token, target, head_cache, config);
    MlxArray logits = glm_mtp_hidden_to_logits(out, head, vocab, config.rms_norm_eps);
    // next stays on the device as an unevaluated array and feeds the next step's embedding, so the
    // chain needs no read-back between steps.
    MlxArray next = sample ? lazy_random_sample(logits, vocab, t) : lazy_argmax_logits(logits);
    log_probs.push_back(gpu_draft_log_prob_lazy(logits, next, vocab, lp_t));
    tokens.push_back(next);
    h = std::move(out);
    token = std::move(next);
  }
  // Pointers are taken only once both vectors are complete, because growth would move the elements
  // and leave the pointers dangling.
  std::vector<const MlxArray*> refs;
  for (const MlxArray& a : tokens) refs.push_back(&a);
  for (const MlxArray& a : log_probs) refs.push_back(&a);
  mlx_sys::eval(refs);
  MtpDraftOutput result;
  for (const MlxArray& a : tokens) result.tokens.push_back(a.data_u32()[0]);
  for (const MlxArray& a : log_probs) result.log_probs.push_back(a.data_f32()[0]);
  // Set before the gate runs: the cache has moved by d steps, however confident the draft turns
  // out to be.
  result.advanced = d;
  apply_mtp_confidence_gate(result, c, head_cache);
  return result;
}

MtpDraftOutput glm_mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config, const MlxArray& hidden,
                                          std::uint32_t last_token, MlxKVCache& head_cache, std::size_t depth,
                                          float min_confidence) {
  return glm_mtp_draft_tokens_gated_with(target, config, hidden, last_token, head_cache, depth, min_confidence,
                                         mtp_draft_mode_from_env());
}

}  // namespace zo::model
