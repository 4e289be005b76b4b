#include "model/execution/generation_state.h"

#include "core/manifest/architecture_registry.h"

#include "model/execution/generation_ops.h"
#include "model/execution/item_telemetry.h"
#include "model/execution/ngram_road.h"
#include "model/fastpath/switches.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {

namespace {

bool rotating_family(const ExecutionModel& model) {
  return !model.block_diffusion && core::family_traits(model.family).rotating_decode_cache;
}

}  // namespace

void initialize_generation_state(const ExecutionModel& model, RequestState& state, const GenerationStart& start) {
  // Thinking flag from the recorded prompt.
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
  state.inside_thinking = thinking;

  // Decode reset. A step in flight from an earlier generation start is taken back out.
  state.decided_tokens.clear();
  state.last_token.reset();
  drop_pending_direct(state);
  state.direct_pipeline_started = false;
  state.mtp_off = false;
  state.mtp_batch_suspended = false;
  state.decode_calls = 0;
  // MTP: a fresh head cache, proposal, controllers and counters for this generation.
  if (model.new_mtp_cycle_state) {
    if (!state.mtp_cycle) state.mtp_cycle = model.new_mtp_cycle_state();
    state.mtp_cycle->start_request({start.max_output_tokens, start.greedy ? 0.0f : start.params.temperature});
  }

  // N-gram drafting: the table learns the prompt tail and the first token; drafting is off for
  // short outputs (and, on linear-attention models, for prompts that give no draft).
  ngram_start_generation(state.ngram_table, state.ngram, state.ngram_telemetry, ngram_model_facts(model),
                         NgramGenerationStart{state.prompt_prefix_tokens, start.first_token, start.max_output_tokens});
  state.speculation_disabled = state.ngram.ngram_disabled;
  state.speculation_disable_reason = static_cast<std::uint8_t>(state.ngram.disable_reason);

  // Rotating sliding-window decode, bounded by the draft slack (beta) that rejected drafts of an
  // attached assistant may need to roll back; without one the rings keep no draft slack.
  const bool a = model.rotating_sliding_decode;
  const bool r = fastpath::rotating_sliding_decode_enabled();
  const bool b = fastpath::rotating_bounded_rollback_enabled();
  const std::uint64_t beta = model.rotating_draft_slack;
  const std::uint64_t bounded_slack = std::max<std::uint64_t>(beta, 8);
  bool rotating = false;
  std::uint64_t slack = 0;
  if (a && start.greedy) {
    rotating = true;
    slack = beta == 0 ? 0 : bounded_slack;
  } else if (a) {
    rotating = rotating_family(model) && r && b;
    slack = rotating ? bounded_slack : 0;
  } else if (r && beta == 0 && start.greedy && state.speculation_disabled && state.speculation_disable_reason != 2) {
    rotating = true;
  } else if (r) {
    rotating = rotating_family(model) && b;
    slack = rotating ? bounded_slack : 0;
  }
  state.rotating_sliding = rotating;
  state.rotating_slack = slack;
  state.cache.set_rotating(rotating, slack);

  // Direct pipeline start: greedy requests that decode through it get the second token's
  // forward in flight now. Penalised rows never take the pipeline (it is an arg-max).
  const bool thinking_budget_spent =
      model.think_end_token.has_value() && state.inside_thinking &&
      ((start.think_token_cap.has_value() && state.think_token_count >= *start.think_token_cap) ||
       (start.answer_reserve.has_value() && *start.answer_reserve >= start.max_output_tokens));
  const bool greedy_compatible = start.greedy || start.params.temperature <= 0.0f;
  // Rows that report log-probabilities decode one token per step from its logits instead.
  if (!thinking_budget_spent && greedy_compatible && !start.params.penalized() && start.max_output_tokens > 1 &&
      !state.report_logprobs) {
    const std::uint64_t t0 = monotonic_ns();
    state.pending_direct_token = start_direct_pipeline(model, start.first_token, state.cache);
    state.last_token = start.first_token;
    state.direct_pipeline_started = true;
    state.telemetry.add(CoreKey::DirectBootstrapSteps, 1);
    state.telemetry.add(CoreKey::DirectBootstrapWallUs, elapsed_us(t0, monotonic_ns()));
  }
}

}  // namespace zo::model
