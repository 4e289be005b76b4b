#include "model/execution/generation_state.h"

#include "base/saturating.h"
#include "core/manifest/architecture_registry.h"

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/execution/item_telemetry.h"
#include "model/execution/ngram_road.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {

namespace {

bool rotating_family(const ExecutionModel& model) {
  return !model.block_diffusion && model.traits().rotating_decode_cache;
}

// Folds the last prompt rows the prefill kept (at most ZO_MLX_MTP_WARMUP_CAP of them, all with
// the cap 0) into the head cache at their own positions: a Qwen-style head in one batched call,
// a family's own head one position at a time. The history is consumed either way.
void warm_mtp_head_cache(const ExecutionModel& model, RequestState& state) {
  std::optional<MlxArray> hidden = std::move(state.mtp_history_hidden);
  std::vector<std::uint32_t> tokens = std::move(state.mtp_history_tokens);
  state.mtp_history_hidden.reset();
  state.mtp_history_tokens.clear();
  const bool qwen_head = static_cast<bool>(model.mtp_warmup);
  const bool family_head = !qwen_head && static_cast<bool>(model.nextn_history_forward);
  if (!hidden || (!qwen_head && !family_head) || !state.mtp_cycle) return;
  const std::uint64_t rows = hidden->ndim() < 2 ? 0 : static_cast<std::uint64_t>(hidden->shape()[1]);
  const std::uint64_t z = std::min<std::uint64_t>(tokens.size(), rows);
  const std::uint64_t cap = fastpath::mtp_warmup_cap();
  const std::uint64_t w = cap == 0 || cap >= z ? z : cap;
  if (w == 0) return;
  const std::uint64_t start = z - w;
  const std::uint64_t target_len = state.cache.seq_len();
  const std::uint64_t base = base::sat_add(start, target_len > rows ? target_len - rows : 0);
  const int32_t width = hidden->shape()[2];
  MlxArray window =
      mlx_sys::ops::slice(*hidden, {0, static_cast<int32_t>(start), 0}, {1, static_cast<int32_t>(z), width}, {1, 1, 1});
  const std::span<const std::uint32_t> window_tokens = std::span<const std::uint32_t>(tokens).subspan(start, w);
  MtpCycleState& m = *state.mtp_cycle;
  if (qwen_head) {
    model.mtp_warmup(m.head_cache, window, window_tokens, base);
  } else if (model.nextn_warmup) {
    model.nextn_warmup(m.head_cache, window, window_tokens, base);
  }
  m.head_cache.set_position_offset(base);
  m.head_committed = m.head_cache.seq_len();
  mlx_sys::eval(m.head_cache.collect_eval_refs());
  mlx_sys::transforms::clear_cache();
}

}  // namespace

RotatingDecode decide_rotating_decode(const RotatingDecodeInputs& in) {
  if (!in.bounded) return {in.runner_flag && in.greedy, 0};
  const std::uint64_t beta = in.draft_slack;
  const std::uint64_t bounded_slack = std::max<std::uint64_t>(beta, 8);
  if (in.runner_flag && in.greedy) return {true, beta == 0 ? 0 : bounded_slack};
  if (in.runner_flag) {
    const bool on = in.family && in.env && in.bounded_rollback;
    return {on, on ? bounded_slack : 0};
  }
  if (!in.env) return {};
  if (beta == 0 && in.greedy && in.speculation_disabled && in.speculation_disable_reason != 2) return {true, 0};
  const bool on = in.family && in.bounded_rollback;
  return {on, on ? bounded_slack : 0};
}

bool direct_pipeline_starts(const DirectPipelineStartInputs& in) {
  const bool head_policy = in.policy >= 1 && in.policy <= 9;
  const bool no_head_policy = in.policy == 0 || in.policy == 10;
  const bool exact_mtp = head_policy && in.mtp_enabled && in.greedy && !in.penalized && !in.optimistic;
  const bool assistant_greedy = in.attached_drafter && in.greedy && !in.family_draft_head;
  const bool assistant_long = assistant_greedy && in.routed_experts && in.long_context && in.moe_long_mt;
  const bool assistant_blocks =
      !(assistant_greedy && (in.sequential_oracle || (in.routed_experts && in.long_context && !in.moe_long_mt)));
  const bool claims = (in.ngram_disabled ? exact_mtp || !(in.mtp_enabled && head_policy) : exact_mtp) ||
                      (in.speculation_disabled && no_head_policy);
  if (in.cursor_decodes || assistant_long || in.thinking_budget_spent) return false;
  if (!claims && assistant_blocks) return false;
  if (in.max_output_tokens <= 1) return false;
  // The pipeline is an arg-max: a penalised row never takes it, whatever its temperature.
  return in.greedy || (in.ngram_disabled && in.temperature_nonpositive && !in.penalized);
}

bool prompt_leaves_thinking(const ExecutionModel& model, const RequestState& state) {
  bool thinking = false;
  if (model.think_start_token.has_value()) {
    for (std::uint32_t t : state.prompt_prefix_tokens) {
      if (t == *model.think_start_token) {
        thinking = true;
      } else if (model.think_end_token.has_value() && t == *model.think_end_token) {
        thinking = false;
      }
    }
  }
  return thinking;
}

void initialize_generation_state(const ExecutionModel& model, RequestState& state, const GenerationStart& start) {
  // N-gram drafting: the table learns the prompt tail and the first token, the prompt class is
  // noted, and the no-draft probe runs on linear-attention models. The n-gram state keeps the
  // resulting disable decision (short outputs, or a prompt that gives no draft); the request's
  // speculation flag takes it over below, after the MTP warm-up.
  ngram_start_generation(state.ngram_table, state.ngram, state.ngram_telemetry, ngram_model_facts(model),
                         NgramGenerationStart{state.prompt_prefix_tokens, start.first_token, start.max_output_tokens});

  // Thinking flag from the recorded prompt.
  const bool thinking = prompt_leaves_thinking(model, state);
  state.inside_thinking = thinking;

  // Decode reset. A step in flight from an earlier generation start is taken back out.
  state.decided_tokens.clear();
  state.last_token.reset();
  drop_pending_direct(state);
  state.direct_pipeline_started = false;
  state.mtp_off = false;
  state.mtp_batch_suspended = false;
  state.decode_calls = 0;
  // MTP: a fresh head cache, proposal, controllers and counters for this generation; the head
  // cache is warmed from the prompt's last rows that the prefill kept.
  if (model.new_mtp_cycle_state) {
    if (!state.mtp_cycle) state.mtp_cycle = model.new_mtp_cycle_state();
    state.mtp_cycle->start_request({start.max_output_tokens, start.greedy ? 0.0f : start.params.temperature,
                                    model.mtp_profitability_eligible && start.greedy});
  }
  warm_mtp_head_cache(model, state);

  // Speculation is off for short outputs and for prompts the probe found no draft for.
  state.speculation_disabled = state.ngram.ngram_disabled;
  state.speculation_disable_reason = static_cast<std::uint8_t>(state.ngram.disable_reason);

  // Rotating sliding-window decode, bounded by the draft slack (beta) that rejected drafts of an
  // attached assistant may need to roll back; without one the rings keep no draft slack.
  RotatingDecodeInputs ring;
  ring.runner_flag = model.rotating_sliding_decode;
  ring.env = fastpath::rotating_sliding_decode_enabled();
  ring.bounded_rollback = fastpath::rotating_bounded_rollback_enabled();
  ring.family = rotating_family(model);
  ring.bounded = model.rotating_bounded;
  ring.greedy = start.greedy;
  ring.speculation_disabled = state.speculation_disabled;
  ring.speculation_disable_reason = state.speculation_disable_reason;
  ring.draft_slack = model.rotating_draft_slack;
  const RotatingDecode rotating = decide_rotating_decode(ring);
  state.rotating_sliding = rotating.on;
  state.rotating_slack = rotating.slack;
  state.cache.set_rotating(rotating.on, rotating.slack);

  // Direct pipeline start: greedy requests that decode through it get the second token's
  // forward in flight now. The pipeline feeds each step the arg-max of the last one, so a
  // penalised row at temperature 0 never takes it: its repetition penalty and n-gram ban would
  // never be applied and it would emit the unpenalised tokens.
  const bool thinking_budget_spent =
      model.think_end_token.has_value() && state.inside_thinking &&
      ((start.think_token_cap.has_value() && state.think_token_count >= *start.think_token_cap) ||
       (start.answer_reserve.has_value() && *start.answer_reserve >= start.max_output_tokens));
  DirectPipelineStartInputs claim;
  claim.policy = static_cast<std::uint8_t>(std::min<std::uint32_t>(model.mtp_model_policy_code, 255));
  claim.mtp_enabled = model.mtp_enabled;
  claim.ngram_disabled = model.ngram_acceleration_disabled;
  claim.greedy = start.greedy;
  claim.penalized = start.params.penalized();
  claim.temperature_nonpositive = start.params.temperature <= 0.0f;
  claim.optimistic =
      mtp_row_allowed(start.params, model.mtp_optimistic_start, model.mtp_target_softmax_top_k.has_value());
  // A request that decodes through a Deraz Ariz draft cursor keeps its first decode step for the
  // cursor: a step in flight would have run the trunk past it.
  // (The trunk and head are installed only while MTP decodes with the Deraz Ariz policy.)
  claim.cursor_decodes = model.flash_next_trunk != nullptr && model.flash_next_head != nullptr && start.greedy &&
                         !start.params.penalized() && state.family != nullptr && state.family->keeps_decode_steps();
  claim.attached_drafter = model.attached_drafter;
  claim.routed_experts = model.routed_expert_count != 0;
  claim.family_draft_head = model.family_draft_head;
  claim.long_context = state.cache.seq_len() >= 512;
  claim.moe_long_mt = fastpath::gemma4_moe_long_mt_enabled();
  claim.sequential_oracle = fastpath::gemma4_assistant_mtp_sequential_oracle_enabled();
  claim.thinking_budget_spent = thinking_budget_spent;
  claim.speculation_disabled = state.speculation_disabled;
  claim.max_output_tokens = start.max_output_tokens;
  // A row that reports log-probabilities must return each emitted token's log-probability,
  // which needs that step's logits on the host; the pipeline reads back only the token, so such
  // a row decodes one token per step from its logits instead.
  if (!state.report_logprobs && direct_pipeline_starts(claim)) {
    const std::uint64_t t0 = monotonic_ns();
    state.pending_direct_token = start_direct_pipeline_capturing(model, start.first_token, state.cache);
    state.last_token = start.first_token;
    state.direct_pipeline_started = true;
    state.telemetry.add(CoreKey::DirectBootstrapSteps, 1);
    state.telemetry.add(CoreKey::DirectBootstrapWallUs, elapsed_us(t0, monotonic_ns()));
  }
}

}  // namespace zo::model
