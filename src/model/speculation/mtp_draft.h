// Drafting with the Qwen-style MTP head: up to the requested depth of head steps from the
// target's last (post-final-norm) hidden row and last committed token, each draft token picked
// greedily or by sampling, draft log-probabilities computed on the device where they are
// needed, and the confidence gate that cuts the draft at its first unconfident token and rolls
// the head cache back past the cut. A whole draft is one lazy graph and one evaluation; the
// compiled closure (run_compiled_mtp_draft) is tried before the eager loop for depths of two or
// more.
//
//   MtpDraftOutput d = mtp_draft_tokens_gated(weights, config, hidden, last_token, head_cache,
//                                             std::nullopt, mtp_draft_min_confidence_from_env());
//
// No drafting operation returns an error: a missing head or a zero depth gives an empty draft.
// Generation thread only; the compiled-closure map is process-wide behind one mutex and keyed by
// the thread that compiled each closure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/closure.h"
#include "model/fastpath/speculation_switches.h"
#include "model/sampling/token_distribution.h"
#include "model/speculation/mtp_controllers.h"
#include "model/speculation/mtp_head.h"

namespace zo::model {

struct MtpDraftOutput {
  std::vector<std::uint32_t> tokens;
  std::vector<float> log_probs;                              // one per token when computed, else empty
  std::vector<TokenDistribution> distributions;              // always empty here
  std::size_t advanced = 0;                                  // head-cache positions the draft occupies
  float draft_ms = 0.0f, extract_ms = 0.0f, gate_ms = 0.0f;  // always zero here
};

// Trimmed f32, accepted when finite, at least 0 and below 1.
std::optional<float> parse_mtp_draft_min_confidence(RawEnv raw);
std::optional<float> mtp_draft_min_confidence_explicit();  // ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE
float mtp_draft_min_confidence_from_env();                 // the same, 0.9 by default
// The temperature mtp_draft_tokens_gated computes draft log-probabilities at, for the head's
// temperature T and the minimum confidence c.
float qwen_mtp_draft_log_prob_temperature_from_env(float head_temperature, float min_confidence);
float qwen_mtp_draft_log_prob_temperature(MtpDraftMode mode, bool adaptive_gate, float head_temperature,
                                          float min_confidence);

// The gated draft: the requested depth capped at the head's max_depth (max_depth when none).
MtpDraftOutput mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config, const MlxArray& hidden,
                                      std::uint32_t last_token, MlxKVCache& head_cache,
                                      std::optional<std::size_t> depth, float min_confidence);
// The same with the draft mode and adaptive-gate switch given (tests).
MtpDraftOutput mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                           const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                           std::optional<std::size_t> depth, float min_confidence, MtpDraftMode mode,
                                           bool adaptive_gate);
// Argmax drafting of exactly `depth` tokens, log-probabilities at temperature 1 when wanted.
MtpDraftOutput mtp_draft_tokens_greedy(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                                       const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                       std::size_t depth, std::uint32_t vocab, bool want_log_probs);
// The eager loop alone: `depth` head steps on the head cache, drawing at `sample_temperature`
// (argmax when not above 0), log-probabilities at `log_prob_temperature` when wanted.
MtpDraftOutput mtp_draft_tokens_eager(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                                      const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                      std::size_t depth, float sample_temperature, float log_prob_temperature,
                                      bool want_log_probs);
// The eager argmax loop without log-probabilities, its evaluation started and not awaited.
std::optional<std::vector<MlxArray>> mtp_draft_tokens_greedy_async(const ModelWeights& target,
                                                                   const ModelConfig& config, const MlxArray& hidden,
                                                                   std::uint32_t last_token, MlxKVCache& head_cache,
                                                                   std::size_t depth);
// The first u32 of each of the first `count` arrays, after one blocking evaluation.
std::vector<std::uint32_t> mtp_lazy_draft_extract(const std::vector<MlxArray>& arrays, std::size_t count);
// Trims the head cache to `keep`, folds the committed rows [1, a, H] and drafts n = min(max
// depth, depth) argmax tokens from the fold; evaluation started. None (cache untouched) when
// there is no head, n or a is 0, a > n + 1, the rows are not [1, a, H], or the trim is refused.
std::optional<std::vector<MlxArray>> mtp_refold_committed_draft_greedy_async(
    const ModelWeights& target, const ModelConfig& config, const MlxArray& committed_hidden,
    std::span<const std::uint32_t> committed_tokens, MlxKVCache& head_cache, std::uint64_t keep, std::size_t depth);

// The minimum confidence of the warm-up draft: ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE when set
// (`explicit_value`), else by the speculation profile: 0.9 (auto), 0.85 (coding), 0.8 (agentic),
// 0.9 (chatbot).
float mtp_warmup_min_confidence(SpeculationProfile profile, std::optional<float> explicit_value);

// The runner's warm-up at construction: one gated draft of the head's full depth from a zero
// hidden row and token 0 on a scratch head cache, gated by mtp_warmup_min_confidence of the
// effective profile; the result is discarded. Nothing without a head.
void warm_up_mtp_draft(const ModelWeights& target, const ModelConfig& config);

// Cuts `draft` at its first log-probability below ln(min_confidence) or not finite and trims the
// head cache by the positions cut (a refused trim is logged). No effect for c <= 0.
void apply_mtp_confidence_gate(MtpDraftOutput& draft, float min_confidence, MlxKVCache& head_cache);

// The whole draft as one compiled closure; none (unavailable) for a depth below 2, with
// ZO_MTP_COMPILED_HEAD off, or when the cache or the closure cannot provide it. A positive
// sampling temperature draws categorically, else argmax.
std::optional<MtpDraftOutput> run_compiled_mtp_draft(const MtpWeights& head, const ModelWeights& target,
                                                     const ModelConfig& config, const MlxArray& hidden,
                                                     std::uint32_t last_token, MlxKVCache& head_cache,
                                                     std::size_t depth, float temperature, float log_prob_temperature,
                                                     std::uint32_t vocab, bool want_log_probs);
std::optional<mlx_sys::MlxClosure> build_compiled_mtp_draft(const MtpWeights& head, const ModelWeights& target,
                                                            const ModelConfig& config, std::size_t depth,
                                                            bool fixed_capacity, float temperature);

}  // namespace zo::model
