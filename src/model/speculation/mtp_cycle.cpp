// One MTP decode cycle of a request: the cycle's operands, then its phases in order (take the
// proposal, verify it, commit the verdict, prepare the next draft), and the request's summary line.
#include "model/speculation/mtp_cycle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/log.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/layers/utils.h"
#include "model/linear_attention/replay.h"
#include "model/sampling/gpu_sampler.h"
#include "model/speculation/glm_mtp_head.h"
#include "model/speculation/mtp_acceptance.h"
#include "model/speculation/mtp_cycle_internal.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/speculation/qwen_compiled_verify.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {
namespace ops = mlx_sys::ops;

namespace {

// Gathers what the phases of a cycle share, so that they agree on one view of the request. A true
// value for sampled requires request.params to be set, because the temperature is read through it.
CycleContext cycle_context(const ModelWeights& weights, const ModelConfig& config, const MtpCycleState& s,
                           const MtpCycleRequest& request, bool sampled) {
  CycleContext c{weights, config, request};
  c.sampled = sampled;
  c.hybrid = config.linear_attention.has_value();
  c.family_head = s.family_head;
  // The generic heads draft only with a nonzero depth limit and no family head; a family head
  // excludes them even when MTP weights are loaded.
  c.head_drafts = s.request_depth_limit() > 0 && (weights.mtp || glm_mtp_head(weights)) && c.family_head == nullptr;
  c.vocab = static_cast<std::uint32_t>(config.vocab_size);
  // Zero stands for greedy verification, also when the request names a temperature but lacks the
  // generator or the buffers for sampling.
  c.target_temperature = sampled ? request.params->temperature : 0.0f;
  c.hidden_width =
      c.family_head != nullptr ? c.family_head->hidden_width(config) : static_cast<int32_t>(config.hidden_size);
  return c;
}

}  // namespace

// Returns the tokens this cycle emits. What the next cycle needs stays in the state: the pending
// proposal, the chosen depth and the telemetry. Calls for one request must therefore run in order
// on the same state and cache.
std::vector<std::uint32_t> run_mtp_decode(const ModelWeights& weights, const ModelConfig& config, MlxKVCache& cache,
                                          MtpCycleState& s, std::uint32_t primary, const MtpCycleRequest& request) {
  // A positive temperature alone does not make a cycle sampled: without a generator and buffers it
  // runs greedily.
  const bool sampled = request.params != nullptr && request.params->temperature > 0.0f && request.rng != nullptr &&
                       request.buffers != nullptr;
  // Leaves before the probes, timings and summary below, so none of them runs here for a greedy
  // cycle with an attached drafter.
  if (s.drafter && !sampled) return s.drafter->hooks->greedy_cycle(weights, config, cache, s, primary, request);
  const CycleContext c = cycle_context(weights, config, s, request, sampled);
  MtpCycleTimings timings;

  // Runs before the clock starts; otherwise the time of a plain probe step would count against the
  // MTP round it is compared with.
  run_mtp_direct_probes(weights, config, cache, s, primary);
  const auto cycle_start = Clock::now();

  // Later code holds a reference to the proposal inside this object, so it must live to the end of
  // the cycle. Its length is read only after the lazy draft is settled.
  TakenProposal taken = take_pending_proposal(c, s, primary);
  const bool optimistic_switch = mtp_optimistic_from_env();
  settle_lazy_draft(c, s, taken, optimistic_switch);
  const PendingMtpProposal& p = taken.p;
  const std::size_t k = p.tokens.size();
  const CycleAcceptance a = plan_acceptance(c, s, taken, k, optimistic_switch);

  // The verify input is the primary token followed by the k drafts, so three drafts give four rows
  // and an empty proposal leaves the primary alone.
  std::vector<std::uint32_t> window;
  window.reserve(k + 1);
  window.push_back(primary);
  window.insert(window.end(), p.tokens.begin(), p.tokens.end());

  const bool penalized = request.params != nullptr && request.params->penalized();
  VerifyOutcome o = c.family_head != nullptr &&
                            family_head_verifies_sequentially(
                                sampled, penalized, mtp_model_acceptance_mode() == MtpModelAcceptanceMode::kDefault)
                        ? verify_family_head_sequentially(c, cache, primary, p.tokens, timings)
                        : verify_by_window_forward(c, cache, s, a, taken, window, timings);
  // The head cache follows the committed positions (with the refold, the next draft is made
  // here too).
  const bool refolded = fold_head_cache(c, s, p, o, a.auto_only ? o.matched_prefix : o.n, timings);

  // Settings supplied by the request win; otherwise they are derived from the state and config.
  const MtpNgramStackSettings stacking =
      request.stacking != nullptr ? *request.stacking : stack_settings_for(s, config, request.stacking_off);
  const std::size_t ngram_tokens = record_cycle_feedback(c, s, p, a, o, stacking, timings);
  const bool qwen_hybrid = c.hybrid && s.qwen_head && weights.mtp != nullptr;
  // Steering comes before the next proposal is prepared, because it sets the depth to draft. The
  // cache length is read after verification and feeds the early-phase rule.
  steer_next_cycle(c, s, p, a, o, qwen_hybrid, cache.seq_len());
  prepare_next_proposal(c, cache, s, o, stacking, refolded, timings);
  keep_verify_row_for_skip(c, s, o);

  // Profitability and timings; a cycle whose draft came from the kept row is not a round.
  const std::vector<std::uint32_t>& emitted = o.emitted;
  // Passing 0 tokens marks a cycle whose draft came from the kept row.
  account_mtp_cycle_profitability(s, saturating_us(cycle_start), taken.skip_primary ? 0 : emitted.size());
  timings.verify_tokens = static_cast<std::uint32_t>(k + 1);
  timings.emitted_tokens = static_cast<std::uint32_t>(emitted.size());
  timings.submitted_ngram_tokens = static_cast<std::uint32_t>(ngram_tokens);
  s.telemetry.record_timings(timings);
  // Holds once this cycle reaches the output limit: 98 generated plus 3 emitted meets a limit of
  // 100. The sum is taken in 64 bits so that it cannot wrap, and the environment is read only when
  // the count matches. A request that ends below its limit prints no line.
  if (request.generated && request.max_output_tokens &&
      std::uint64_t{*request.generated} + emitted.size() >= *request.max_output_tokens &&
      base::env_bytes_now("ZO_MLX_MTP_DEBUG_FINAL_SUMMARY").has_value()) {
    std::fputs(mtp_final_summary_line(s.telemetry).c_str(), stderr);
  }
  // Must stay last, since emitted refers to this vector. The explicit move is needed because a
  // member is not moved implicitly on return.
  return std::move(o.emitted);
}

// Builds one line of key=value pairs separated by spaces. The two depth lists contain spaces of
// their own, so a reader cannot simply split on blanks.
std::string mtp_final_summary_line(const MtpTelemetry& t) {
  auto list = [](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "]";
  };
  std::string line = "ZO_MTP_FINAL steps=" + std::to_string(t.decode_steps);
  auto put = [&](const char* key, const std::string& value) { line += std::string(" ") + key + "=" + value; };
  put("drafted", std::to_string(t.draft_tokens));
  put("accepted", std::to_string(t.accepted_tokens));
  put("emitted", std::to_string(t.emitted_tokens));
  put("verify_tokens", std::to_string(t.verify_tokens));
  put("full", std::to_string(t.full_accept_steps));
  put("partial", std::to_string(t.partial_reject_steps));
  put("miss", std::to_string(t.complete_miss_steps));
  put("clone_us", std::to_string(t.cache_clone_wall_us));
  put("verify_forward_us", std::to_string(t.verify_forward_wall_us));
  put("verify_eval_us", std::to_string(t.verify_eval_wall_us));
  put("accept_us", std::to_string(t.accept_wall_us));
  put("rollback_us", std::to_string(t.rollback_wall_us));
  put("tail_us", std::to_string(t.tail_sample_wall_us));
  put("draft_us", std::to_string(t.draft_wall_us));
  put("softmax_us", std::to_string(t.target_softmax_wall_us));
  put("depth_accepted", list(t.accepted_depth0, t.accepted_depth1, t.accepted_depth2));
  put("depth_drafted", list(t.drafted_depth0, t.drafted_depth1, t.drafted_depth2));
  // The newline is part of the result because fputs adds none.
  return line + "\n";
}

}  // namespace zo::model
