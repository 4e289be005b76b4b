#include "model/execution/row_exact_group.h"

#include "base/check.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/execution/generation_ops.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/ngram_road.h"
#include "model/execution/stop_pipeline.h"
#include "model/fastpath/switches.h"
#include "model/speculation/ngram_control.h"

namespace zo::model {

using mlx_sys::MlxArray;

namespace {

std::uint32_t saturating_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace

bool batched_item_eligible(const BatchedEligibility& rule, std::size_t input_tokens, bool decode,
                           const core::RunnerRequestContext* ctx, bool mtp_bypass) {
  const auto allow = [&](bool x) { return !rule.mtp_active && x; };
  if (rule.mtp_active && !mtp_bypass) return false;
  if (!decode || input_tokens != 1 || ctx == nullptr) return false;
  if (ctx->workload_hints.max_think_tokens.has_value() || ctx->workload_hints.answer_reserve_tokens.has_value()) {
    return false;
  }
  // The first token comes from the prompt's prefill, never from batched work.
  if (ctx->output_len == 0) return false;
  // Log-probabilities come from each row's own logits on the single-token road.
  if (ctx->sampling.logprobs) return false;
  if (ctx->greedy) return true;
  const bool penalized = ctx->sampling.penalized();
  if (!(ctx->sampling.temperature > 0.0f)) return !penalized || allow(rule.sampling);
  const bool plain = !penalized && ctx->sampling.top_p >= 1.0f && ctx->sampling.top_k == 0;
  if (plain) return ctx->sampling.min_p_active() && allow(rule.sampling);
  if (ctx->sampling.min_p_active()) return allow(rule.sampling);
  if (ctx->sampling.top_k == 0 && !ctx->sampling.top_p_active()) return allow(rule.sampling);
  return !rule.mtp_active && !rule.gpu_topk && rule.sampling;
}

RowExactMode row_exact_mode(const ExecutionModel& model, const RequestState& state) {
  if (model.ngram_acceleration_disabled) return RowExactMode::kPlainDirect;
  if (state.ngram.ngram_disabled) {
    return state.ngram.disable_reason == NgramDisableReason::kLinearFallback ? RowExactMode::kLinearFallback
                                                                             : RowExactMode::kRequestDisabled;
  }
  return state.ngram.cooldown_remaining > 0 ? RowExactMode::kCooldown : RowExactMode::kNgramDrain;
}

std::uint32_t share_of(std::uint32_t total, std::size_t k, std::size_t i) {
  ZO_CHECK(i < k);
  const std::uint64_t base = total / k;
  return static_cast<std::uint32_t>(base + (i < total % k ? 1 : 0));
}

// One member of a group while it runs.
struct GroupRow {
  GroupRow(RequestState s, MlxArray p) : state(std::move(s)), pending(std::move(p)) {}
  RequestState state;
  MlxArray pending;
  std::size_t index = 0;
  core::RequestId id;
  std::uint32_t scheduled = 0;
  std::uint32_t generated = 0;
  std::uint32_t max_output = 1;
  bool ignore_eos = false;
  bool final_step = false;
  RowExactMode mode = RowExactMode::kPlainDirect;
  std::uint32_t token = 0;
  std::uint32_t read_us = 0;
  std::optional<MlxArray> next;  // the row's next pipeline step, once issued
  std::uint32_t forward_us = 0;
  std::uint32_t argmax_us = 0;
};

namespace {

// Per-row bookkeeping of the road at the start of a group step, as the single-row decode does it.
void begin_group_step(GroupRow& row) {
  RequestState& s = row.state;
  s.telemetry = ItemTelemetry{};
  s.decode_calls = saturating_inc(s.decode_calls);
  s.soft_close_thinking = false;
  if (s.rotating_sliding.has_value()) s.cache.set_rotating(*s.rotating_sliding, s.rotating_slack);
  switch (row.mode) {
    case RowExactMode::kRequestDisabled:
    case RowExactMode::kLinearFallback: ngram_note_disabled_step(s.ngram, s.ngram_telemetry); break;
    case RowExactMode::kCooldown:
      if (s.ngram.cooldown_remaining > 0) --s.ngram.cooldown_remaining;
      s.ngram_telemetry.cooldown_steps = saturating_inc(s.ngram_telemetry.cooldown_steps);
      break;
    case RowExactMode::kPlainDirect:
    case RowExactMode::kNgramDrain: break;
  }
}

// One evaluation for every row's in-flight token, then the reads; the evaluation's wall time.
std::uint32_t read_in_flight_tokens(std::vector<GroupRow>& rows) {
  std::vector<const MlxArray*> pending_refs;
  for (const GroupRow& row : rows) pending_refs.push_back(&row.pending);
  const std::uint64_t e0 = monotonic_ns();
  mlx_sys::eval(pending_refs);
  const std::uint32_t pending_us = elapsed_us(e0, monotonic_ns());
  for (GroupRow& row : rows) {
    const std::uint64_t r0 = monotonic_ns();
    row.token = row.pending.first_u32_unchecked();
    row.read_us = elapsed_us(r0, monotonic_ns());
  }
  return pending_us;
}

// How the group's next steps were issued.
struct NextSteps {
  std::size_t forward_rows = 0;
  std::uint32_t async_us = 0;
  std::uint32_t barrier_us = 0;  // ZO_MLX_DIRECT_PIPELINE_BARRIER: the synchronous evaluation
};

// Whether a row issues a next pipeline step: not when it drains for drafting or is final.
bool row_goes_on(const GroupRow& row) { return row.mode != RowExactMode::kNgramDrain && !row.final_step; }

// Builds the row's next single-row step. A model whose forward takes the token as an array
// builds it over the in-flight token itself; otherwise over the token read back.
void build_next_step(const ExecutionModel& model, GroupRow& row, bool from_pending) {
  const std::uint64_t f0 = monotonic_ns();
  MlxArray logits;
  if (from_pending) {
    logits = model.forward_device_token(row.pending, row.state.cache, row.state.cache.seq_len());
  } else {
    const std::uint32_t one[1] = {row.token};
    logits = model.forward(one, row.state.cache, row.state.cache.seq_len(), ForwardLogitsMode::Raw);
  }
  row.state.cache.advance(1);
  const std::uint64_t f1 = monotonic_ns();
  row.next = mlx_sys::ops::argmax(logits);
  row.forward_us = elapsed_us(f0, f1);
  row.argmax_us = elapsed_us(f1, monotonic_ns());
}

// Every row that goes on builds its own single-row step; one asynchronous evaluation issues
// them all (and with the barrier switch one synchronous evaluation waits for them).
NextSteps issue_next_steps(const ExecutionModel& model, std::vector<GroupRow>& rows, bool from_pending) {
  for (GroupRow& row : rows) {
    if (row_goes_on(row)) build_next_step(model, row, from_pending);
  }
  std::vector<const MlxArray*> next_refs;
  for (GroupRow& row : rows) {
    if (row.next.has_value()) next_refs.push_back(&*row.next);
  }
  NextSteps out;
  out.forward_rows = next_refs.size();
  if (out.forward_rows == 0) return out;
  const std::uint64_t a0 = monotonic_ns();
  mlx_sys::async_eval(next_refs);
  const std::uint64_t a1 = monotonic_ns();
  out.async_us = elapsed_us(a0, a1);
  if (fastpath::direct_pipeline_barrier_enabled()) {
    mlx_sys::eval(next_refs);
    out.barrier_us = elapsed_us(a1, monotonic_ns());
  }
  return out;
}

// The wall times a row's telemetry takes its share of.
struct GroupTimes {
  std::uint32_t group_us = 0;
  std::uint32_t pending_us = 0;
  NextSteps next;
};

// Takes a row's token into its state: the next pipeline step, the telemetry and the n-gram
// table. `prepared_i` counts the rows that issued a next step so far. True when the runtime's
// cache should be cleared after the group.
bool take_row_token(const ExecutionModel& model, GroupRow& row, const GroupTimes& times, std::size_t rows,
                    std::size_t i, std::size_t& prepared_i) {
  bool clear = false;
  RequestState& s = row.state;
  ItemTelemetry& t = s.telemetry;
  if (row.next.has_value()) {
    s.pending_direct_token = std::move(*row.next);
    const std::uint32_t old = s.direct_pipeline_run;
    s.direct_pipeline_run = saturating_inc(old);
    const std::uint32_t cadence = model.direct_clear_cache_cadence;
    if (cadence != 0 && (old == 0 || old % cadence == 0)) clear = true;
    t.add(CoreKey::DirectPipelineForwardWallUs, row.forward_us);
    t.add(CoreKey::DirectPipelineArgmaxWallUs, row.argmax_us);
    t.add(CoreKey::DirectPipelineAsyncEvalWallUs, share_of(times.next.async_us, times.next.forward_rows, prepared_i));
    t.add(CoreKey::DirectPipelineNextCompleteWallUs,
          share_of(times.next.barrier_us, times.next.forward_rows, prepared_i));
    ++prepared_i;
  }
  t.add(CoreKey::DirectPipelineSteps, 1);
  t.add(CoreKey::DirectPipelineWallUs, times.group_us);
  t.add(CoreKey::DirectPipelinePendingEvalWallUs, share_of(times.pending_us, rows, i));
  t.add(CoreKey::DirectPipelinePendingReadWallUs, row.read_us);
  t.add(CoreKey::DecodeSteps, 1);
  t.add(CoreKey::DecodeWallUs, times.group_us);

  switch (row.mode) {
    case RowExactMode::kCooldown: s.ngram_table.observe(row.token, false); break;
    case RowExactMode::kNgramDrain:
      s.ngram_table.observe(row.token, false);
      s.direct_pipeline_run = 0;
      break;
    case RowExactMode::kLinearFallback:
      s.ngram_table.observe(row.token, false);
      // Re-enabled, the request drafts on its next step, from a settled cache: the step just
      // issued goes again, as the single-row road resets its pipeline on re-enabling.
      if (maybe_reenable_linear_ngram_from_fallback_output(s.ngram, s.ngram_table, model.ngram_policy_variant, true)) {
        drop_pending_direct(s);
      }
      break;
    case RowExactMode::kRequestDisabled:
    case RowExactMode::kPlainDirect: break;
  }
  s.last_token = row.token;
  return clear;
}

// The stop pipeline and the row's update, as item execution does them.
MlxItemRun finish_group_row(const ExecutionModel& model, GroupRow& row) {
  RequestState& s = row.state;
  const std::span<const std::uint32_t> stop_tokens =
      row.ignore_eos ? std::span<const std::uint32_t>{} : std::span<const std::uint32_t>(model.terminal_tokens);
  StopCut cut = truncate_sampled_tokens_for_stop({row.token}, row.generated, row.max_output, stop_tokens);
  cut = apply_loop_detection_stop(std::move(cut), s.generated_tokens,
                                  loop_detection_settings_for(model.traits(), row.ignore_eos));
  // History and the thinking flag only: a group row has no thinking budget (eligibility keeps
  // capped and reserved rows out), so it forces no think end and counts no think tokens.
  if (!cut.stop_reason.has_value() || *cut.stop_reason == core::StopReason::LoopDetected) {
    for (const std::uint32_t t : cut.tokens) {
      s.generated_tokens.push_back(t);
      if (!model.think_start_token.has_value()) continue;
      if (t == *model.think_start_token) {
        s.inside_thinking = true;
      } else if (model.think_end_token.has_value() && t == *model.think_end_token) {
        s.inside_thinking = false;
      }
    }
  }
  take_ngram_telemetry(s);

  MlxItemRun run;
  run.telemetry = s.telemetry;
  run.telemetry.kv_usage = s.cache.usage_snapshot_with_layer_windows(model.layer_windows);
  run.telemetry.has_kv_usage = true;
  run.update = update_from_cut(row.id, row.scheduled, cut);
  return run;
}

// The rows whose state holds an in-flight pipeline token, taken out of the registry. A state
// with decided tokens waiting would emit one of those alone, so it stays out of the group.
std::vector<GroupRow> take_group_rows(
    const ExecutionModel& model, RequestStateRegistry& states,
    const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts) {
  std::vector<GroupRow> rows;
  for (const auto& [index, item] : members) {
    std::optional<RequestState> taken = states.take(item->request_id);
    if (!taken.has_value()) continue;
    if (!taken->pending_direct_token.has_value() || !taken->decided_tokens.empty()) {
      states.insert(item->request_id, std::move(*taken));
      continue;
    }
    MlxArray pending = std::move(*taken->pending_direct_token);
    taken->pending_direct_token.reset();
    GroupRow& row = rows.emplace_back(std::move(*taken), std::move(pending));
    row.index = index;
    row.id = item->request_id;
    row.scheduled = item->scheduled_token_count;
    auto c = contexts.find(item->request_id);
    const core::RunnerRequestContext* ctx = c == contexts.end() ? nullptr : c->second;
    if (ctx != nullptr) {
      row.generated = ctx->output_len;
      row.max_output = ctx->max_output_tokens;
      row.ignore_eos = ctx->sampling.ignore_eos;
    }
    row.final_step = static_cast<std::uint64_t>(row.generated) + 1 >= row.max_output;
    row.mode = row_exact_mode(model, row.state);
  }
  return rows;
}

}  // namespace

RowExactGroupResult MlxExecutionRunner::run_row_exact_coalesced_group(
    const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
    const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts) {
  RowExactGroupResult out;
  std::vector<GroupRow> rows = take_group_rows(model_, states_, members, contexts);
  // A group needs two rows; otherwise everything goes back untouched.
  if (rows.size() < 2) {
    for (GroupRow& row : rows) {
      row.state.pending_direct_token = std::move(row.pending);
      states_.insert(row.id, std::move(row.state));
    }
    return out;
  }

  const std::uint64_t group_start = monotonic_ns();
  for (GroupRow& row : rows) begin_group_step(row);
  GroupTimes times;
  if (model_.forward_device_token) {
    // The next steps are built over the in-flight tokens and issued first; then one
    // evaluation waits for all the in-flight tokens.
    times.next = issue_next_steps(model_, rows, /*from_pending=*/true);
    times.pending_us = read_in_flight_tokens(rows);
  } else {
    // This trunk takes host token ids: the in-flight tokens are read first (one evaluation
    // for all of them), then the next steps are built and issued together.
    times.pending_us = read_in_flight_tokens(rows);
    times.next = issue_next_steps(model_, rows, /*from_pending=*/false);
  }
  times.group_us = elapsed_us(group_start, monotonic_ns());
  out.forward_rows = static_cast<std::uint32_t>(times.next.forward_rows);

  bool clear = false;
  std::size_t prepared_i = 0;
  std::vector<std::pair<core::RequestId, RequestState>> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    GroupRow& row = rows[i];
    if (take_row_token(model_, row, times, rows.size(), i, prepared_i)) clear = true;
    // A pool sized by an explicit limit ran out: this row fails and its state goes; the
    // other rows complete.
    if (row.state.cache.pool_exhausted_under_explicit_cap()) {
      clear = true;
      out.runs.emplace_back(
          row.index,
          errored_item_run(row.id, "FA KV block pool exhausted under explicit ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS cap"));
      continue;
    }
    MlxItemRun run = finish_group_row(model_, row);
    if (!run.update.stop_reason.has_value()) {
      kept.emplace_back(row.id, std::move(row.state));
    } else if (*run.update.stop_reason != core::StopReason::LoopDetected) {
      clear = true;
    }
    out.runs.emplace_back(row.index, std::move(run));
  }

  // The requests that go on are back in the registry.
  for (auto& [id, state] : kept) states_.insert(id, std::move(state));
  rows.clear();
  if (clear) mlx_sys::transforms::clear_cache();
  // The profile snapshots are not taken here: the step takes them once after all its items and
  // stages (publish_step_telemetry), so the group's forwards are in its own step's profile.
  return out;
}

}  // namespace zo::model
