// Exact acceptance of MTP drafts: the target probabilities of a verify window built lazily (so
// they evaluate together with the verify forward), their extraction as one filtered probability
// per draft position, the sequential acceptance test, and the correction drawn after rejecting
// a point-mass draft token.
//
//   std::optional<LazyTargetProbs> p = compute_mtp_target_probs(logits, draft, n, vocab, params, topk, ws);
//   std::vector<const MlxArray*> eval_list = {...verify outputs...};
//   if (p) p->push_eval_targets(eval_list);
//   mlx_sys::eval(eval_list);
//   if (p) p->extract_cpu_into(draft, ws);
//   MtpAcceptOutcome o = mtp_accept_count(draft, log_probs, kinds, p ? &ws.target_probs : nullptr,
//                                         argmax, rng, false, mode, td, tt);
//
// A greedy test keeps a draft token only when it equals the target's argmax; a probability test
// keeps it with probability min(p_target / q_draft, 1), which leaves the request's sampling
// distribution unchanged. Generation thread only; the random state is the request's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "mlx_sys/array.h"
#include "model/fastpath/speculation_switches.h"
#include "model/sampling/sampling_params.h"
#include "model/speculation/mtp_request_state.h"

namespace zo::model {

using mlx_sys::MlxArray;

// The target side of one verify window; row j is the target's distribution for draft
// position j. Not evaluated until the caller evaluates the pushed arrays.
struct LazyTargetProbs {
  struct TopK {  // a top-k or top-p filter, or a target-softmax top-k mode
    std::optional<float> min_p;
    MlxArray ids;    // u32 [rows, K]
    MlxArray probs;  // f32 [rows, K], under the full softmax of the row
    std::int32_t k = 0;
    float top_p = 1.0f;
  };
  struct Gathered {  // no filter: the probability of each draft token at its own row
    MlxArray probs;  // f32 [rows]
  };
  struct Full {  // minimum probability only
    float min_p = 0.0f;
    MlxArray probs;  // f32 [rows, V]
    std::int32_t vocab = 0;
  };
  std::variant<TopK, Gathered, Full> form;

  void push_eval_targets(std::vector<const MlxArray*>& out) const;
  // After evaluation: one filtered target probability per draft position into ws.target_probs.
  void extract_cpu_into(std::span<const std::uint32_t> draft, MtpTargetProbWorkspace& ws) const;
};

// The lazy target probabilities of window logits [rows, V]; none for an empty draft, a draft
// length other than `expected_rows`, or a temperature not above 0.
std::optional<LazyTargetProbs> compute_mtp_target_probs(const MlxArray& logits, std::span<const std::uint32_t> draft,
                                                        std::size_t expected_rows, std::uint32_t vocab,
                                                        const SamplingParams& params,
                                                        std::optional<std::uint32_t> target_softmax_topk,
                                                        MtpTargetProbWorkspace& ws);

struct MtpAcceptOutcome {
  std::size_t accepted = 0;
  bool all_accepted = false;
  std::optional<std::uint32_t> correction;  // the target's argmax after a greedy mismatch
};

// The sequential test. `kinds` holds one DraftSource code per position (missing: 0);
// `target_probs` one filtered probability per position (may be null); `argmax` the target's
// argmax per row. Td and Tt are the draft and target temperatures.
MtpAcceptOutcome mtp_accept_count(std::span<const std::uint32_t> draft, std::span<const float> draft_log_probs,
                                  std::span<const std::uint8_t> kinds, const std::vector<float>* target_probs,
                                  std::span<const std::uint32_t> argmax, SamplingRng& rng, bool probability_everywhere,
                                  MtpNgramAcceptanceMode mode, float draft_temperature, float target_temperature);

// The replacement after rejecting a point-mass draft token: a draw from the request's filtered
// distribution of logits row `row` with `rejected` removed (the filtered distribution itself
// when nothing remains). None for a temperature not above 0 or an empty distribution.
std::optional<std::uint32_t> sample_exact_mtp_delta_rejection_correction(const MlxArray& logits, std::size_t row,
                                                                         std::uint32_t vocab,
                                                                         const SamplingParams& params,
                                                                         std::uint32_t rejected, SamplingRng& rng);

}  // namespace zo::model
