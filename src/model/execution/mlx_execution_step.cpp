// One engine step of the MLX execution runner as a list of stages: the exactness scopes and start
// decisions, the assistant-group and row-exact batched stages, the remaining items one by one, and
// the step's route decisions and telemetry; also the generation warm-ups.
#include "model/execution/mlx_execution_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/env.h"
#include "base/log.h"
#include "base/saturating.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/stream.h"
#include "model/embedding/embed_forward.h"
#include "model/embedding/embed_ops.h"
#include "model/execution/batched_decode.h"
#include "model/execution/decode.h"
#include "model/execution/diffusion_road.h"
#include "model/execution/generation_ops.h"
#include "model/execution/generation_state.h"
#include "model/execution/mlx_execution_runner_internal.h"
#include "model/execution/multimodal_prefill.h"
#include "model/execution/ngram_road.h"
#include "model/execution/prefix_restore.h"
#include "model/execution/row_exact_group.h"
#include "model/execution/step_telemetry.h"
#include "model/execution/stop_pipeline.h"
#include "model/execution/text_prefill.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/moe_experts.h"
#include "model/profile/forward_profile.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_draft.h"
#include "model/speculation/mtp_head.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model {
using core::RequestExecutionUpdate;
using core::RouteDecision;

// The state of one engine step while its stages run.
struct MlxExecutionRunner::StepRun {
  StepRun(const core::RunnerInput& in, std::vector<RouteDecision>& d)
      : input(in), items(in.execution_batch.items), decisions(d), consumed(items.size(), false) {
    for (const auto& c : in.request_contexts) contexts.emplace(c.request_id, &c);
    for (const auto& m : in.multimodal_inputs) media.emplace(m.request_id, &m.inputs);
  }

  const core::RunnerRequestContext* context_of(core::RequestId id) const {
    auto c = contexts.find(id);
    return c == contexts.end() ? nullptr : c->second;
  }

  // Takes one item's result; a failed item's telemetry is all zero.
  void merge(MlxItemRun run) {
    telemetry.merge(run.telemetry);
    out.updates.push_back(std::move(run.update));
  }

  const core::RunnerInput& input;
  const std::vector<core::ExecutionItem>& items;
  std::vector<RouteDecision>& decisions;
  std::unordered_map<core::RequestId, const core::RunnerRequestContext*> contexts;
  std::unordered_map<core::RequestId, const core::RequestMultimodalInputs*> media;
  std::vector<bool> consumed;  // by item index: a grouped stage executed it
  core::RunnerOutput out;
  StepTelemetry telemetry;
  bool batched = false;  // the batched decode switch
  BatchedSessionStageResult session_stage;
  // The MTP multi-row mode: greedy rows of a depth-1 linear-attention head decode in the batched
  // session with their MTP suspended.
  bool mtp_multirow = false;
  std::uint32_t mtp_multirow_candidates = 0;
  std::uint32_t assistant_rows = 0;  // rows of the coalesced assistant group
  std::uint32_t row_exact_rows = 0;
  std::uint32_t row_exact_forward_rows = 0;
  bool exact_scope = false;  // the step runs with exact linear-attention projections
};

// While the runner drafts with MTP, a step runs under two thread-local scopes of the
// linear-attention layers: exact projections (the admission's exact profile; in a step without
// decode items only when verification is not relaxed) and the relaxed verification session
// (ZO_MLX_QWEN_LINEAR_THROUGHPUT_MTP, or ZO_MLX_MTP_RELAXED_TARGET_VERIFY with projected replay).
// A step made only of decode rows whose MTP is off or suspended runs under neither, as plain
// decoding does; so does every step of a runner that does not draft with MTP.
std::pair<bool, bool> MlxExecutionRunner::step_exactness_scopes(const StepRun& step) const {
  if (!mtp_decoding_enabled()) return {false, false};
  bool all_mtp_off = !step.items.empty();
  bool any_decode = step.items.empty();
  for (const core::ExecutionItem& item : step.items) {
    any_decode = any_decode || is_decode(item);
    all_mtp_off = all_mtp_off && is_decode(item);
  }
  if (all_mtp_off) {
    std::unordered_set<core::RequestId> off;
    states_.for_each([&](core::RequestId id, const RequestState& s) {
      if (s.mtp_off || s.mtp_batch_suspended) off.insert(id);
    });
    for (const core::ExecutionItem& item : step.items) all_mtp_off = all_mtp_off && off.contains(item.request_id);
  }
  if (all_mtp_off) return {false, false};
  const bool relaxed = fastpath::qwen_linear_throughput_mtp_enabled() ||
                       (fastpath::mtp_relaxed_target_verify_env() && fastpath::mtp_linear_projected_replay_env());
  const bool exact = runner_->mtp_admission().exact && (any_decode || !relaxed);
  return {exact, relaxed};
}

core::RunnerOutput MlxExecutionRunner::run(core::RunnerInput input) {
  core::RouteMetadata route = input.execution_batch.route_metadata;
  StepRun step(input, route.crossover_decisions);
  // Expert layers also run outside a step on this thread (embedding calls, the construction
  // warm-ups), and only a step takes the paging-failure slot. A failure left there by such a call
  // belongs to it; kept, it would fail every request of this step with another call's error.
  (void)layers::take_paging_failure();
  reset_selected_read_stats();
  prefix_step_ = PrefixStepKey{input.execution_batch.model_id, input.block_size_tokens};
  // The scopes hold for the whole step and get their old values back when it returns (also when
  // an exception unwinds through it).
  const auto [exact, relaxed] = step_exactness_scopes(step);
  step.exact_scope = exact;
  const fastpath::ScopedQwenLinearMtpExact exact_scope(exact);
  const fastpath::ScopedThreadFlag relaxed_scope(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession, relaxed);
  const MtpPolicyCode mtp_kind = publish_start_decisions(step);
  decide_mtp_multirow(step, mtp_kind);
  step.batched = batched_decode_switch();
  if (step.batched) run_assistant_group_stage(step);
  note_batched_decode_rejections(step, mtp_kind);
  if (step.batched && runner_->batched_decode_rejection_reasons().empty() && model_.batched_decode) {
    step.session_stage = run_batched_session_stage(input, step.contexts, step.consumed, step.out.updates,
                                                   step.decisions, step.mtp_multirow);
  }
  if (step.batched && model_.traits().row_exact_batching) run_row_exact_stage(step);
  const bool quiet = quiet_decode_step(step.items);
  if (!quiet) publish_stage_decisions(step, mtp_kind);
  run_remaining_items(step);
  publish_step_telemetry(step, quiet);
  fail_step_on_paging_failure(step);

  core::RunnerOutput& out = step.out;
  out.step_id = input.execution_batch.step_id;
  out.route_metadata = std::move(route);
  std::uint32_t total = 0;
  for (const core::ExecutionItem& item : step.items) total += item.scheduled_token_count;
  out.executed_token_count = total;
  out.kv_block_count = 0;
  out.execution_status = core::ExecutionStatus::Success;
  return std::move(out);
}

void publish_mtp_policy_decisions(std::vector<core::RouteDecision>& decisions, const MtpAdmission& mtp,
                                  bool mtp_decoding_enabled) {
  using K = MtpPolicyCode;
  const K k = mtp.policy();
  const bool route_safe = mtp_policy_route_safe(k);
  const bool throughput = mtp.throughput_default;
  const bool qwen_linear = mtp_policy_qwen_linear(k);
  const bool gate_default_present = k == K::QwenLinearDepthOne || (k == K::QwenLinearDeep && throughput);
  bool certified = true;
  if (k == K::QwenDense || qwen_linear) certified = mtp.runtime.certified_default_on();
  if (k == K::DerazAriz) certified = false;
  IndexedRouteDecisions index(decisions);
  index.upsert("zo_mlx_mtp_model_policy", mtp.policy_code);
  index.upsert("zo_mlx_mtp_model_policy_depth", mtp.depth);
  index.upsert("zo_mlx_mtp_model_policy_route_safe", route_safe ? 1 : 0);
  index.upsert("zo_mlx_mtp_model_policy_active", (mtp_decoding_enabled && k != K::None && route_safe) ? 1 : 0);
  index.upsert("zo_mlx_qwen_linear_mtp_certification_candidate", qwen_linear ? 1 : 0);
  index.upsert("zo_mlx_deepseek_v4_mtp_certification_candidate", k == K::DeepseekV4Candidate ? 1 : 0);
  index.upsert("zo_mlx_deepseek_v4_mtp_direct_fallback", k == K::DeepseekV4DirectFallback ? 1 : 0);
  index.upsert("zo_mlx_mtp_model_gate_default_present", gate_default_present ? 1 : 0);
  index.upsert("zo_mlx_mtp_model_gate_default_x1000", 0);
  index.upsert("zo_mlx_mtp_certified_default_on", certified ? 1 : 0);
  index.upsert("zo_mlx_mtp_runtime_enabled_by_default", mtp.runtime.enabled_by_default ? 1 : 0);
  index.upsert("zo_mlx_mtp_runtime_optimized", mtp.runtime.optimized ? 1 : 0);
  index.upsert("zo_mlx_mtp_runtime_measured_speedup_x1000", mtp.runtime.measured_speedup_x1000.value_or(0));
  index.upsert("zo_mlx_qwen_linear_throughput_mtp", throughput ? 1 : 0);
  index.upsert("zo_mlx_flash_next_mtp_certification_candidate", k == K::DerazAriz ? 1 : 0);
  index.upsert("zo_mlx_flash_next_mtp_attach_failed", mtp.deraz_ariz_sidecar_unattached ? 1 : 0);
}

void publish_qwen_linear_default_decisions(std::vector<core::RouteDecision>& decisions, const MtpAdmission& mtp,
                                           bool mtp_decoding_enabled) {
  const MtpPolicyCode k = mtp.policy();
  // A depth-1 linear head drafts with its acceptance gate at zero by default; a deeper one only
  // as the throughput profile.
  bool gate_zero = false;
  if (mtp_decoding_enabled && k == MtpPolicyCode::QwenLinearDepthOne) gate_zero = true;
  if (mtp_decoding_enabled && k == MtpPolicyCode::QwenLinearDeep) gate_zero = mtp.throughput_default;
  core::upsert_route_decision(decisions, "zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default", gate_zero ? 1 : 0);
  if (k == MtpPolicyCode::QwenLinearDirectFallback) {
    core::upsert_route_decision(decisions, "zo_mlx_qwen_linear_mtp_direct_fallback", 1);
  }
}

MtpPolicyCode MlxExecutionRunner::publish_start_decisions(StepRun& step) const {
  std::vector<RouteDecision>& d = step.decisions;
  const MtpAdmission& mtp = runner_->mtp_admission();
  const MtpPolicyCode k = mtp.policy();
  core::upsert_route_decision(d, "zo_mlx_generation_kind", static_cast<std::uint32_t>(model_.generation_kind));
  if (const std::optional<core::LayerForwardRoute> route = model_.family_facts.layer_route_for(model_.family)) {
    core::upsert_route_decision(d, "zo_mlx_layer_forward_route", core::reported_route_code(*route));
  }
  if (!step.items.empty()) {
    core::upsert_route_decision(d, "zo_mlx_generation_work_unit",
                                static_cast<std::uint32_t>(step.items.front().work_unit));
  }
  core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_exact_eligible", mtp.linear_candidate ? 1 : 0);
  core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_exact_enabled", mtp.exact ? 1 : 0);
  core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_exact_active", step.exact_scope ? 1 : 0);
  core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_exact_selection", mtp.exact_profile_selection);
  publish_mtp_policy_decisions(d, mtp, mtp_decoding_enabled());
  publish_qwen_linear_default_decisions(d, mtp, mtp_decoding_enabled());
  return k;
}

void MlxExecutionRunner::decide_mtp_multirow(StepRun& step, MtpPolicyCode mtp_kind) const {
  const bool linear_head = mtp_kind == MtpPolicyCode::QwenLinearDepthOne || mtp_kind == MtpPolicyCode::QwenLinearDeep;
  if (!mtp_multirow_batch_switch() || !mtp_decoding_enabled() || !linear_head || runner_->mtp_admission().depth != 1) {
    return;
  }
  std::uint32_t candidates = 0;
  for (const core::ExecutionItem& item : step.items) {
    const core::RunnerRequestContext* ctx = step.context_of(item.request_id);
    if (!is_decode(item) || item.input_tokens.size() != 1 || ctx == nullptr || ctx->output_len == 0) continue;
    const SamplingParams params = params_of(ctx);
    if (ctx->greedy || (params.temperature <= 0.0f && !params.penalized())) ++candidates;
  }
  step.mtp_multirow = candidates >= 2;
  if (step.mtp_multirow) step.mtp_multirow_candidates = candidates;
}

void MlxExecutionRunner::note_batched_decode_rejections(StepRun& step, MtpPolicyCode mtp_kind) const {
  std::uint32_t decode_rows = 0;
  for (const core::ExecutionItem& item : step.items) {
    if (is_decode(item) && item.input_tokens.size() == 1) ++decode_rows;
  }
  if (decode_rows <= 1) return;
  if (!step.batched) {
    step.decisions.push_back(RouteDecision{"zo_mlx_batched_decode_rejected_flag_disabled", decode_rows});
    return;
  }
  // Rows that draft with MTP stay out of the session unless the multi-row mode takes them.
  if (mtp_kind != MtpPolicyCode::None && mtp_decoding_enabled() && !step.mtp_multirow) {
    if (decode_rows > step.assistant_rows) {
      step.decisions.push_back(
          RouteDecision{"zo_mlx_batched_decode_rejected_mtp_requested", decode_rows - step.assistant_rows});
    }
    return;
  }
  for (const std::string& reason : runner_->batched_decode_rejection_reasons()) {
    step.decisions.push_back(RouteDecision{"zo_mlx_batched_decode_rejected_" + reason, decode_rows});
  }
}

void MlxExecutionRunner::run_assistant_group_stage(StepRun& step) {
  const ModelWeights& w = *runner_->weights();
  const std::shared_ptr<const families::AttachedDrafter> drafter = runner_->attached_drafter();
  if (!drafter || !model_.mtp_cycle || w.mtp || glm_mtp_head(w) ||
      families::family_modules_of(w).draft_head(w) != nullptr || mtp_skip_state_from_env() ||
      !runner_->assistant_coalesce_allowed()) {
    return;
  }
  const families::DrafterHooks& hooks = *drafter->hooks;
  std::vector<std::pair<std::size_t, const core::ExecutionItem*>> members;
  for (std::size_t i = 0; i < step.items.size(); ++i) {
    const core::ExecutionItem& item = step.items[i];
    // An item carrying media inputs in this step takes its encoder road through the per-item
    // path; the group's text-only window forward would drop its media.
    if (step.consumed[i] || step.media.contains(item.request_id)) continue;
    if (!hooks.group_item_eligible(item, step.context_of(item.request_id))) continue;
    bool ready = false;
    // A request whose adaptive draft-confidence gate is live drafts by its own cycle.
    states_.with_state(item.request_id, [&](RequestState& s) {
      ready = hooks.group_row_ready(s) && s.mtp_cycle && s.mtp_cycle->adaptive_gate.mode == 2;
    });
    if (ready) members.emplace_back(i, &item);
  }
  if (members.size() < 2) return;
  std::vector<std::pair<std::size_t, MlxItemRun>> runs = hooks.run_group(*this, members, step.contexts);
  step.assistant_rows = static_cast<std::uint32_t>(runs.size());
  for (auto& [index, run] : runs) {
    step.consumed[index] = true;
    step.merge(std::move(run));
  }
}

// Row-exact coalesced groups: greedy rows whose direct pipeline has a step in flight advance
// together with one evaluation for the group. A row draining its pipeline to join the batched
// session runs alone instead: the group would start its next pipeline step again, so the row
// would hold a step in flight on every step and never join the session it was sent to.
void MlxExecutionRunner::run_row_exact_stage(StepRun& step) {
  std::unordered_set<core::RequestId> with_pending;
  states_.for_each([&](core::RequestId id, const RequestState& s) {
    if (s.pending_direct_token.has_value() && !s.drain_pipeline_to_join) with_pending.insert(id);
  });
  const BatchedEligibility rule{mtp_decoding_enabled(), batched_decode_sampling_switch(),
                                fastpath::decode_sampling_gpu_topk_enabled()};
  std::vector<std::pair<std::size_t, const core::ExecutionItem*>> members;
  for (std::size_t i = 0; i < step.items.size(); ++i) {
    const core::ExecutionItem& item = step.items[i];
    if (step.consumed[i] || !with_pending.contains(item.request_id)) continue;
    const core::RunnerRequestContext* ctx = step.context_of(item.request_id);
    if (!batched_item_eligible(rule, item.input_tokens.size(), is_decode(item), ctx, false)) continue;
    // Only rows whose single decode would take the pipeline join, so the group gives the
    // tokens the row gives alone: unpenalised greedy rows without media.
    const SamplingParams params = params_of(ctx);
    const bool pipeline_row =
        !params.penalized() && (greedy_of(ctx) || (model_.ngram_acceleration_disabled && params.temperature <= 0.0f));
    // A row with media inputs still prefills through its encoder road, never a decode group.
    if (!pipeline_row || step.media.contains(item.request_id)) continue;
    // A token beyond the vocabulary would gather outside the embedding table in the group's
    // forward; the item runs alone, where it fails with its own error text.
    if (out_of_vocabulary(item.input_tokens, model_.vocab_size)) continue;
    members.emplace_back(i, &item);
  }
  if (members.size() < 2) return;
  RowExactGroupResult group = run_row_exact_coalesced_group(members, step.contexts);
  step.row_exact_rows = static_cast<std::uint32_t>(group.runs.size());
  step.row_exact_forward_rows = group.forward_rows;
  for (auto& [index, run] : group.runs) {
    step.consumed[index] = true;
    step.merge(std::move(run));
  }
}

void fail_updates_with_paging_failure(std::vector<core::RequestExecutionUpdate>& updates, const std::string& failure) {
  for (core::RequestExecutionUpdate& update : updates) {
    update.output_token.reset();
    update.output_tokens.clear();
    update.output_logprobs.clear();
    update.tokens_executed = 0;
    update.error = failure;
  }
}

// A streamed expert layer that could not page its stacks in gave zeros instead of failing the
// forward; every request of the step ran on those zeros, so every one fails with the first
// recorded text; the engine core then releases their states with the failed requests.
void MlxExecutionRunner::fail_step_on_paging_failure(StepRun& step) {
  std::optional<std::string> failure = layers::take_paging_failure();
  if (!failure) return;
  ZO_ERROR(kExpertPagingLogTarget, "expert paging failed during the step; failing its requests error={}", *failure);
  fail_updates_with_paging_failure(step.out.updates, *failure);
}

// A step of single-token decodes with the decode route telemetry switched off reports little.
bool MlxExecutionRunner::quiet_decode_step(const std::vector<core::ExecutionItem>& items) {
  bool all_single_decode = true;
  for (const core::ExecutionItem& item : items) {
    all_single_decode = all_single_decode && is_decode(item) && item.input_tokens.size() == 1;
  }
  return all_single_decode && fastpath::skip_decode_route_telemetry();
}

void MlxExecutionRunner::publish_stage_decisions(StepRun& step, MtpPolicyCode mtp_kind) const {
  std::vector<RouteDecision>& d = step.decisions;
  if (step.session_stage.consumed_rows != 0) {
    d.push_back(RouteDecision{"zo_mlx_batched_decode_rows", step.session_stage.consumed_rows});
  }
  if (step.session_stage.stepped_rows != 0) {
    d.push_back(RouteDecision{"zo_mlx_batched_decode_forward_rows", step.session_stage.stepped_rows});
  }
  if (step.row_exact_rows != 0) {
    d.push_back(RouteDecision{"zo_mlx_row_exact_coalesced_decode_rows", step.row_exact_rows});
    d.push_back(RouteDecision{"zo_mlx_row_exact_coalesced_decode_forward_rows", step.row_exact_forward_rows});
    d.push_back(RouteDecision{"zo_mlx_row_exact_coalesced_decode_eval_barriers", 1});
  }
  if (step.assistant_rows != 0) {
    d.push_back(RouteDecision{"zo_mlx_gemma4_assistant_mtp_coalesced_verify_rows", step.assistant_rows});
    d.push_back(RouteDecision{"zo_mlx_gemma4_assistant_mtp_coalesced_verify_forward_rows", step.assistant_rows});
    d.push_back(RouteDecision{"zo_mlx_gemma4_assistant_mtp_coalesced_verify_eval_barriers", 1});
  }
  if (step.mtp_multirow) {
    d.push_back(RouteDecision{"zo_mlx_mtp_multirow_batch_candidate_rows", step.mtp_multirow_candidates});
  }
  if (step.session_stage.mtp_suspended_rows != 0) {
    d.push_back(RouteDecision{"zo_mlx_mtp_multirow_batch_suspended_rows", step.session_stage.mtp_suspended_rows});
  }
  d.push_back(RouteDecision{"zo_mtp_available", mtp_kind != MtpPolicyCode::None ? 1u : 0u});
  d.push_back(RouteDecision{"zo_mtp_requested", mtp_decoding_enabled() ? 1u : 0u});
}

// Stages the batched prefill, then runs every item no grouped stage took, alone.
void MlxExecutionRunner::run_remaining_items(StepRun& step) {
  BatchedPrefillSettings prefill_settings;
  prefill_settings.enabled = fastpath::batched_prefill_enabled();
  prefill_settings.max_rows = fastpath::batched_prefill_max_rows();
  prefill_settings.token_budget = fastpath::batched_prefill_token_budget_override();
  StagedPrefills staged = stage_batched_prefill(model_, prefill_settings, step.input, step.contexts, step.decisions);
  for (std::size_t i = 0; i < step.items.size(); ++i) {
    if (step.consumed[i]) continue;
    const core::ExecutionItem& item = step.items[i];
    auto m = step.media.find(item.request_id);
    std::optional<StagedBatchedPrefill> own;
    if (auto node = staged.extract(item.request_id)) own = std::move(node.mapped());
    step.merge(run_item(item, step.context_of(item.request_id), m == step.media.end() ? nullptr : m->second,
                        own.has_value() ? &*own : nullptr));
  }
  staged.clear();
}

void MlxExecutionRunner::publish_step_telemetry(StepRun& step, bool quiet) const {
  IndexedRouteDecisions index(step.decisions);
  TelemetryFacts facts = runner_->model_telemetry_facts();
  const SelectedReadStats reads = take_selected_read_stats();
  facts.selected_expert_gathers = reads.gathers;
  facts.selected_expert_bytes = reads.bytes;
  if (const std::shared_ptr<const ModelWeights>& w = runner_->weights()) {
    facts.flash_next_verifier_schedule = families::family_modules_of(*w).verifier_schedule_code(*w);
  }
  // Taking the profiles resets their counters, also in a quiet step that publishes none of them.
  // They are taken once for the step, after every item, rather than by each item run alone: the
  // grouped stages (batched session, row-exact and assistant groups) take none, so per item their
  // forwards would land in whichever item runs alone next, possibly in a later step, and a step
  // would publish another step's work. Summed over a step of items that all run alone, the two
  // give the same totals.
  step.telemetry.take_forward_profiles(facts.family_modules);
  // The debug summary goes out before the publication.
  if (mtp_debug_summary_enabled()) {
    for (const std::string& line : step.telemetry.debug_summary_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  step.telemetry.publish(index, facts, quiet);
}

void MlxExecutionRunner::run_generation_warmups() {
  // Without a chunk forward there is no decode or prefill step to run (the steps below would
  // call an empty function).
  if (!runner_->generation_warmups_apply() || !model_.forward) return;
  // Embedding models never decode: besides the two embedding families, a model served with the
  // embedding generation kind only runs embedding forwards, so a decode step warms nothing it
  // uses. A block-diffusion model does warm up: its context prefill and commit run the same
  // causal forward these steps compile.
  if (model_.traits().embedding_model || model_.generation_kind == core::GenerationKind::Embedding) return;
  // The warm-ups run in the verify profile the runner was built in, as its construction did.
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact_scope;
  if (const std::optional<bool> exact = construction_exact_scope(runner_->mtp_admission())) {
    exact_scope.emplace(*exact);
  }
  // A cache of the warm-up's own: with the FA block pool switched on, over a private pool of
  // 16-token blocks (the configured block count), so that the paged paths are the ones warmed.
  const std::optional<FaPoolConfig> pool = fa_pool_config_from_env();
  MlxKVCache cache = pool ? MlxKVCache::new_with_fa_block_pool(model_.layer_count, pool->pool_config())
                          : MlxKVCache::new_with_fa_pool(model_.layer_count, std::nullopt);
  SamplingRng rng = SamplingRng::for_request(0, 0);
  SamplingBuffers buffers;
  const SamplingParams greedy{};
  SamplerInputs sampler{greedy, {}, rng, buffers};
  (void)decode_step_with_sampling_buffers(model_, 0, cache, sampler);
  cache.reset();
  const std::vector<std::uint64_t> lengths =
      generation_warmup_prompt_lengths(*runner_->config(), runner_->prefill_chunks());
  for (std::uint64_t len : lengths) {
    const std::vector<std::uint32_t> zeros(len, 0);
    (void)chunked_prefill_with_sampling_buffers(model_, zeros, cache, model_.cold_prefill_chunk, sampler);
    if (len == 34 || len == lengths.back()) {
      mlx_sys::MlxArray pending = start_direct_pipeline_capturing(model_, 0, cache);
      DirectPipelineStep step = advance_direct_pipeline_capturing_with_timings(model_, pending, cache);
      mlx_sys::eval({&step.next_pending});
    }
    cache.reset();
  }
  // The MTP head drafts once on a scratch cache of its own (the draft is discarded), so the
  // first request does not pay for building the draft path either.
  if (const std::shared_ptr<const ModelWeights>& weights = runner_->weights(); weights && weights->mtp) {
    warm_up_mtp_draft(*weights, *runner_->config());
  }
  // The first request's profile must not carry the warm-up's stage times and counters.
  discard_profile_records(model_.family_modules);
  generation_warmed_up_ = true;
}

}  // namespace zo::model
