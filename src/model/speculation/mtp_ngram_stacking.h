// N-gram stacking inside the MTP decode cycle: the request's n-gram table may propose the first
// tokens of the next draft, which the MTP head then continues (or which make the whole draft).
// A set of gates decides cycle by cycle whether stacking is allowed (an environment override,
// a safety mode for tool calls, JSON output and thinking segments, saturation of the head, n-gram drafts that hurt, an
// auto-disable rule, a sticky self-tune rule and an optional utility policy with hysteresis);
// a repetition shortcut proposes one token when the recent text repeats; after verification
// the table and the gates learn how the n-gram part fared.
//
//   MtpNgramProposal g = propose_mtp_ngram(stack, telemetry, settings, inputs);
//   ... the head continues after g.tokens ...
//   record_mtp_ngram_feedback(stack, telemetry, table, draft, sources, accepted, policy, linear);
//
// Generation thread only; the state belongs to one request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/fastpath/speculation_switches.h"
#include "model/speculation/mtp_telemetry.h"
#include "model/speculation/ngram_table.h"

namespace zo::model {

// Per-request state of the gates.
struct MtpNgramStackState {
  float rolling_accepted = 0.0f, rolling_rejected = 0.0f;  // rescaled to 100 when above
  std::uint32_t self_tune_drafted = 0, self_tune_accepted = 0;
  bool self_tune_disabled = false;
  std::uint32_t utility_cooldown = 0;
};

// The runner's and the process's settings the gates read.
struct MtpNgramStackSettings {
  bool runner_stacking_off = false;  // the runner switches stacking off
  bool throughput_mtp = false;       // ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP (stacking off with the MTP route)
  bool exact_projection = false;     // the exact-projection scope
  bool linear_attention = false;
  std::size_t runner_max_depth = 0;
  MtpNgramStackingEnv stacking = MtpNgramStackingEnv::kUnset;
  MtpNgramSafetyMode safety = MtpNgramSafetyMode::Off;
  std::uint32_t gate_samples = 4;
  std::optional<float> saturation_threshold;
  HurtGateMode hurt = HurtGateMode::kDefault;
  float hurt_margin = 0.02f;
  std::uint32_t auto_disable_mtp_warmup = 64, auto_disable_ngram_warmup = 32;
  float auto_disable_mtp_threshold = 0.85f, auto_disable_min_ngram = 0.5f;
  MtpNgramGatePolicy gate_policy = MtpNgramGatePolicy::kRate;
  std::uint32_t utility_min_emitted = 128, utility_min_ngram = 32, utility_hysteresis = 16;
  double utility_margin = 0.02;
  float self_tune_threshold = 0.3f;
  std::uint32_t self_tune_warmup = 32;
  std::uint32_t min_support = 3;
  float confidence_threshold = 0.85f;
  std::size_t min_context = 3;
  MtpNgramAcceptanceMode acceptance = MtpNgramAcceptanceMode::kDefault;
  NgramPolicyVariant variant = NgramPolicyVariant::kDefault;
  // ZO_MLX_MTP_NGRAM_CACHE_POLICY: an n-gram-only draft keeps the head cache, shifting its
  // position offset by the draft length (preserve), or drops it (reset).
  bool ngram_cache_preserved = true;

  // The process-wide values; the runner's own are filled in by the caller.
  static MtpNgramStackSettings from_env();
};

struct MtpNgramStackInputs {
  const NgramTable* table = nullptr;
  std::span<const std::uint32_t> committed_tail;  // the last committed tokens before this cycle
  std::span<const std::uint32_t> emitted;         // this cycle's emitted tokens
  bool thinking = false;                          // the cycle's thinking state
  bool model_has_thinking_tokens = false;
  std::size_t chosen_depth = 0;
  bool mtp_off = false;
  // The request's workload hints: a tool call or JSON output is expected. Repeated text there is
  // not the request's to echo, so the safety mode keeps the table's drafts out.
  bool tool_call = false;
  bool json_output = false;
};

struct MtpNgramProposal {
  std::vector<std::uint32_t> tokens;
  std::vector<float> log_probs;  // one per token, by the n-gram acceptance mode
  std::optional<NgramDraftPolicy> policy;
  std::uint32_t lookup_us = 0;
};

// The n-gram part of the next draft (possibly empty), with the gate and proposal counters.
MtpNgramProposal propose_mtp_ngram(MtpNgramStackState& state, MtpTelemetry& telemetry,
                                   const MtpNgramStackSettings& settings, const MtpNgramStackInputs& in);

// The repetition shortcut's token for a window of recent tokens, if any.
std::optional<std::uint32_t> mtp_repetition_shortcut(std::span<const std::uint32_t> window);

// After verification, before the emitted tokens are observed: the table's feedback for the
// leading n-gram tokens of `draft`, the rolling sums and the self-tune rule.
void record_mtp_ngram_feedback(MtpNgramStackState& state, MtpTelemetry& telemetry, NgramTable& table,
                               const MtpNgramStackSettings& settings, std::span<const std::uint32_t> draft,
                               std::span<const DraftSource> sources, std::size_t accepted,
                               const std::optional<NgramDraftPolicy>& policy);

}  // namespace zo::model
