// The DeepSeek V4 next-token head: the block step over the hyper-connection streams, its
// logits, the one-token gated draft, and the sequential greedy verification that checks drafted
// tokens one trunk step at a time (so the target cache only ever holds committed tokens and a
// rejection needs no rollback, which a DeepSeek V4 cache cannot do exactly once a draft
// completed a compressor block).
//
//   MtpDraftOutput d = deepseek_v4_mtp_draft_tokens_gated(weights, config, packed_row, last, head_cache,
//                                                         1, 0.9f, 1.0f);
//   SequentialGreedyDeepseekV4MtpVerify v = sequential_greedy_deepseek_v4_mtp_verify(
//       config, weights, cache, primary, d.tokens, cache.seq_len(), hc * hidden);
//
// The head cache is an MlxKVCache with one layer more than the trunk: the block's attention
// keys live in the layer slot `layer_count`. Hidden streams are packed [1, 1, hc * hidden].
// Generation thread only; the two one-time warnings are process-wide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/families/deepseek_v4/nextn.h"
#include "model/speculation/mtp_draft.h"

namespace zo::model {

// One block step: the layer output streams [1, 1, hc * hidden]. The rotary position is
// `position` when given, else the head cache's length + position offset; the cache advances by
// one. Fatal "DeepSeek V4 config" / "DeepSeek V4 nextn block layer weights" without them.
// REQUIRES: block.has_step_inputs().
MlxArray deepseek_v4_mtp_head_forward(const DeepseekV4NextnWeights& block, const MlxArray& hidden,
                                      const MlxArray& token, const ModelWeights& target, MlxKVCache& head_cache,
                                      const ModelConfig& config, std::optional<std::uint64_t> position = std::nullopt);

// float32 logits [vocab] of a block output: collapsed by the block's hc_head (else, with a
// one-time warning, the target's), normed by the block's shared_head_norm (else the target's
// final norm), projected by its shared_head (else the target's LM head). No softcap.
MlxArray deepseek_v4_mtp_hidden_to_logits(const MlxArray& out, const DeepseekV4NextnWeights& block,
                                          const ModelWeights& target, const ModelConfig& config);

// 1 when the configuration declares exactly one next-token block; 0 without a DeepSeek V4
// block, with none declared, or (with a one-time warning) with more.
std::size_t deepseek_v4_mtp_max_depth(const ModelConfig& config);

// The temperature of a DeepSeek V4 draft's log-probabilities: 1.0 in greedy draft mode; in
// stochastic mode 0.7, or 1.0 for a request at temperature >= 1.0 inside a thinking segment.
float deepseek_v4_next_draft_temperature(MtpDraftMode mode, float request_temperature, bool thinking);

// At most one token from `hidden` (packed streams of the last committed position) and the last
// committed token; empty, head cache untouched, without a block, its layer or its step inputs, or
// when min(depth, max depth) is 0. The confidence gate applies as for the other heads.
MtpDraftOutput deepseek_v4_mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config,
                                                  const MlxArray& hidden, std::uint32_t last_token,
                                                  MlxKVCache& head_cache, std::size_t depth, float min_confidence,
                                                  float draft_temperature);
MtpDraftOutput deepseek_v4_mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                                       const MlxArray& hidden, std::uint32_t last_token,
                                                       MlxKVCache& head_cache, std::size_t depth, float min_confidence,
                                                       float draft_temperature, MtpDraftMode mode);

struct SequentialGreedyDeepseekV4MtpVerify {
  std::vector<std::uint32_t> tokens;  // the target's greedy tokens, accepted + 1
  std::size_t accepted = 0;
  MlxArray last_hidden;  // [1, 1, packed width]
  MlxArray last_logits;  // [vocab]
  std::uint32_t last_token = 0;
};

// Runs `first` at `position`, then each matching draft token, one trunk step each on the target
// cache (which grows by accepted + 1), stopping at the first greedy token that differs from its
// draft.
SequentialGreedyDeepseekV4MtpVerify sequential_greedy_deepseek_v4_mtp_verify(
    const ModelConfig& config, const ModelWeights& target, MlxKVCache& cache, std::uint32_t first,
    std::span<const std::uint32_t> draft, std::uint64_t position, std::size_t packed_width);

// The first position's first `width` values as [1, 1, width].
MlxArray slice_packed_hidden_row(const MlxArray& hidden, std::size_t width);
// A [vocab] array of the logits.
MlxArray reshape_singleton_vocab_logits(const MlxArray& logits, std::size_t vocab);

}  // namespace zo::model
