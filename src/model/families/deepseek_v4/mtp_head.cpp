/*
 * Turns the packed hidden streams of the last committed position and its token into at most one
 * drafted token, and checks drafts against the target's own greedy choices. Drafting runs a block
 * step, collapses the streams to logits, picks a token with its log-probability, then applies the
 * confidence gate. Verification uses the trunk instead and never touches the head cache. Both
 * paths keep their cache length in step by hand: each forward call writes at a position, and the
 * advance by one follows it. Arrays are lazy, so values are read back only after an eval.
 */
#include "model/families/deepseek_v4/mtp_head.h"

#include <mutex>

#include "base/check.h"
#include "base/log.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/deepseek_v4/internal.h"
#include "model/families/deepseek_v4/layer.h"
#include "model/families/deepseek_v4/nextn.h"
#include "model/families/deepseek_v4/trunk.h"
#include "model/forward/forward_error.h"
#include "model/layers/embedding.h"
#include "model/layers/projection.h"
#include "model/speculation/glm_mtp_head.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;
using mlx_sys::MlxDtype;

namespace {

using families::deepseek_v4::detail::i32_of;

}  // namespace

// Builds one input row per stream from the token embedding and the normed hidden streams, then
// runs the block's layer on it. Nothing is evaluated here; the result stays lazy until the caller
// evals something that depends on it.
MlxArray deepseek_v4_mtp_head_forward(const DeepseekV4NextnWeights& block, const MlxArray& hidden,
                                      const MlxArray& token, const ModelWeights& target, MlxKVCache& head_cache,
                                      const ModelConfig& config, std::optional<std::uint64_t> position) {
  if (!config.deepseek_v4) ZO_FATAL_TEXT("DeepSeek V4 config");
  if (!block.layer) ZO_FATAL_TEXT("DeepSeek V4 nextn block layer weights");
  const float eps = config.rms_norm_eps;
  const int32_t d = i32_of(config.hidden_size);
  const int32_t hc = i32_of(config.deepseek_v4->hc_mult);
  // Read before the advance at the end, so a fresh cache with no offset gives position 0 to the
  // first step and 1 to the next.
  const std::uint64_t pos = position.value_or(head_cache.seq_len() + head_cache.position_offset());

  // A block without its own embedding table shares the target's.
  MlxArray e = forward::embed_tokens_arr(token, block.embed_tokens ? *block.embed_tokens : target.embedding, d);
  e = ops::astype(ops::reshape(e, {1, 1, d}), mtp_draft_embedding_dtype(config));
  const MlxArray e_n = fast::rms_norm(e, &*block.enorm, eps);
  const MlxArray streams = ops::reshape(hidden, {1, 1, hc, d});
  const MlxArray h_n = fast::rms_norm(streams, &*block.hnorm, eps);
  MlxArray x;
  // Two weight layouts are handled. With separate projections, the embedding gives one [1, d] row
  // and the streams give [hc, d]; the add broadcasts that row over all streams. With a joint
  // projection, the embedding is repeated per stream and concatenated on the last axis, so hc = 4
  // and d = 8 make a [4, 16] input. Both end as [1, 1, hc * d].
  if (!block.eh_proj) {
    const MlxArray pe =
        ops::reshape(layers::qw_with_policy(e_n, *block.e_proj, false, layers::QmmRows::kAlone), {1, d});
    const MlxArray ph =
        layers::qw_with_policy(ops::reshape(h_n, {hc, d}), *block.h_proj, false, layers::QmmRows::kAlone);
    x = ops::reshape(ops::add(pe, ph), {1, 1, hc * d});
  } else {
    const MlxArray eb = ops::broadcast_to(ops::reshape(e_n, {1, 1, 1, d}), {1, 1, hc, d});
    const MlxArray joined = ops::reshape(ops::concatenate({&eb, &h_n}, -1), {hc, 2 * d});
    x = ops::reshape(layers::qw_with_policy(joined, *block.eh_proj, false, layers::QmmRows::kAlone), {1, 1, hc * d});
  }
  // The layer index equals the trunk's layer count, one past its last index, so the cache must
  // have been created with that extra slot.
  MlxArray out = families::deepseek_v4::layer_forward(config, *block.layer, x, head_cache, config.layer_count, pos,
                                                      nullptr, nullptr);
  head_cache.advance(1);
  return out;
}

// Each of the three stages picks the block's own weights or the target's independently, so a block
// may bring its own norm and still use the target's LM head. The pointers borrow from `block` and
// `target`, which must outlive the call.
MlxArray deepseek_v4_mtp_hidden_to_logits(const MlxArray& out, const DeepseekV4NextnWeights& block,
                                          const ModelWeights& target, const ModelConfig& config) {
  const DeepseekV4HeadWeights* head = block.hc_head ? &*block.hc_head : nullptr;
  if (head == nullptr) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      ZO_WARN("zo_mlx::mtp",
              "DeepSeek V4 MTP draft using target root hc_head_* — mtp.N.hc_head_* missing; acceptance may be "
              "degraded");
    });
    const auto& own = deepseek_v4_weights(target);
    if (!own.head) ZO_FATAL_TEXT("DeepSeek V4 head weights (hc_head_*)");
    head = own.head.get();
  }
  const MlxArray collapsed = families::deepseek_v4::collapse_for_head(config, *head, out);
  const MlxArray* norm = block.shared_head_norm ? &*block.shared_head_norm : nullptr;
  if (norm == nullptr) {
    if (!target.final_norm) ZO_FATAL_TEXT(forward::kNoFinalNormMessage);
    norm = &*target.final_norm;
  }
  const MlxArray normed = fast::rms_norm(collapsed, norm, config.rms_norm_eps);
  const QuantizedWeight& lm = block.shared_head ? *block.shared_head : target.lm_head;
  const MlxArray logits =
      ops::astype(layers::qw_with_policy(normed, lm, false, layers::QmmRows::kAlone), MlxDtype::Float32);
  return ops::reshape(logits, {i32_of(config.vocab_size)});
}

std::size_t deepseek_v4_mtp_max_depth(const ModelConfig& config) {
  if (!config.deepseek_v4) return 0;
  const std::uint64_t n = config.deepseek_v4->num_nextn_predict_layers;
  // Passes 0 and 1 through unchanged; larger counts fall to the warning and 0.
  if (n <= 1) return n;
  static std::once_flag warned;
  std::call_once(warned, [n] {
    ZO_WARN("zo_mlx::mtp",
            "DeepSeek V4 MTP supports exactly one nextn block; disabling MTP drafts "
            "num_nextn_predict_layers={}",
            n);
  });
  return 0;
}

float deepseek_v4_next_draft_temperature(MtpDraftMode mode, float request_temperature, bool thinking) {
  if (mode == MtpDraftMode::kGreedy) return 1.0f;
  // Both conditions are needed for 1.0: a request at 1.2 outside thinking gives 0.7, and so does
  // 0.8 inside it.
  return request_temperature >= 1.0f && thinking ? 1.0f : 0.7f;
}

MtpDraftOutput deepseek_v4_mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                                       const MlxArray& hidden, std::uint32_t last_token,
                                                       MlxKVCache& head_cache, std::size_t depth, float min_confidence,
                                                       float t, MtpDraftMode mode) {
  const DeepseekV4NextnWeights* block = deepseek_v4_weights(target).nextn.get();
  // A block without its norms or projections cannot step: the block step would read an absent
  // enorm, hnorm or projection and stop the process. Such a record (the checkpoint and the
  // sidecar left it incomplete) drafts nothing and the request decodes without drafts.
  if (block == nullptr || !block->layer || !block->has_step_inputs()) return {};
  // Returns before the block step, so the head cache keeps its length. A depth above 1 is accepted
  // but still yields a single token, because the code below steps once.
  if (std::min(depth, deepseek_v4_mtp_max_depth(config)) == 0) return {};
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  const MlxArray token = forward::token_ids_array(std::span<const std::uint32_t>(&last_token, 1));
  const MlxArray out = deepseek_v4_mtp_head_forward(*block, hidden, token, target, head_cache, config);
  const MlxArray logits = deepseek_v4_mtp_hidden_to_logits(out, *block, target, config);
  const bool sample = mode == MtpDraftMode::kStochastic && t > 0.0f;
  // Scores the token at the temperature it was sampled with. An argmax pick is scored at 1.0,
  // which also keeps a zero temperature out of the log-probability.
  const float lp_t = mode == MtpDraftMode::kStochastic && t > 0.0f ? t : 1.0f;
  MlxArray next = sample ? lazy_random_sample(logits, vocab, t) : lazy_argmax_logits(logits);
  MlxArray log_prob = gpu_draft_log_prob_lazy(logits, next, vocab, lp_t);
  // One eval for both, since they share the whole block step.
  mlx_sys::eval({&next, &log_prob});
  MtpDraftOutput result;
  result.tokens.push_back(next.data_u32()[0]);
  result.log_probs.push_back(log_prob.data_f32()[0]);
  // The result has to be complete before the gate, which may drop the token and trim the head
  // cache by the step just made.
  result.advanced = 1;
  apply_mtp_confidence_gate(result, min_confidence, head_cache);
  return result;
}

MtpDraftOutput deepseek_v4_mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config,
                                                  const MlxArray& hidden, std::uint32_t last_token,
                                                  MlxKVCache& head_cache, std::size_t depth, float min_confidence,
                                                  float draft_temperature) {
  return deepseek_v4_mtp_draft_tokens_gated_with(target, config, hidden, last_token, head_cache, depth, min_confidence,
                                                 draft_temperature, mtp_draft_mode_from_env());
}

// Feeds the trunk only tokens already known to be committed: `first`, then the target's own greedy
// token whenever it equals the draft. A mismatching draft token is therefore never written to the
// cache.
SequentialGreedyDeepseekV4MtpVerify sequential_greedy_deepseek_v4_mtp_verify(
    const ModelConfig& config, const ModelWeights& target, MlxKVCache& cache, std::uint32_t first,
    std::span<const std::uint32_t> draft, std::uint64_t position, std::size_t packed_width) {
  SequentialGreedyDeepseekV4MtpVerify r;
  const std::size_t vocab = static_cast<std::size_t>(config.vocab_size);
  // One trunk step of `token` at `at`: the greedy token, read back with the hidden row and logits.
  auto step = [&](std::uint32_t token, std::uint64_t at) {
    auto [logits, packed] = forward::deepseek_v4_forward_all_positions_with_packed(
        config, target, std::span<const std::uint32_t>(&token, 1), cache, at);
    cache.advance(1);
    MlxArray g = ops::astype(ops::argmax(ops::reshape(logits, {1, -1})), MlxDtype::Uint32);
    // The cache arrays are evaluated with the outputs, so the next step starts from computed state
    // instead of a growing lazy graph.
    std::vector<const MlxArray*> refs = cache.collect_eval_refs();
    refs.push_back(&g);
    refs.push_back(&packed);
    mlx_sys::eval(refs);
    r.last_token = g.data_u32()[0];
    r.tokens.push_back(r.last_token);
    r.last_hidden = slice_packed_hidden_row(packed, packed_width);
    r.last_logits = reshape_singleton_vocab_logits(logits, vocab);
  };
  step(first, position);
  // With draft {a, b} and a target that answers a, then c: the first step yields a, which matches,
  // so a runs at position + 1 and yields c. That differs from b, so the result is tokens {a, c}
  // with accepted 1. An empty draft leaves just the first step and its one token.
  for (std::size_t i = 0; i < draft.size(); ++i) {
    if (r.last_token != draft[i]) return r;
    r.accepted = i + 1;
    step(r.last_token, position + i + 1);
  }
  return r;
}

MlxArray slice_packed_hidden_row(const MlxArray& hidden, std::size_t width) {
  const std::vector<int32_t> s = hidden.shape();
  const int32_t w = i32_of(width);
  if (s.size() == 3 && s[1] == 1) return s[2] == w ? hidden : ops::reshape(hidden, {1, 1, w});
  const int32_t dims = static_cast<int32_t>(s.size());
  std::vector<int32_t> start(s.size(), 0), stop = s, strides(s.size(), 1);
  // Keeps the first position only: [1, 3, 8] with width 8 is cut to [0:1, 0:1, 0:8].
  if (dims >= 1) stop[0] = 1;
  if (dims >= 2) stop[1] = 1;
  if (dims >= 3) stop[2] = w;
  return ops::reshape(ops::slice(hidden, start, stop, strides), {1, 1, w});
}

MlxArray reshape_singleton_vocab_logits(const MlxArray& logits, std::size_t vocab) {
  const std::vector<int32_t> s = logits.shape();
  if (s.size() == 1 && static_cast<std::size_t>(s[0]) == vocab) return logits;
  return ops::reshape(logits, {i32_of(vocab)});
}

}  // namespace zo::model
