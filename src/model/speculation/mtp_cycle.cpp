#include "model/speculation/mtp_cycle.h"

#include <chrono>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/forward/embedding.h"
#include "model/forward/verify_window.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

std::uint32_t saturating_us(std::chrono::steady_clock::time_point since) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
  return us <= 0 ? 0 : us >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(us);
}

// Row r of a post-norm hidden tensor [1, T, width] as [1, 1, width].
MlxArray slice_post_norm_hidden(const MlxArray& post_norm, int32_t r, int32_t width) {
  return ops::slice(post_norm, {0, r, 0}, {1, r + 1, width}, {1, 1, 1});
}

// Brings the head cache to the committed rows and drafts the next proposal: the committed rows
// before the last are folded in, then the draft starts from the last committed row and token.
std::vector<std::uint32_t> fold_and_draft(const ModelWeights& weights, const ModelConfig& config, MtpCycleState& s,
                                          const MlxArray& post_norm, std::span<const std::uint32_t> tokens) {
  const int32_t width = static_cast<int32_t>(config.hidden_size);
  const std::size_t rows = tokens.size();
  if (s.head_cache.seq_len() > s.head_committed && !s.head_cache.trim_to(s.head_committed)) {
    ZO_WARN("zo_mlx::mtp", "MTP head cache trim refused; draft quality may degrade new_mtp_len={}", s.head_committed);
  }
  const float min_confidence = s.min_confidence;
  MlxArray last_row = slice_post_norm_hidden(post_norm, static_cast<int32_t>(rows - 1), width);
  MtpDraftOutput d;
  if (weights.mtp) {
    if (rows > 1) {
      MlxArray before = ops::slice(post_norm, {0, 0, 0}, {1, static_cast<int32_t>(rows - 1), width}, {1, 1, 1});
      const std::uint64_t base = s.head_cache.seq_len() + s.head_cache.position_offset();
      (void)mtp_fold_committed_last_row(*weights.mtp, before, tokens.first(rows - 1), weights, s.head_cache, config,
                                        base);
    }
    d = mtp_draft_tokens_gated(weights, config, last_row, tokens.back(), s.head_cache, s.depth, min_confidence);
  } else if (weights.glm_mtp) {
    for (std::size_t j = 0; j + 1 < rows; ++j) {
      MlxArray row = slice_post_norm_hidden(post_norm, static_cast<int32_t>(j), width);
      const std::uint32_t t = tokens[j];
      (void)glm_mtp_head_forward(*weights.glm_mtp, row, forward::token_ids_array(std::span<const std::uint32_t>(&t, 1)),
                                 weights, s.head_cache, config);
    }
    d = glm_mtp_draft_tokens_gated(weights, config, last_row, tokens.back(), s.head_cache, s.depth, min_confidence);
  }
  // The draft's first step folded the last committed row; the rest are speculative.
  s.head_committed += rows;
  return std::move(d.tokens);
}

}  // namespace

MtpCycleState MtpCycleState::for_head(const ModelWeights& weights) {
  MtpCycleState s;
  if (weights.mtp) s.depth = weights.mtp->max_depth;
  if (weights.glm_mtp) s.depth = weights.glm_mtp->max_depth;
  s.min_confidence = mtp_draft_min_confidence_from_env();
  return s;
}

std::vector<std::uint32_t> run_mtp_greedy_cycle(const ModelWeights& weights, const ModelConfig& config,
                                                MlxKVCache& cache, MtpCycleState& s, std::uint32_t primary) {
  MtpCycleTimings timings;
  const std::vector<std::uint32_t> draft = std::move(s.pending);
  s.pending.clear();
  const std::size_t k = draft.size();
  std::vector<std::uint32_t> window;
  window.reserve(k + 1);
  window.push_back(primary);
  window.insert(window.end(), draft.begin(), draft.end());

  // Verify: one forward over the window, argmax of every row, evaluated with the cache.
  const std::uint64_t committed = cache.seq_len();
  auto t_forward = std::chrono::steady_clock::now();
  forward::WindowForward wf =
      forward::forward_all_positions_with_post_norm_greedy(config, weights, window, cache, committed);
  MlxArray argmax =
      ops::astype(ops::argmax(ops::reshape(wf.logits, {static_cast<int32_t>(k + 1), -1})), mlx_sys::MlxDtype::Uint32);
  timings.verify_forward_us = saturating_us(t_forward);
  auto t_eval = std::chrono::steady_clock::now();
  std::vector<const MlxArray*> refs = cache.collect_eval_refs();
  refs.push_back(&argmax);
  refs.push_back(&wf.post_norm);
  mlx_sys::eval(refs);
  timings.verify_eval_us = saturating_us(t_eval);

  // Accept the longest prefix equal to the target's argmax; the target's token follows it.
  auto t_accept = std::chrono::steady_clock::now();
  MlxArray host = ops::contiguous(argmax);
  mlx_sys::eval({&host});
  std::span<const std::uint32_t> target = host.data_u32();
  std::size_t n = 0;
  while (n < k && draft[n] == target[n]) ++n;
  std::vector<std::uint32_t> emitted(draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(n));
  emitted.push_back(target[n]);
  timings.accept_us = saturating_us(t_accept);

  // Commit the window, then roll back past the first rejected position.
  auto t_rollback = std::chrono::steady_clock::now();
  cache.advance(k + 1);
  if (n < k && !cache.trim_to(committed + n + 1)) {
    ZO_ERROR("zo_mlx::mtp", "speculative rollback trim refused by rotated KV ring committed_len={}", committed + n + 1);
  }
  timings.rollback_us = saturating_us(t_rollback);

  if (k > 0) {
    const std::vector<DraftSource> sources(k, DraftSource::kMtp);
    s.telemetry.record_step(k, n, sources, false, 0, n);
  }
  // The window rows 0..n are committed: row j pairs with the token that followed it.
  auto t_draft = std::chrono::steady_clock::now();
  if (s.depth > 0) s.pending = fold_and_draft(weights, config, s, wf.post_norm, emitted);
  timings.draft_us = saturating_us(t_draft);
  timings.verify_tokens = static_cast<std::uint32_t>(k + 1);
  timings.emitted_tokens = static_cast<std::uint32_t>(emitted.size());
  s.telemetry.record_timings(timings);
  return emitted;
}

}  // namespace zo::model
