// The Deraz Ariz (qwen4_exp) draft cursor: multi-token prediction with the family's one-layer
// draft head (families/qwen4_exp/mtp_weights.h). The cursor keeps the head's own request state one position behind
// the trunk and the trunk streams row [1, 1, W] of the last position the trunk processed whose
// next token the head has not seen yet (the pending row). Each decode step drafts greedily with
// the head, verifies the drafts with the trunk under the model's target schedule, advances the
// head over the committed tokens and hands back the tokens to emit and the trunk state to adopt.
//
//   Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(mtp, trunk.binding_id);
//   ZO_RETURN_IF_ERROR(cursor.absorb(mtp, prompt_chunk, out.streams));   // every prefill chunk
//   ZO_TRY(Qwen4ExpDraftStepOutcome o,
//          cursor.step(trunk, mtp, *qwen4_exp_state(cache), trunk.binding_id, last, budget, stops));
//   // install o.trunk_state in the cache, advance it by o.committed, emit o.emitted
//
// Acceptance is exact: a draft is kept only when it is the trunk's arg-max at its position, so
// under the canonical schedule the emitted tokens and states are those of plain greedy decoding.
// The cursor never changes the trunk state it is given. Every failure is an error text and
// leaves the cursor as it was; the caller drops the cursor and decodes directly. Runs on the
// model's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mlx_sys/array.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/families/qwen4_exp/trunk_forward.h"

namespace zo::model {

// XOR-ed into the trunk's binding id to make the head's, so a head state is never taken for a
// trunk state.
inline constexpr uint64_t kQwen4ExpHeadTag = 0x5a4f4d5450484541ull;

struct Qwen4ExpVerifyResult {
  std::vector<uint32_t> committed;  // [last] or [last, draft]
  Qwen4ExpOutput first;
  std::optional<Qwen4ExpOutput> second;  // present exactly when the draft was accepted
  uint32_t next_token = 0;
  uint32_t verify_us = 0, second_canonical_us = 0, fallback_us = 0;
  float first_margin = 0, second_margin = 0;
  bool accepted = false;
};

struct Qwen4ExpDraftStepOutcome {
  Qwen4ExpState trunk_state;      // after the committed tokens
  std::vector<uint32_t> emitted;  // accepted drafts, then the trunk's next token
  size_t committed = 0;           // trunk positions advanced: accepted + 1
  size_t drafted = 0, accepted = 0;
  uint32_t draft_us = 0, verify_us = 0, second_verify_us = 0, replay_us = 0, total_verify_us = 0;
  float first_margin = 0, last_margin = 0;
  bool accepted_any = false;
};

struct Qwen4ExpDraftCursor {
 public:
  // A fresh cursor (no pending row, head state at position 0); only absorb is accepted.
  static Qwen4ExpDraftCursor create(const Qwen4ExpMtpWeights& mtp, uint64_t trunk_binding_id);
  // A cursor from a prefix snapshot's "ZOMC" payload, rebound to this head and checked to sit
  // one position behind the trunk.
  static Qwen4ExpResult<Qwen4ExpDraftCursor> from_prefix_snapshot(const Qwen4ExpMtpWeights& mtp,
                                                                  uint64_t trunk_binding_id, uint64_t trunk_position,
                                                                  std::span<const uint8_t> payload);
  // The "ZOMC" payload of an aligned cursor: magic, version 1, head position, layer count, the
  // head's layer records and the pending row. REQUIRES: the pending row is present.
  std::vector<uint8_t> prefix_payload() const;

  // Feeds the trunk streams rows [1, n, W] of n newly committed tokens to the head.
  Qwen4ExpStatus absorb(const Qwen4ExpMtpWeights& mtp, std::span<const uint32_t> tokens, const mlx_sys::MlxArray& rows);
  // One decode step from `last` (emitted, not yet run through the trunk) with at most `budget`
  // emitted tokens; `stops` are the request's terminal tokens.
  Qwen4ExpResult<Qwen4ExpDraftStepOutcome> step(const Qwen4ExpWeights& trunk, const Qwen4ExpMtpWeights& mtp,
                                                const Qwen4ExpState& trunk_state, uint64_t trunk_binding_id,
                                                uint32_t last, size_t budget, std::span<const uint32_t> stops);

  bool aligned_with(uint64_t trunk_position) const {
    return pending_.has_value() && head_state_.position + 1 == trunk_position;
  }
  const std::optional<mlx_sys::MlxArray>& pending_row() const { return pending_; }
  const Qwen4ExpState& head_state() const { return head_state_; }
  uint64_t head_binding_id() const { return head_binding_id_; }
  uint64_t drafted_total() const { return drafted_total_; }
  uint64_t accepted_total() const { return accepted_total_; }

 private:
  Qwen4ExpResult<Qwen4ExpDraftStepOutcome> single_step(const Qwen4ExpWeights& trunk, const Qwen4ExpMtpWeights& mtp,
                                                       const Qwen4ExpState& trunk_state, uint64_t trunk_binding_id,
                                                       uint32_t last, size_t budget, std::span<const uint32_t> stops,
                                                       uint32_t draft_us);

  std::optional<mlx_sys::MlxArray> pending_;  // [1, 1, W]
  Qwen4ExpState head_state_;
  uint64_t head_binding_id_ = 0;
  uint64_t drafted_total_ = 0;
  uint64_t accepted_total_ = 0;
};

namespace qwen4_exp {
// The head's input for rows [1, n, W] and the n tokens that followed them: the normalised rows
// projected per stream plus the normalised next-token embedding projected once, [1, n, W].
Qwen4ExpResult<mlx_sys::MlxArray> prepare_head_input(const Qwen4ExpMtpWeights& mtp, const mlx_sys::MlxArray& rows,
                                                     std::span<const uint32_t> tokens);
}  // namespace qwen4_exp

namespace qwen4_exp {
// The trunk forward of verification under the weights' target schedule: one token under the
// canonical schedule, any number under the batched and block ones; logits of every row.
Qwen4ExpResult<Qwen4ExpOutput> trunk_forward(const Qwen4ExpWeights& trunk, std::span<const uint32_t> tokens,
                                             const Qwen4ExpState& state, uint64_t binding_id);

// Verifies one draft after `last`.
Qwen4ExpResult<Qwen4ExpVerifyResult> verify_one(const Qwen4ExpWeights& trunk, const Qwen4ExpState& state,
                                                uint64_t binding_id, uint32_t last, uint32_t draft,
                                                std::span<const uint32_t> stops);

// Best minus second-best logit of row `row` of logits [R, V] (0 when V < 2).
Qwen4ExpResult<float> top_two_margin(const mlx_sys::MlxArray& logits, int32_t row);
}  // namespace qwen4_exp

// The trunk state an output carries.
Qwen4ExpState qwen4_exp_state_of(const Qwen4ExpOutput& out);

}  // namespace zo::model
