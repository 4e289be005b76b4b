// The MLX execution runner's set-up and its side operations: the execution model built from the
// weights (prefix caches, MTP cycle, block diffusion), construction, summaries, embeddings and the
// release of a request's state.
#include "model/execution/mlx_execution_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/ops.h"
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
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/profile/forward_profile.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_head.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model {
using core::RequestExecutionUpdate;
using core::RouteDecision;

namespace {

// The switch rule of the step dispatcher: "1", "on", "yes" or "true" in any case after
// trimming; unset gives the default; anything else is off.
bool dispatch_flag(std::string_view name, bool dflt) {
  auto v = base::env_var(name);
  if (!v.has_value()) return dflt;
  std::string_view s = *v;
  // Only these four characters are stripped, so "\ton \n" is read as "on". The view points into
  // the string held by v, which therefore has to outlive s.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return base::parse_flag(s);
}

}  // namespace

// On by default, so setting the variable to "0" or to an unrecognised word turns it off, while
// leaving it unset does not.
bool batched_decode_switch() { return dispatch_flag("ZO_MLX_BATCHED_DECODE", true); }

// Off by default: a misspelt value has the same effect as an unset variable.
bool batched_decode_sampling_switch() { return dispatch_flag("ZO_MLX_BATCHED_DECODE_SAMPLING", false); }

bool mtp_multirow_batch_switch() { return dispatch_flag("ZO_MLX_MTP_MULTIROW_BATCH", false); }

// Callers treat the negation as prefill, so an item in any mode other than Decode takes the
// prefill path in execute_item.
bool is_decode(const core::ExecutionItem& item) { return item.mode == core::ExecutionMode::Decode; }

// An item without a request context samples with the default settings.
SamplingParams params_of(const core::RunnerRequestContext* ctx) {
  return ctx == nullptr ? SamplingParams{} : ctx->sampling;
}

// The greedy flag of item execution.
bool greedy_of(const core::RunnerRequestContext* ctx) {
  // The default sampling settings are not consulted here: a missing context means greedy whatever
  // params_of returns for it.
  if (ctx == nullptr) return true;
  // Log-probabilities need each step's logits row, which the pipelined greedy roads never read.
  if (ctx->sampling.logprobs) return false;
  // The explicit flag outranks the sampling values, so a greedy request with temperature 0.8 is
  // still greedy. The log-probability test has to come before it, or such a request would be sent
  // down a road that yields no values.
  if (ctx->greedy) return true;
  // Zero temperature is not enough by itself. With temperature 0 and a repetition penalty of 1.1
  // the result is false, because the penalty can change which token scores highest. The penalty is
  // compared with a tolerance, so a value that differs from 1.0 only by float rounding still
  // counts as no penalty.
  return ctx->sampling.temperature <= 0.0f && ctx->sampling.top_k == 0 && ctx->sampling.top_p >= 1.0f &&
         std::fabs(ctx->sampling.repetition_penalty - 1.0f) < 1.1920929e-7f && ctx->sampling.no_repeat_ngram_size == 0;
}

// Stops at the first bad id and returns its message, which item_refusal passes on as the item's
// error. With a vocabulary of 1000, id 999 passes and id 1000 is refused; an empty span has
// nothing to refuse.
std::optional<std::string> out_of_vocabulary(std::span<const std::uint32_t> tokens, std::uint64_t vocab) {
  for (std::uint32_t t : tokens) {
    if (t >= vocab) {
      return "token id " + std::to_string(t) + " is outside the model vocabulary of " + std::to_string(vocab) +
             " tokens";
    }
  }
  return std::nullopt;
}

// Zero executed tokens keep the failed item from reporting progress, and the telemetry stays at
// its defaults. The request's state is not touched here, so a caller that has already taken it
// from the registry lets it go by returning this.
MlxItemRun errored_item_run(core::RequestId id, std::string error) {
  MlxItemRun run;
  run.update.request_id = id;
  run.update.error = std::move(error);
  run.update.tokens_executed = 0;
  return run;
}

// The caller passes the final decision on n-gram drafting, because it becomes part of the route
// policy stored with the caches.
std::shared_ptr<RunnerPrefixCaches> runner_prefix_caches_for(const ExecutionHost& runner, bool ngram_off) {
  const ModelConfig& c = *runner.config();
  auto caches = std::make_shared<RunnerPrefixCaches>(runner.prefix_cache_store(), runner.prefix_cache_budgets());
  caches->layer_count = c.layer_count;
  caches->layer_layout = runner.prefix_cache_layer_layout();
  caches->artifact_fingerprint = runner.artifact_fingerprint();
  caches->route_policy = prefix_cache_route_policy(ngram_off);
  caches->pool = runner.shared_fa_pool();
  // Both halves are needed: a host may share a pool while its eligibility still rules out native
  // blocks, and without a pool the eligibility counts for nothing.
  caches->native_eligible = caches->pool.has_value() && runner.pool_eligibility().native;
  // A window on one layer is enough, even when the model-wide setting is empty.
  caches->any_sliding_window =
      c.sliding_window.has_value() ||
      std::any_of(c.layers.begin(), c.layers.end(), [](const LayerConfig& l) { return l.sliding_window.has_value(); });
  caches->mla = c.mla.has_value();
  caches->linear_attention = c.linear_attention.has_value();
  // Zero stands for a model without linear attention.
  caches->full_attention_interval = c.linear_attention ? c.linear_attention->full_attention_interval : 0;
  caches->interval_linear_layers =
      c.linear_attention.has_value() && c.traits().layer_forward_route != core::LayerForwardRoute::NemotronH;
  // The family hooks run after the general fields are filled, so a hook can read them or replace
  // them. Without weights no hook runs.
  if (const std::shared_ptr<const ModelWeights>& w = runner.weights(); w != nullptr) {
    caches->family_modules = w->family_modules;
    for (const families::FamilyModule* f : families::family_modules_of(*w).modules) {
      if (f->kv_state.bind_caches != nullptr) f->kv_state.bind_caches(w, *caches);
    }
  }
  return caches;
}

// Fills in the facts and settings a request's execution reads, but installs no drafting or
// diffusion callbacks; create adds those afterwards through the install functions. Both the config
// and the weights of the host must exist, since they are dereferenced here.
ExecutionModel execution_model_for(const ExecutionHost& runner, ChunkForwardFn forward) {
  const ModelConfig& c = *runner.config();
  ExecutionModel m;
  m.family = c.model_family;
  m.family_facts = c.family_facts;
  m.layer_count = c.layer_count;
  m.layer_windows.resize(c.layer_count);
  for (std::size_t i = 0; i < m.layer_windows.size(); ++i) {
    // The model-wide window applies only to layers past the end of the per-layer list. A listed
    // layer without a window stays without one and does not fall back: with 4 layers and 3
    // entries, only layer 3 takes the model-wide value.
    m.layer_windows[i] = i < c.layers.size() ? c.layers[i].sliding_window : c.sliding_window;
  }
  m.vocab_size = c.vocab_size;
  m.hidden_size_per_layer_input = c.hidden_size_per_layer_input;
  m.think_start_token = c.think_start_token_id;
  m.think_end_token = c.think_end_token_id;
  m.terminal_tokens = runner.terminal_tokens();
  // A configured size of 0 becomes 1, so neither chunk size can describe a chunk without tokens.
  m.cold_prefill_chunk = std::max<std::uint64_t>(1, runner.prefill_chunks().cold);
  m.warm_prefill_chunk = std::max<std::uint64_t>(1, runner.prefill_chunks().warm_extend);
  m.direct_clear_cache_cadence = runner.direct_clear_cache_cadence();
  // A DeepSeek V4 cache cannot take back a rejected draft exactly: trimming a compressor below a
  // block that the draft completed drops the block's pending rows. Its requests decode plainly.
  m.ngram_acceleration_disabled =
      runner.disable_ngram() || fastpath::ngram_acceleration_disabled() || c.deepseek_v4.has_value();
  m.ngram_policy_variant = ngram_policy_variant_from_env();
  m.mtp_model_policy_code = runner.mtp_admission().policy_code;
  m.linear_attention = c.linear_attention.has_value();
  m.rotating_sliding_decode = runner.rotating_sliding_decode();
  const ModelWeights& w = *runner.weights();
  const std::shared_ptr<const families::AttachedDrafter> drafter = runner.attached_drafter();
  const bool head_drafter = mtp_policy_head_drafter(runner.mtp_admission().policy());
  // True when the attached drafter is the sole source of drafts: the policy drafts with a head,
  // but the weights carry none of the three kinds of head.
  const bool assistant_only =
      head_drafter && drafter && !w.mtp && !glm_mtp_head(w) && families::family_modules_of(w).draft_head(w) == nullptr;
  // A drafter of depth 4 gives a slack of 11. In the other cases the field keeps its default.
  if (assistant_only) m.rotating_draft_slack = std::uint64_t{drafter->hooks->depth(*drafter)} + 7;
  // False when the policy drafts with a head, unless the attached drafter is the sole source of
  // drafts.
  m.rotating_bounded = !head_drafter || assistant_only;
  m.mtp_enabled = runner.mtp_enabled();
  m.attached_drafter = drafter != nullptr;
  m.family_draft_head = families::family_modules_of(w).draft_head(w) != nullptr;
  m.routed_expert_count = c.expert_count;
  m.mtp_optimistic_start =
      !glm_mtp_head(w) && !m.family_draft_head && (mtp_optimistic_from_env() || mtp_auto_optimistic_enabled_from_env());
  // The throughput switch suffices alone; otherwise the relaxed verification and the projected
  // replay must both be switched on.
  const bool relaxed_verify =
      fastpath::qwen_linear_throughput_mtp_enabled() ||
      (fastpath::mtp_relaxed_target_verify_env() && fastpath::mtp_linear_projected_replay_env());
  // All the conditions must hold together. An admission that is not exact can still pass through
  // relaxed verification, but an output head that carries quantisation scales rules the model out.
  m.mtp_profitability_eligible = runner.mtp_enabled() && (runner.mtp_admission().exact || relaxed_verify) &&
                                 c.linear_attention.has_value() && w.mtp != nullptr && !mtp_skip_state_from_env() &&
                                 !w.lm_head.scales.has_value();
  m.family_modules = w.family_modules;
  m.generation_kind = c.generation_kind;
  m.block_diffusion = c.generation_kind == core::GenerationKind::BlockDiffusion;
  // The table is copied only if some layer has a setting. execute_item takes an empty table to
  // mean no quantisation, so a table of empty entries would needlessly be set on each request's
  // cache.
  if (std::any_of(c.kv_quant_specs.begin(), c.kv_quant_specs.end(), [](const auto& s) { return s.has_value(); })) {
    m.kv_quant_table = c.kv_quant_specs;
  }
  m.forward = std::move(forward);
  // This has to follow the assignment of ngram_acceleration_disabled above: the route policy must
  // see the final value, including the case where the model's architecture forces n-gram drafting
  // off.
  m.prefix_caches = runner_prefix_caches_for(runner, m.ngram_acceleration_disabled);
  return m;
}

// Gives the model its drafting cycle and the callbacks that prepare a head's cache. The callbacks
// capture shared pointers to the weights, config or drafter, so these live as long as the model
// can call them. An early return leaves the callbacks unset.
void install_mtp_cycle(const ExecutionHost& runner, ExecutionModel& model) {
  // The session's MTP policy decides first: disabled, or automatic on a head not certified to
  // draft by default, leaves the drafter off.
  if (!runner.mtp_enabled()) return;
  const MtpAdmission& a = runner.mtp_admission();
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  std::shared_ptr<const ModelConfig> config = runner.config();
  const bool family_head = families::family_modules_of(*weights).draft_head(*weights) != nullptr;
  const bool head = weights->mtp != nullptr || glm_mtp_head(*weights) != nullptr || family_head;
  std::shared_ptr<const families::AttachedDrafter> drafter = runner.attached_drafter();
  // Drafting needs something to draft with, a policy that uses it and a route marked safe; if one
  // is missing, mtp_cycle stays empty.
  if ((!head && !drafter) || !mtp_policy_head_drafter(a.policy()) || !a.route_safe) return;
  // execution_model_for applies the same test to mtp_optimistic_start, so a change to one has to
  // be made in the other to keep them in agreement.
  model.mtp_optimistic_allowance =
      !glm_mtp_head(*weights) && !family_head && (mtp_optimistic_from_env() || mtp_auto_optimistic_enabled_from_env());
  model.mtp_target_softmax_top_k = mtp_target_softmax_topk_from_env();
  model.mtp_cycle = [weights, config](MlxKVCache& cache, MtpCycleState& state, std::uint32_t primary,
                                      const MtpCycleRequest& request) {
    return run_mtp_decode(*weights, *config, cache, state, primary, request);
  };
  // Policy 2, and 3 under throughput MTP, draft without a confidence minimum by default.
  const bool zero_gate =
      a.policy() == MtpPolicyCode::QwenLinearDepthOne ||
      (a.policy() == MtpPolicyCode::QwenLinearDeep && fastpath::qwen_linear_throughput_mtp_enabled());
  // The early return matters: the callbacks further down prepare a cache for a head inside the
  // weights, which an attached drafter does not use.
  if (a.policy() == MtpPolicyCode::AttachedDrafter && drafter) {
    // Each call makes a new cycle state, so drafts, counters and telemetry are not shared between
    // requests; the drafter itself is shared.
    model.new_mtp_cycle_state = [drafter, config] {
      return std::make_shared<MtpCycleState>(MtpCycleState::for_drafter(drafter, config.get()));
    };
    return;
  }
  model.new_mtp_cycle_state = [weights, config, zero_gate] {
    auto s = std::make_shared<MtpCycleState>(MtpCycleState::for_head(*weights, config.get()));
    s->model_zero_gate = zero_gate;
    return s;
  };
  // A Qwen-style head's cache starts from the prompt's last rows.
  if (weights->mtp && !glm_mtp_head(*weights)) {
    // The window starts at the cache's current length, so the tokens are treated as following
    // those already held. The callback returns the logits together with the post-norm rows. Its
    // mere presence is also a signal: execute_item tests it when it sets up the prefill of media
    // that take the family encoder road.
    model.mtp_history_forward = [weights, config](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
      forward::WindowForward wf =
          forward::forward_all_positions_post_norm_last_lm_head(*config, *weights, tokens, cache, cache.seq_len());
      return std::pair{std::move(wf.logits), std::move(wf.post_norm)};
    };
    // Hands all the rows over in one call, where the family head's warm-up below goes row by row.
    model.mtp_warmup = [weights, config](MlxKVCache& head_cache, const MlxArray& rows,
                                         std::span<const std::uint32_t> tokens, std::uint64_t rope_base) {
      mtp_warmup_cache_kv_batched(*weights->mtp, rows, tokens, *weights, head_cache, *config, rope_base);
    };
  }
  // A family's own head (the DeepSeek V4 next-token block) starts from the rows of the prompt's
  // last chunk, folded one position at a time.
  const families::DraftHeadHooks* own = families::family_modules_of(*weights).draft_head(*weights);
  // The three kinds of head have an order of precedence: a family's own head is prepared here only
  // if the weights have neither an mtp block nor the head glm_mtp_head finds.
  if (own != nullptr && !weights->mtp && !glm_mtp_head(*weights)) {
    model.nextn_history_forward = [weights, config, own](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
      forward::WindowForward wf = own->verify_window(*config, *weights, tokens, cache, cache.seq_len());
      return std::pair{std::move(wf.logits), std::move(wf.post_norm)};
    };
    // A head whose depth limit is 0 gets no warm-up, though its history forward stays installed.
    if (own->depth_limit(*weights, config.get()) > 0) {
      model.nextn_warmup = [weights, config, own](MlxKVCache& head_cache, const MlxArray& rows,
                                                  std::span<const std::uint32_t> tokens, std::uint64_t rope_base) {
        const int32_t width = rows.shape()[2];
        // Each step's rotary position is the cache's length plus its offset: the base plus the
        // rows folded so far (the head cache starts empty).
        head_cache.set_position_offset(rope_base - std::min<std::uint64_t>(rope_base, head_cache.seq_len()));
        // Order matters, because each step extends the head cache that the next one reads. The
        // offset is set once before the loop, as the growing length supplies the rest of the
        // position.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          const auto r = static_cast<int32_t>(i);
          // The rows are laid out as batch, position, width. For i = 2 the slice runs from {0, 2,
          // 0} to {1, 3, width}, which is one row paired with token 2, so there must be at least
          // as many rows as tokens.
          const MlxArray row = mlx_sys::ops::slice(rows, {0, r, 0}, {1, r + 1, width}, {1, 1, 1});
          const MlxArray ids = forward::token_ids_array(tokens.subspan(i, 1));
          (void)own->step(*weights, *config, row, ids, head_cache);
        }
      };
    }
  }
}

// A Deraz Ariz model whose draft head attached drafts through its cursor when the session's
// MTP policy is on.
void install_flash_next_mtp(const ExecutionHost& runner, ExecutionModel& model) {
  // This policy is handled apart from install_mtp_cycle: the family module installs its own
  // cursor, and a model whose modules lack the hook is left unchanged.
  if (!runner.mtp_enabled() || runner.mtp_admission().policy() != MtpPolicyCode::DerazAriz) return;
  const std::shared_ptr<const ModelWeights> weights = runner.weights();
  for (const families::FamilyModule* f : families::family_modules_of(*weights).modules) {
    if (f->request.install_cursor != nullptr) f->request.install_cursor(weights, model);
  }
}

// Block-diffusion models with settings: each block opens after the cache's tokens, denoises
// until it converges or spends its budget, and is committed.
void install_diffusion_block(const ExecutionHost& runner, ExecutionModel& model) {
  std::shared_ptr<const ModelConfig> config = runner.config();
  // Without diffusion settings the callback stays empty, and item_refusal then turns away the
  // requests of a block-diffusion model.
  if (!model.block_diffusion || !config->diffusion) return;
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  // One call may finish a block or only part of it. The unfinished workspace lives in the
  // request's slots, not in this closure, so one closure serves all requests of the model.
  model.diffusion_block = [config, weights](const DiffusionRequestSlots& r, const DiffusionStopInputs& stop,
                                            std::optional<std::uint32_t> step_limit) {
    // A workspace left by an earlier call is continued; opening a new one would throw away the
    // steps already run.
    if (!r.workspace) {
      r.workspace =
          open_diffusion_block(*config, *config->diffusion, *weights, r.rng, r.cache.seq_len(), r.vocab_table);
    }
    DiffusionStepResult out;
    const DiffusionAdvanceReport a =
        advance_diffusion_workspace(*r.workspace, *config, *weights, r.cache, r.rng, r.vocab_table, step_limit);
    out.steps_run = a.steps_run;
    // With the step limit reached first, the caller gets the number of steps and no block, and the
    // workspace stays for the next call.
    if (!a.finished) return out;
    // The slot is emptied before the commit, so a commit that throws leaves no finished workspace
    // behind to be advanced again, and the next block opens from the cache's new length.
    DiffusionBlockWorkspace w = std::move(*r.workspace);
    r.workspace.reset();
    out.block = commit_diffusion_workspace(std::move(w), *config, *weights, r.cache, stop);
    return out;
  };
  if (const auto n = fastpath::diffusion_steps_per_engine_step()) {
    // Values too large for 32 bits are capped, since a plain cast would wrap: 4294967296 would
    // become 0. An unset switch leaves the model's default in place.
    model.diffusion_steps_per_engine_step = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
  }
}

// model_ is built from *runner_, so runner_ must be declared before model_ in the class: members
// are initialised in declaration order, whatever order this list has.
MlxExecutionRunner::MlxExecutionRunner(std::unique_ptr<ExecutionHost> runner, ChunkForwardFn forward)
    : runner_(std::move(runner)), model_(execution_model_for(*runner_, std::move(forward))) {}

// Builds the runner in stages: construction fixes the settings, the standard forwards and the
// optional features are then installed on the model, and the warm-ups come last so that they run
// with all of these in place. A new callback therefore has to be installed before the warm-ups.
std::unique_ptr<MlxExecutionRunner> MlxExecutionRunner::create(std::unique_ptr<ExecutionHost> runner) {
  // Made while the local pointer still owns the host; the next statement moves the host into the
  // runner, and later lines must go through out->runner_.
  ChunkForwardFn forward = standard_chunk_forward(*runner);
  auto out = std::make_unique<MlxExecutionRunner>(std::move(runner), std::move(forward));
  out->model_.forward_device_token = standard_device_token_forward(*out->runner_);
  out->model_.window_forward = standard_window_forward(*out->runner_);
  out->model_.greedy_window_forward = standard_greedy_window_forward(*out->runner_);
  out->model_.padded_prefill = standard_padded_prefill(out->runner_->config(), out->runner_->weights());
  out->model_.batched_decode = standard_batched_decode(out->runner_->config(), out->runner_->weights());
  install_mtp_cycle(*out->runner_, out->model_);
  install_flash_next_mtp(*out->runner_, out->model_);
  install_diffusion_block(*out->runner_, out->model_);
  out->set_media_prefill(standard_media_prefill_forward(*out->runner_), standard_media_splices(*out->runner_));
  out->run_generation_warmups();
  return out;
}

std::string MlxExecutionRunner::debug_description() const {
  // A model with 32 layers and a vocabulary of 1000 gives "MlxRunner { layers: 32, vocab: 1000 }",
  // the text the pretty form expands.
  return "MlxRunner { layers: " + std::to_string(model_.layer_count) + ", vocab: " + std::to_string(model_.vocab_size) +
         " }";
}

std::string MlxExecutionRunner::debug_description_pretty() const { return base::expand_debug(debug_description()); }

std::optional<core::NativeModelBindingSummary> MlxExecutionRunner::native_model_binding_summary() const {
  return runner_->native_model_binding_summary();
}

bool MlxExecutionRunner::native_expert_streaming_active() const { return runner_->weights()->expert_pager != nullptr; }

std::optional<std::string> MlxExecutionRunner::embedding_refusal() const {
  return embedding::embedding_graph_refusal(*runner_->config(), *runner_->weights());
}

base::Result<std::vector<float>> MlxExecutionRunner::embed(const std::vector<std::uint32_t>& tokens,
                                                           core::EmbeddingPooling pooling, bool normalize) {
  // The refusal is checked first, so a model without an embedding graph returns its reason before
  // any forward runs.
  if (auto refusal = embedding_refusal()) return base::err(std::move(*refusal));
  try {
    return embedding::embed(embedding::EmbedModel{runner_->config(), runner_->weights(), embed_caches_.get()}, tokens,
                            pooling, normalize);
  } catch (const std::exception& e) {
    // A forward failure fails this call only.
    mlx_sys::transforms::clear_cache();
    return base::err(std::string(e.what()));
  }
}

base::Result<std::vector<std::vector<float>>> MlxExecutionRunner::embed_batch(
    const std::vector<std::vector<std::uint32_t>>& sequences, core::EmbeddingPooling pooling, bool normalize) {
  // All the work, with its refusal and its exception handling, happens in embed_batch_flat; a
  // failure there is returned from here unchanged. The loop then copies each row of the matrix, in
  // order, into its own vector.
  ZO_TRY(core::EmbeddingMatrix m, embed_batch_flat(sequences, pooling, normalize));
  std::vector<std::vector<float>> rows;
  rows.reserve(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) rows.push_back(m.row(i));
  return rows;
}

base::Result<core::EmbeddingMatrix> MlxExecutionRunner::embed_batch_flat(
    const std::vector<std::vector<std::uint32_t>>& sequences, core::EmbeddingPooling pooling, bool normalize) {
  if (auto refusal = embedding_refusal()) return base::err(std::move(*refusal));
  try {
    return embedding::embed_batch_flat(
        embedding::EmbedModel{runner_->config(), runner_->weights(), embed_caches_.get()}, sequences, pooling,
        normalize);
  } catch (const std::exception& e) {
    // One failing sequence fails the whole batch: no partial matrix is returned.
    mlx_sys::transforms::clear_cache();
    return base::err(std::string(e.what()));
  }
}

void MlxExecutionRunner::release_request_state(core::RequestId id) {
  // The rest of the state (its caches and buffers) goes while the registry is locked.
  std::optional<mlx_sys::MlxArray> pending = states_.drop_keeping_pending(id);
  {
    // The decode session is shared and guarded by its own mutex. The inner block ends the lock
    // before the evaluation below, so waiting for the device does not hold up other users of the
    // session.
    base::MutexLock lock(runner_->batched_decode_mutex());
    runner_->batched_decode_session().remove(id.value);
  }
  // No device work may still refer to the in-flight token when it is freed.
  if (pending.has_value()) mlx_sys::eval({&*pending});
}

// Used by run_item when the registry holds nothing for the request, either because it is new or
// because its state was released.
RequestState MlxExecutionRunner::fresh_state(core::RequestId id, const core::RunnerRequestContext* context) const {
  const std::uint64_t seed = context != nullptr ? context->sampling.seed : 0;
  // The request id goes in beside the seed, and a missing context counts as seed 0. This generator
  // is built even when it is replaced below, because the saved state is restored together with the
  // seeded flag taken from it.
  SamplingRng rng = SamplingRng::for_request(seed, id.value);
  // A request whose state was released while it went on (the engine preempts a request that
  // outgrows the KV pool and recomputes it later) continues its draws where its last step left
  // them. Reseeding here would replay the generator from its first draw, so a seeded request
  // would emit different tokens after a preemption than it does when it runs uninterrupted.
  if (context != nullptr && context->sampler_state)
    rng = SamplingRng::from_state(*context->sampler_state, rng.seeded());
  // A preempted request gets its sampler back here but not its cached rows: execute_item sees a
  // cache length of 0 and rebuilds them from the item's context tokens.
  RequestState state(runner_->new_request_cache(), rng);
  return state;
}

}  // namespace zo::model
