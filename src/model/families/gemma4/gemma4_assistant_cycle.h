// The Gemma 4 assistant's side of the MTP decode cycle: the greedy cycle of a request whose
// drafts come from the attached assistant, and the steps it shares with the coalesced
// verification of several such requests.
//
// A greedy assistant cycle checks the pending draft either sequentially (one plain decode step
// per draft token, stopping at the first token the target does not choose; the default, since
// ZO_MLX_GEMMA4_ASSISTANT_MTP_SEQUENTIAL_ORACLE is on) or with one multi-token forward over
// [primary, draft...] whose cache is trimmed past the first rejected position. Either way the
// emitted tokens are exactly those of plain greedy decoding. The cycle then records its
// counters, chooses the next depth, may switch drafting off (bypass), and drafts the next
// proposal with the assistant: from the post-norm hidden row of the last committed position
// after a multi-token check, from a zero hidden state after a sequential one. The first draft
// of a request follows one plain step, whose own hidden row it starts from on an expert target
// below 512 positions (or with ZO_MLX_GEMMA4_MOE_LONG_MT) unless the sequential oracle is on,
// else from a zero hidden state.
//
// Generation thread only; the state belongs to one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "model/config/model_config.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/kv/kv_cache.h"
#include "model/speculation/mtp_cycle.h"
#include "model/weights/model_weights.h"

namespace zo::model {

// The band of layers (first, count) whose attention a multi-token verify of `window` tokens
// after `committed` keeps in float32: from layer 7/12 of the way down, a sixth of the layers
// (at least one); none for an expert target, a window ending before position 512, with the
// long bfloat16 fold switched off, under a band already set, or with
// ZO_MLX_GEMMA4_ASSISTANT_MTP_SENSITIVE_F32 off.
std::optional<std::pair<std::uint32_t, std::uint32_t>> gemma4_assistant_sensitive_f32_band(const ModelConfig& config,
                                                                                           std::uint64_t committed,
                                                                                           std::size_t window);

// Whether a draft repeats a period of the committed tail: for some period p in 1..16 with
// 2p <= tail length, the last p tail tokens equal the p before them and the draft's first
// token equals the tail token p positions from the end. False for an empty draft.
bool draft_continues_committed_cycle(std::span<const std::uint32_t> tail, std::span<const std::uint32_t> draft);

// The committed tail the cycle guard checks: the last (up to) 33 history tokens when the
// history ends with `last`, else the last (up to) 32 followed by `last`.
std::vector<std::uint32_t> gemma4_assistant_guard_tail(std::span<const std::uint32_t> history, std::uint32_t last);

// Sequential check of `draft` after `primary` on `cache` (at its committed length): the
// target's greedy tokens t_0 .. t_n, one plain step each, stopping after the first t_k that
// differs from draft[k] (n = k), or after t_K when every draft token matched. The cache ends
// n + 1 positions longer.
std::vector<std::uint32_t> gemma4_assistant_sequential_verify(const ModelWeights& weights, const ModelConfig& config,
                                                              MlxKVCache& cache, std::uint32_t primary,
                                                              std::span<const std::uint32_t> draft);

// What a verified assistant cycle hands to the shared bookkeeping.
struct Gemma4AssistantVerified {
  std::span<const std::uint32_t> draft;
  std::span<const DraftSource> sources;
  bool had_distributions = false;             // the verified proposal carried draft distributions
  std::size_t accepted = 0;                   // n
  std::vector<std::uint32_t> emitted;         // n + 1 tokens
  mlx_sys::MlxArray next_hidden;              // [1, 1, hidden] for the next draft
  std::uint32_t forward_us = 0, eval_us = 0;  // verify times
  std::uint32_t accept_us = 0, rollback_us = 0;
  // When the cycle's clock started (after its direct probes); the profitability gate accounts
  // the wall time from here to the end of the cycle.
  std::chrono::steady_clock::time_point cycle_start = std::chrono::steady_clock::now();
  // A row of a coalesced verification: its depth and bypass follow the group's own rules and
  // the profitability gate does not account it.
  bool coalesced = false;
};

// Steps shared by the single-request cycle and the coalesced group after the verify: the
// route and acceptance kinds, record_step, the assistant counters, the n-gram table, the next
// depth, the bypass, the next proposal and record_timings. `history_len` is the number of
// generated tokens before this cycle.
void finish_gemma4_assistant_cycle(const ModelWeights& weights, const ModelConfig& config, const MlxKVCache& cache,
                                   MtpCycleState& s, const Gemma4AssistantVerified& v, const MtpCycleRequest& request);

// The greedy cycle of a request drafting with the assistant (s.drafter set): a bootstrap
// step when no proposal is pending, else the sequential or multi-token check. Returns the
// emitted tokens; `cache` ends that many positions longer.
std::vector<std::uint32_t> run_gemma4_assistant_greedy_cycle(const ModelWeights& weights, const ModelConfig& config,
                                                             MlxKVCache& cache, MtpCycleState& s, std::uint32_t primary,
                                                             const MtpCycleRequest& request);

// Replaces the pending proposal with an assistant draft after `last_token` from `hidden` (or
// clears it when nothing is drafted), counting the draft. Returns the draft time in µs.
std::uint32_t propose_gemma4_assistant_draft(const ModelWeights& weights, const ModelConfig& config,
                                             const MlxKVCache& cache, MtpCycleState& s, std::uint32_t last_token,
                                             const mlx_sys::MlxArray& hidden, const MtpCycleRequest& request);

}  // namespace zo::model
