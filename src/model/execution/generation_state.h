// Generation state initialisation: prepares a request's state for decoding once its first
// output token is known (end of a completing prefill, or a first token left by a prefix
// restore). Sets the thinking flag from the prompt, resets the decode bookkeeping, decides the
// speculation-disabled flag and the rotating sliding-window decode, and starts the direct decode
// pipeline on the first token for greedy requests that will decode through it.
#pragma once

#include <cstdint>
#include <optional>

#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

struct GenerationStart {
  std::uint32_t max_output_tokens = 1;
  std::uint32_t first_token = 0;
  bool greedy = false;
  const SamplingParams& params;
  std::optional<std::uint32_t> think_token_cap;
  std::optional<std::uint32_t> answer_reserve;
};

void initialize_generation_state(const ExecutionModel& model, RequestState& state, const GenerationStart& start);

// The facts the rotating sliding-window decision of a generation start reads.
struct RotatingDecodeInputs {
  bool runner_flag = false;       // the runner's rotating sliding decode flag
  bool env = false;               // ZO_MLX_ROTATING_SLIDING_DECODE
  bool bounded_rollback = false;  // ZO_MLX_ROTATING_BOUNDED_ROLLBACK
  bool family = false;            // an autoregressive model of a family whose rings may rotate
  bool bounded = false;           // ExecutionModel::rotating_bounded
  bool greedy = false;
  bool speculation_disabled = false;
  std::uint8_t speculation_disable_reason = 0;
  std::uint64_t draft_slack = 0;  // ExecutionModel::rotating_draft_slack
};
struct RotatingDecode {
  bool on = false;
  std::uint64_t slack = 0;
};
// Whether the request's sliding-window rings rotate and the draft slack they keep. Without
// bounded rollback (a model head drafts), only a greedy request of a runner with the flag
// rotates, with no slack; else the bounded rules, with a slack of max(draft slack, 8).
RotatingDecode decide_rotating_decode(const RotatingDecodeInputs& in);

// The facts that decide whether a generation start puts the direct pipeline's first step in
// flight, or leaves the first decode step to a road that claims the request.
struct DirectPipelineStartInputs {
  std::uint8_t policy = 0;  // the runner's MTP policy code (0 to 10)
  bool mtp_enabled = false;
  bool ngram_disabled = false;  // n-gram drafting is off for the runner
  bool greedy = false;
  bool penalized = false;
  bool temperature_nonpositive = false;
  bool optimistic = false;      // the MTP cycle admits the row (mtp_row_allowed)
  bool cursor_decodes = false;  // a Deraz Ariz draft cursor or pause buffer keeps the step
  bool attached_drafter = false;
  bool routed_experts = false;
  bool family_draft_head = false;
  bool long_context = false;       // the target cache holds at least 512 tokens
  bool moe_long_mt = false;        // ZO_MLX_GEMMA4_MOE_LONG_MT
  bool sequential_oracle = false;  // ZO_MLX_GEMMA4_ASSISTANT_MTP_SEQUENTIAL_ORACLE
  bool thinking_budget_spent = false;
  bool speculation_disabled = false;
  std::uint32_t max_output_tokens = 0;
};
// Exact greedy MTP or n-gram drafting claims the request unless the pipeline has it (or
// speculation is off for a model without a head drafter); an attached assistant leaves greedy
// requests to the pipeline when it verifies sequentially or on long contexts of an expert model.
// A Deraz Ariz cursor, the assistant's long-context multi-token road and a spent thinking budget
// always keep the first step. Greedy requests with more than one token to go start; others only
// at a temperature at or below 0 without penalties, while n-gram drafting is off.
bool direct_pipeline_starts(const DirectPipelineStartInputs& in);

// Whether the recorded prompt leaves the request inside a thinking section: its last thinking
// delimiter is the think-start token (false for a model without one).
bool prompt_leaves_thinking(const ExecutionModel& model, const RequestState& state);

}  // namespace zo::model
