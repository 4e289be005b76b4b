#include "model/execution/mlx_execution_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/env.h"
#include "base/log.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/stream.h"
#include "model/embedding/embed_forward.h"
#include "model/embedding/embed_ops.h"
#include "model/execution/batched_decode.h"
#include "model/execution/decode.h"
#include "model/execution/diffusion_road.h"
#include "model/execution/generation_ops.h"
#include "model/execution/generation_state.h"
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
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return base::parse_flag(s);
}

bool batched_decode_switch() { return dispatch_flag("ZO_MLX_BATCHED_DECODE", true); }
bool batched_prefill_switch() { return dispatch_flag("ZO_MLX_BATCHED_PREFILL", false); }
bool batched_decode_sampling_switch() { return dispatch_flag("ZO_MLX_BATCHED_DECODE_SAMPLING", false); }
bool mtp_multirow_batch_switch() { return dispatch_flag("ZO_MLX_MTP_MULTIROW_BATCH", false); }

bool is_decode(const core::ExecutionItem& item) { return item.mode == core::ExecutionMode::Decode; }

// An item without a request context samples with the default settings.
SamplingParams params_of(const core::RunnerRequestContext* ctx) {
  return ctx == nullptr ? SamplingParams{} : ctx->sampling;
}

// The greedy flag of item execution.
bool greedy_of(const core::RunnerRequestContext* ctx) {
  if (ctx == nullptr) return true;
  // Log-probabilities need each step's logits row, which the pipelined greedy roads never read.
  if (ctx->sampling.logprobs) return false;
  if (ctx->greedy) return true;
  return ctx->sampling.temperature <= 0.0f && ctx->sampling.top_k == 0 && ctx->sampling.top_p >= 1.0f &&
         std::fabs(ctx->sampling.repetition_penalty - 1.0f) < 1.1920929e-7f && ctx->sampling.no_repeat_ngram_size == 0;
}

std::optional<std::string> out_of_vocabulary(std::span<const std::uint32_t> tokens, std::uint64_t vocab) {
  for (std::uint32_t t : tokens) {
    if (t >= vocab) {
      return "token id " + std::to_string(t) + " is outside the model vocabulary of " + std::to_string(vocab) +
             " tokens";
    }
  }
  return std::nullopt;
}

constexpr const char* kExpertPagingLogTarget = "vi_vazare_rur::expert_stream";

}  // namespace

MlxItemRun errored_item_run(core::RequestId id, std::string error) {
  MlxItemRun run;
  run.update.request_id = id;
  run.update.error = std::move(error);
  run.update.tokens_executed = 0;
  return run;
}

std::shared_ptr<RunnerPrefixCaches> runner_prefix_caches_for(const ExecutionHost& runner, bool ngram_off) {
  const ModelConfig& c = *runner.config();
  auto caches = std::make_shared<RunnerPrefixCaches>(runner.prefix_cache_store(), runner.prefix_cache_budgets());
  caches->layer_count = c.layer_count;
  caches->layer_layout = runner.prefix_cache_layer_layout();
  caches->artifact_fingerprint = runner.artifact_fingerprint();
  caches->route_policy = prefix_cache_route_policy(ngram_off);
  caches->pool = runner.shared_fa_pool();
  caches->native_eligible = caches->pool.has_value() && runner.pool_eligibility().native;
  caches->any_sliding_window =
      c.sliding_window.has_value() ||
      std::any_of(c.layers.begin(), c.layers.end(), [](const LayerConfig& l) { return l.sliding_window.has_value(); });
  caches->mla = c.mla.has_value();
  caches->linear_attention = c.linear_attention.has_value();
  caches->full_attention_interval = c.linear_attention ? c.linear_attention->full_attention_interval : 0;
  if (const std::shared_ptr<const ModelWeights>& w = runner.weights(); w != nullptr) {
    caches->family_modules = w->family_modules;
    for (const families::FamilyModule* f : families::family_modules_of(*w).modules) {
      if (f->kv_state.bind_caches != nullptr) f->kv_state.bind_caches(w, *caches);
    }
  }
  return caches;
}

ExecutionModel execution_model_for(const ExecutionHost& runner, ChunkForwardFn forward) {
  const ModelConfig& c = *runner.config();
  ExecutionModel m;
  m.family = c.model_family;
  m.family_facts = c.family_facts;
  m.layer_count = c.layer_count;
  m.vocab_size = c.vocab_size;
  m.hidden_size_per_layer_input = c.hidden_size_per_layer_input;
  m.think_start_token = c.think_start_token_id;
  m.think_end_token = c.think_end_token_id;
  m.terminal_tokens = runner.terminal_tokens();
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
  if (mtp_policy_head_drafter(runner.mtp_admission().policy()) && drafter && !w.mtp && !glm_mtp_head(w) &&
      families::family_modules_of(w).draft_head(w) == nullptr) {
    m.rotating_draft_slack = std::uint64_t{drafter->hooks->depth(*drafter)} + 7;
  }
  m.family_modules = w.family_modules;
  m.generation_kind = c.generation_kind;
  m.block_diffusion = c.generation_kind == core::GenerationKind::BlockDiffusion;
  if (std::any_of(c.kv_quant_specs.begin(), c.kv_quant_specs.end(), [](const auto& s) { return s.has_value(); })) {
    m.kv_quant_table = c.kv_quant_specs;
  }
  m.forward = std::move(forward);
  m.prefix_caches = runner_prefix_caches_for(runner, m.ngram_acceleration_disabled);
  return m;
}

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
  if ((!head && !drafter) || !mtp_policy_head_drafter(a.policy()) || !a.route_safe) return;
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
  if (a.policy() == MtpPolicyCode::Gemma4Assistant && drafter) {
    model.new_mtp_cycle_state = [drafter] {
      return std::make_shared<MtpCycleState>(MtpCycleState::for_drafter(drafter));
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
    model.mtp_history_forward = [weights, config](std::span<const std::uint32_t> tokens, MlxKVCache& cache) {
      forward::WindowForward wf =
          forward::forward_all_positions_post_norm_last_lm_head(*config, *weights, tokens, cache, cache.seq_len());
      return std::pair{std::move(wf.logits), std::move(wf.post_norm)};
    };
    model.mtp_warmup = [weights, config](MlxKVCache& head_cache, const MlxArray& rows,
                                         std::span<const std::uint32_t> tokens, std::uint64_t rope_base) {
      mtp_warmup_cache_kv_batched(*weights->mtp, rows, tokens, *weights, head_cache, *config, rope_base);
    };
  }
}

// A Deraz Ariz model whose draft head attached drafts through its cursor when the session's
// MTP policy is on.
void install_flash_next_mtp(const ExecutionHost& runner, ExecutionModel& model) {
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
  if (!model.block_diffusion || !config->diffusion) return;
  std::shared_ptr<const ModelWeights> weights = runner.weights();
  model.diffusion_block = [config, weights](const DiffusionRequestSlots& r, const DiffusionStopInputs& stop,
                                            std::optional<std::uint32_t> step_limit) {
    if (!r.workspace) {
      r.workspace =
          open_diffusion_block(*config, *config->diffusion, *weights, r.rng, r.cache.seq_len(), r.vocab_table);
    }
    DiffusionStepResult out;
    const DiffusionAdvanceReport a =
        advance_diffusion_workspace(*r.workspace, *config, *weights, r.cache, r.rng, r.vocab_table, step_limit);
    out.steps_run = a.steps_run;
    if (!a.finished) return out;
    DiffusionBlockWorkspace w = std::move(*r.workspace);
    r.workspace.reset();
    out.block = commit_diffusion_workspace(std::move(w), *config, *weights, r.cache, stop);
    return out;
  };
  if (const auto n = fastpath::diffusion_steps_per_engine_step()) {
    model.diffusion_steps_per_engine_step = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
  }
}

MlxExecutionRunner::MlxExecutionRunner(std::unique_ptr<ExecutionHost> runner, ChunkForwardFn forward)
    : runner_(std::move(runner)), model_(execution_model_for(*runner_, std::move(forward))) {}

std::unique_ptr<MlxExecutionRunner> MlxExecutionRunner::create(std::unique_ptr<ExecutionHost> runner) {
  ChunkForwardFn forward = standard_chunk_forward(*runner);
  auto out = std::make_unique<MlxExecutionRunner>(std::move(runner), std::move(forward));
  out->model_.forward_device_token = standard_device_token_forward(*out->runner_);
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
  return "MlxRunner { layers: " + std::to_string(model_.layer_count) + ", vocab: " + std::to_string(model_.vocab_size) +
         " }";
}

std::optional<core::NativeModelBindingSummary> MlxExecutionRunner::native_model_binding_summary() const {
  return runner_->native_model_binding_summary();
}

bool MlxExecutionRunner::native_expert_streaming_active() const { return runner_->weights()->expert_pager != nullptr; }

std::optional<std::string> MlxExecutionRunner::embedding_refusal() const {
  return embedding::embedding_graph_refusal(*runner_->config(), *runner_->weights());
}

base::Result<std::vector<float>> MlxExecutionRunner::embed(const std::vector<std::uint32_t>& tokens,
                                                           core::EmbeddingPooling pooling, bool normalize) {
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
    mlx_sys::transforms::clear_cache();
    return base::err(std::string(e.what()));
  }
}

void MlxExecutionRunner::release_request_state(core::RequestId id) {
  std::optional<mlx_sys::MlxArray> pending;
  if (auto state = states_.take(id)) {
    pending = std::move(state->pending_direct_token);
    state->pending_direct_token.reset();
    // The rest of the state (its cache) is dropped here.
  }
  {
    base::MutexLock lock(runner_->batched_decode_mutex());
    runner_->batched_decode_session().remove(id.value);
  }
  // No device work may still refer to the in-flight token when it is freed.
  if (pending.has_value()) mlx_sys::eval({&*pending});
}

RequestState MlxExecutionRunner::fresh_state(core::RequestId id, const core::RunnerRequestContext* context) const {
  const std::uint64_t seed = context != nullptr ? context->sampling.seed : 0;
  RequestState state(runner_->new_request_cache(), SamplingRng::for_request(seed, id.value));
  return state;
}

// What one item's execution derives from its request context.
struct MlxExecutionRunner::ItemCall {
  ItemCall(const ExecutionModel& model, const core::ExecutionItem& item, const core::RunnerRequestContext* ctx)
      : context(ctx),
        params(params_of(ctx)),
        greedy(greedy_of(ctx)),
        ignore_eos(ctx != nullptr && ctx->sampling.ignore_eos),
        stop_tokens(ignore_eos ? std::span<const std::uint32_t>{}
                               : std::span<const std::uint32_t>(model.terminal_tokens)),
        generated(ctx != nullptr ? ctx->output_len : 0),
        max_output(ctx != nullptr ? ctx->max_output_tokens : 1),
        completes_prompt(ctx == nullptr ||
                         static_cast<std::uint64_t>(ctx->processed_prompt_tokens) + item.scheduled_token_count >=
                             ctx->prompt_len),
        // The thinking budget comes with the request's workload hints.
        think_cap(ctx != nullptr ? ctx->workload_hints.max_think_tokens : std::nullopt),
        answer_reserve(ctx != nullptr ? ctx->workload_hints.answer_reserve_tokens : std::nullopt) {}

  const core::RunnerRequestContext* context;
  SamplingParams params;
  bool greedy;
  bool ignore_eos;
  std::span<const std::uint32_t> stop_tokens;
  std::uint32_t generated;
  std::uint32_t max_output;
  bool completes_prompt;
  std::optional<std::uint32_t> think_cap;
  std::optional<std::uint32_t> answer_reserve;
  bool has_media = false;
  const core::RequestMultimodalInputs* media = nullptr;
  // The family's media splice of a multimodal prefill item.
  std::optional<MediaSplice> media_splice;
};

MlxItemRun MlxExecutionRunner::run_item(const core::ExecutionItem& item, const core::RunnerRequestContext* context,
                                        const core::RequestMultimodalInputs* media,
                                        const StagedBatchedPrefill* staged) {
  const core::RequestId id = item.request_id;
  if (auto refusal = item_refusal(item, media)) return errored_item_run(id, std::move(*refusal));
  ItemCall call(model_, item, context);
  call.has_media = media != nullptr && media->present_provider_count() > 0;
  call.media = call.has_media ? media : nullptr;
  if (call.has_media && !is_decode(item)) {
    const std::vector<std::uint32_t> prompt = multimodal_full_prompt(item.context_tokens, item.input_tokens);
    if (auto refusal = multimodal_prefill_refusal(families::family_modules_or_none(model_.family_modules), *media,
                                                  prompt, call.completes_prompt)) {
      return errored_item_run(id, std::move(*refusal));
    }
    if (model_.media_splice_for && model_.media_prefill_forward) call.media_splice = model_.media_splice_for(*media);
    if (!call.media_splice)
      return errored_item_run(
          id, multimodal_encoder_missing_message(families::family_modules_or_none(model_.family_modules), *media));
  }

  // The request's state, out of the registry for the whole item.
  std::optional<RequestState> taken = states_.take(id);
  RequestState state = taken.has_value() ? std::move(*taken) : fresh_state(id, context);
  state.telemetry = ItemTelemetry{};
  state.report_logprobs = context != nullptr && context->sampling.logprobs;
  state.step_logprobs.clear();

  std::vector<std::uint32_t> tokens;
  try {
    tokens = execute_item(item, call, staged, state);
  } catch (const std::exception& e) {
    // A forward or evaluation failure fails this item only; the state goes with it.
    mlx_sys::transforms::clear_cache();
    return errored_item_run(id, e.what());
  }
  // A pool sized by an explicit limit ran out: the request fails rather than silently
  // continuing on dense storage the limit was meant to bound.
  if (state.cache.pool_exhausted_under_explicit_cap()) {
    mlx_sys::transforms::clear_cache();
    return errored_item_run(id, "FA KV block pool exhausted under explicit ZO_MLX_FA_KV_BLOCK_POOL_MAX_BLOCKS cap");
  }
  return finish_item(item, call, std::move(state), std::move(tokens));
}

std::optional<std::string> MlxExecutionRunner::item_refusal(const core::ExecutionItem& item,
                                                            const core::RequestMultimodalInputs* media) const {
  if (item.input_tokens.empty()) return "empty token slice";
  const int providers = media != nullptr ? media->present_provider_count() : 0;
  if (providers > 1) return "multimodal request may select only one provider schema";
  if (model_.generation_kind == core::GenerationKind::BlockDiffusion) {
    if (!model_.diffusion_block) return "block diffusion decoding is not supported yet";
  }
  if (model_.generation_kind == core::GenerationKind::Embedding) {
    return "generation with an embedding model is not supported yet";
  }
  // Token ids outside the vocabulary would index past the embedding table.
  if (auto bad = out_of_vocabulary(item.input_tokens, model_.vocab_size)) return bad;
  if (auto bad = out_of_vocabulary(item.context_tokens, model_.vocab_size)) return bad;
  if (!model_.forward) return "native MLX request execution is not supported yet";
  return std::nullopt;
}

std::vector<std::uint32_t> MlxExecutionRunner::execute_item(const core::ExecutionItem& item, const ItemCall& call,
                                                            const StagedBatchedPrefill* staged, RequestState& state) {
  const std::uint64_t restore_start = monotonic_ns();
  // Media keeps a request away from the prefix caches unless ZO_MLX_MULTIMODAL_PREFIX_REUSE is
  // on; then a cached prefix is reused only under the same media key (the media's digests under
  // this model's identity). A media prefill probes its whole prompt, whatever prefix the engine
  // core claimed, and takes only a prefix that holds all its media rows.
  const bool media_prefill = !is_decode(item) && call.media_splice.has_value();
  std::optional<std::uint64_t> media_end;
  std::optional<core::ExecutionItem> whole_prompt;
  if (media_prefill) {
    media_end = multimodal_media_end(families::family_modules_or_none(model_.family_modules), *call.media);
    whole_prompt = item;
    whole_prompt->input_tokens = multimodal_full_prompt(item.context_tokens, item.input_tokens);
    whole_prompt->context_tokens.clear();
    whole_prompt->reused_prefix_tokens = 0;
  }
  RestoreRequest restore_req{whole_prompt ? *whole_prompt : item, call.context, call.params, prefix_step_.model_id,
                             prefix_step_.block_size};
  if (!call.has_media) {
    restore_req.cursor_road =
        families::family_modules_or_none(model_.family_modules).cursor_road(model_, call.params, call.greedy);
  }
  if (call.has_media) {
    restore_req.use_caches = fastpath::multimodal_prefix_reuse_enabled();
    restore_req.media_identity =
        core::request_media_key(call.media, runner_->artifact_fingerprint().value_or(runner_->model_root()));
    if (media_prefill) restore_req.media_floor = media_end.value_or(0);
  }
  // A block-diffusion prompt keeps no first token: its snapshots carry none and a held token
  // is never used (the blocks generate the output).
  const bool diffusion = static_cast<bool>(model_.diffusion_block);
  MlxPrefixCacheTelemetry restore = restore_reused_prefix_state(model_, state, restore_req);
  if (model_.prefix_caches) {
    // A restore that stopped short of the claimed prefix leaves the claimed tokens after it to
    // the prefill as well.
    std::uint64_t new_tokens = item.input_tokens.size();
    const std::uint64_t held = state.cache.seq_len();
    if (!is_decode(item) && held > 0 && held < item.position_start) new_tokens += item.position_start - held;
    release_native_blocks_for_item(*model_.prefix_caches, state.cache, new_tokens, restore);
  }
  state.telemetry.add(CoreKey::PrefillPrefixCacheWallUs, elapsed_us(restore_start, monotonic_ns()));
  state.telemetry.prefix_cache.merge_from(restore);

  // The model's KV quantisation applies to every request cache (layers convert on their next
  // append; a paged layer is demoted at once).
  if (!model_.kv_quant_table.empty()) state.cache.set_kv_quant_table(model_.kv_quant_table);

  apply_rotating_sliding(item, call.greedy, state);

  if (!is_decode(item) && call.media_splice) {
    const MultimodalPrefillRequest req{call.context,
                                       call.params,
                                       call.greedy,
                                       call.think_cap,
                                       call.answer_reserve,
                                       prefix_step_.model_id,
                                       prefix_step_.block_size,
                                       restore_req.media_identity,
                                       media_end};
    auto first = run_multimodal_prefill(model_, state, multimodal_full_prompt(item.context_tokens, item.input_tokens),
                                        *call.media_splice, req);
    // A media error fails this item only (run_item reports the text).
    if (!first.ok()) throw std::runtime_error(first.error());
    return {*first};
  }
  if (!is_decode(item)) {
    TextPrefillRequest req{item,           call.context,          call.params,
                           call.greedy,    call.completes_prompt, restore.warmup_tokens,
                           call.think_cap, call.answer_reserve,   diffusion ? nullptr : staged};
    // A block-diffusion prefill only fills the cache: the blocks generate the output.
    req.yields_token = !diffusion;
    req.prefix_model_id = prefix_step_.model_id;
    req.prefix_block_size = prefix_step_.block_size;
    req.prefix_store = restore_req.use_caches && !call.has_media;
    if (auto first = run_text_prefill(model_, state, req)) return {*first};
    return {};
  }
  const std::uint64_t t0 = monotonic_ns();
  std::vector<std::uint32_t> tokens;
  if (diffusion) state.held_first_token.reset();
  // The engine schedules more than the one input token only for a request whose state it
  // released to free KV memory (it has generated, and its item carries the whole context).
  if (!diffusion && item.scheduled_token_count > 1 && call.generated > 0 && state.cache.seq_len() == 0 &&
      item.context_tokens.size() >= 2 && item.context_tokens.back() == item.input_tokens.front()) {
    rebuild_preempted_context(item, call, state);
  }
  if (call.generated == 0 && state.held_first_token.has_value()) {
    const std::uint32_t first = *state.held_first_token;
    state.held_first_token.reset();
    initialize_generation_state(
        model_, state,
        GenerationStart{call.max_output, first, call.greedy, call.params, call.think_cap, call.answer_reserve});
    tokens = {first};
  } else {
    const std::uint64_t remaining = call.max_output > call.generated ? call.max_output - call.generated : 0;
    DecodeRequest req{item.input_tokens,
                      call.params,
                      call.greedy,
                      call.stop_tokens,
                      call.context,
                      call.think_cap,
                      call.answer_reserve,
                      static_cast<std::uint64_t>(call.generated) + 1 >= call.max_output,
                      remaining};
    tokens = decode_one(model_, state, req);
  }
  state.drain_pipeline_to_join = false;
  state.telemetry.add(CoreKey::DecodeSteps, 1);
  state.telemetry.add(CoreKey::DecodeWallUs, elapsed_us(t0, monotonic_ns()));
  return tokens;
}

void MlxExecutionRunner::rebuild_preempted_context(const core::ExecutionItem& item, const ItemCall& call,
                                                   RequestState& state) const {
  const std::vector<std::uint32_t>& context = item.context_tokens;
  const std::size_t generated = std::min<std::size_t>(call.generated, context.size() - 1);
  const std::size_t prompt_len = context.size() - generated;
  // The prompt goes into the cache as the request's first prefill computed it, yielding no
  // token: the same chunks from an empty cache.
  core::ExecutionItem prompt = item;
  prompt.mode = core::ExecutionMode::Prefill;
  prompt.work_unit = core::WorkUnit::PrefillChunk;
  prompt.input_tokens.assign(context.begin(), context.begin() + static_cast<std::ptrdiff_t>(prompt_len));
  prompt.context_tokens.clear();
  prompt.position_start = 0;
  prompt.position_end = static_cast<std::uint32_t>(prompt_len);
  prompt.scheduled_token_count = prompt.position_end;
  prompt.reused_prefix_tokens = 0;
  prompt.reused_prefix_blocks = 0;
  apply_rotating_sliding(prompt, call.greedy, state);  // as the request's first prefill chose
  TextPrefillRequest req{prompt, call.context,   call.params,         call.greedy, true,
                         0,      call.think_cap, call.answer_reserve, nullptr};
  req.yields_token = false;
  req.prefix_store = false;
  (void)run_text_prefill(model_, state, req);
  // Every output token but the newest is fed again as the one-row decode step that first
  // consumed it, so the cache holds what the uninterrupted decode held and the continuation is
  // the one the request has alone. A prefill over these tokens would compute them with other
  // arithmetic and could change a greedy answer.
  for (std::size_t i = prompt_len; i + 1 < context.size(); ++i) {
    const std::uint32_t one[1] = {context[i]};
    (void)model_.forward(one, state.cache, state.cache.seq_len(), ForwardLogitsMode::Raw);
    state.cache.advance(1);
    eval_kv_refs(state.cache);
  }
  // The decode starts from the newest token as a prefill's first token would; the thinking
  // flag and the drafting table see every token so far.
  state.prompt_prefix_tokens.assign(context.begin(), context.end() - 1);
  initialize_generation_state(model_, state,
                              GenerationStart{call.max_output, item.input_tokens.front(), call.greedy, call.params,
                                              call.think_cap, call.answer_reserve});
  state.prompt_prefix_tokens.assign(context.begin(), context.begin() + static_cast<std::ptrdiff_t>(prompt_len));
  state.generated_tokens.assign(context.begin() + static_cast<std::ptrdiff_t>(prompt_len), context.end());
  if (model_.think_start_token.has_value()) {
    bool inside = false;
    std::uint32_t count = 0;
    for (std::uint32_t t : context) {
      if (t == *model_.think_start_token) {
        inside = true;
        count = 0;
      } else if (model_.think_end_token.has_value() && t == *model_.think_end_token) {
        inside = false;
      } else if (inside) {
        ++count;
      }
    }
    state.inside_thinking = inside;
    state.think_token_count = count;
  }
}

// The rotating sliding-window settings are decided once, by the request's first item; a
// prefill records them, a first decode does not.
void MlxExecutionRunner::apply_rotating_sliding(const core::ExecutionItem& item, bool greedy,
                                                RequestState& state) const {
  if (state.rotating_sliding.has_value()) {
    state.cache.set_rotating(*state.rotating_sliding, state.rotating_slack);
    return;
  }
  bool on = false;
  std::uint64_t slack = 0;
  if (is_decode(item)) {
    on = model_.rotating_sliding_decode && greedy;
    slack = on ? 8 : 0;
  } else {
    bool allowed = fastpath::rotating_sliding_prefill_enabled();
    if (!allowed) allowed = fastpath::sibling_prefill_rotation().value_or(false);
    on = allowed && model_.rotating_sliding_decode && greedy;
    slack = on ? std::max<std::uint64_t>(model_.warm_prefill_chunk, 64) : 0;
    state.rotating_sliding = on;
    state.rotating_slack = slack;
  }
  state.cache.set_rotating(on, slack);
}

// The stop pipeline, the item's telemetry and update; the state goes back to the registry only
// while the request goes on.
MlxItemRun MlxExecutionRunner::finish_item(const core::ExecutionItem& item, const ItemCall& call, RequestState state,
                                           std::vector<std::uint32_t> tokens) {
  std::vector<std::uint32_t> sampled;
  if (state.report_logprobs) sampled = tokens;
  StopCut cut = truncate_sampled_tokens_for_stop(std::move(tokens), call.generated, call.max_output, call.stop_tokens);
  cut = apply_loop_detection_stop(std::move(cut), state.generated_tokens,
                                  loop_detection_settings_for(model_.traits(), call.ignore_eos));
  const bool forced_close = apply_thinking_and_history(
      state, cut,
      ThinkingControls{model_.think_start_token, model_.think_end_token, call.think_cap, call.answer_reserve,
                       call.context != nullptr, call.generated, call.max_output});
  // A block-diffusion cache holds the committed block beyond the token the close replaced.
  if (forced_close && model_.diffusion_block && !cut.stop_reason.has_value()) {
    try {
      settle_diffusion_thinking_close(model_, state);
    } catch (const std::exception& e) {
      mlx_sys::transforms::clear_cache();
      return errored_item_run(item.request_id, e.what());
    }
  }

  // A token the pipeline put in place of the sampled one (a forced think end) has no value.
  std::vector<std::optional<float>> logprobs;
  if (state.report_logprobs) {
    for (std::size_t i = 0; i < cut.tokens.size(); ++i) {
      const bool same = i < sampled.size() && sampled[i] == cut.tokens[i] && i < state.step_logprobs.size();
      logprobs.push_back(same ? state.step_logprobs[i] : std::nullopt);
    }
  }

  take_ngram_telemetry(state);
  MlxItemRun run;
  run.telemetry = state.telemetry;
  if (state.mtp_cycle) {
    run.telemetry.mtp = state.mtp_cycle->telemetry;
    run.telemetry.has_mtp = true;
    run.telemetry.assistant = state.mtp_cycle->assistant_counters;
  }
  for (const families::FamilyModule* f : families::family_modules_or_none(model_.family_modules).modules) {
    if (f->request.report_telemetry != nullptr) f->request.report_telemetry(model_, state, run.telemetry);
  }
  const std::vector<std::optional<std::uint64_t>> windows(model_.layer_count);
  run.telemetry.kv_usage = state.cache.usage_snapshot_with_layer_windows(windows);
  run.telemetry.has_kv_usage = true;

  // The schedule progress of block diffusion goes out with this item only.
  DiffusionProgress progress{state.diffusion_progress_steps, state.diffusion_progress_finished,
                             state.diffusion_progress_phase};
  state.diffusion_progress_phase.reset();
  if (!cut.stop_reason.has_value()) {
    states_.insert(item.request_id, std::move(state));
  } else {
    mlx_sys::transforms::clear_cache();
  }

  run.update = update_from_cut(item.request_id, item.scheduled_token_count, cut);
  apply_diffusion_progress(progress, run.update);
  run.update.output_logprobs = std::move(logprobs);
  return run;
}

MlxItemRun MlxExecutionRunner::finish_decode_row(const core::ExecutionItem& item,
                                                 const core::RunnerRequestContext* context, RequestState state,
                                                 std::vector<std::uint32_t> tokens) {
  return finish_item(item, ItemCall(model_, item, context), std::move(state), std::move(tokens));
}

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
  (void)layers::take_paging_failure();  // a failure of an earlier step was already reported
  reset_selected_read_stats();
  prefix_step_ = PrefixStepKey{input.execution_batch.model_id, input.block_size_tokens};
  // The scopes hold for the whole step and get their old values back when it returns (also when
  // an exception unwinds through it). A runner without MTP leaves them as they are.
  const auto [exact, relaxed] = step_exactness_scopes(step);
  step.exact_scope = exact;
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact_scope;
  std::optional<fastpath::ScopedThreadFlag> relaxed_scope;
  if (mtp_decoding_enabled()) {
    exact_scope.emplace(exact);
    relaxed_scope.emplace(fastpath::ThreadFlag::kQwenLinearMtpRelaxedSession, relaxed);
  }
  const MtpPolicyCode mtp_kind = publish_start_decisions(step);
  decide_mtp_multirow(step, mtp_kind);
  run_assistant_group_stage(step);
  step.batched = batched_decode_switch();
  note_batched_decode_rejections(step, mtp_kind);
  if (step.batched && runner_->batched_decode_rejection_reasons().empty() && model_.batched_decode) {
    // The batched session's rows share one forward: no exact projections there.
    const fastpath::ScopedQwenLinearMtpExact batched_exact(false);
    step.session_stage = run_batched_session_stage(input, step.contexts, step.consumed, step.out.updates,
                                                   step.decisions, step.mtp_multirow);
  }
  if (step.batched && model_.traits().row_exact_batching &&
      model_.generation_kind == core::GenerationKind::Autoregressive && model_.forward) {
    run_row_exact_stage(step);
  }
  const bool quiet = quiet_decode_step(step.items);
  if (!quiet) publish_stage_decisions(step, mtp_kind);
  run_remaining_items(step);
  fail_step_on_paging_failure(step);
  publish_step_telemetry(step, quiet);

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
  core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default", 0);
  if (k == MtpPolicyCode::QwenLinearDirectFallback) {
    core::upsert_route_decision(d, "zo_mlx_qwen_linear_mtp_direct_fallback", 1);
  }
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
  if (!drafter || !model_.mtp_cycle || !fastpath::gemma4_assistant_mtp_coalesced_verify_enabled() || w.mtp ||
      glm_mtp_head(w) || families::family_modules_of(w).draft_head(w) != nullptr || mtp_skip_state_from_env()) {
    return;
  }
  const families::DrafterHooks& hooks = *drafter->hooks;
  std::vector<std::pair<std::size_t, const core::ExecutionItem*>> members;
  for (std::size_t i = 0; i < step.items.size(); ++i) {
    const core::ExecutionItem& item = step.items[i];
    if (step.consumed[i] || step.media.contains(item.request_id)) continue;
    if (!hooks.group_item_eligible(item, step.context_of(item.request_id))) continue;
    bool ready = false;
    states_.with_state(item.request_id, [&](RequestState& s) { ready = hooks.group_row_ready(s); });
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
// session runs alone instead.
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
    if (!pipeline_row || step.media.contains(item.request_id)) continue;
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

// A streamed expert layer that could not page its stacks in gave zeros instead of failing the
// forward; every request of the step ran on those zeros, so every one fails with the first
// recorded text. Their states go too: their caches hold the damaged step.
void MlxExecutionRunner::fail_step_on_paging_failure(StepRun& step) {
  std::optional<std::string> failure = layers::take_paging_failure();
  if (!failure) return;
  ZO_ERROR(kExpertPagingLogTarget, "expert paging failed during the step; failing its requests error={}", *failure);
  for (core::RequestExecutionUpdate& update : step.out.updates) {
    if (update.error) continue;
    release_request_state(update.request_id);
    update = errored_item_run(update.request_id, *failure).update;
  }
}

// A step of single-token decodes with the decode route telemetry switched off reports little.
bool MlxExecutionRunner::quiet_decode_step(const std::vector<core::ExecutionItem>& items) {
  bool all_single_decode = true;
  for (const core::ExecutionItem& item : items) {
    all_single_decode = all_single_decode && is_decode(item) && item.input_tokens.size() == 1;
  }
  return !items.empty() && all_single_decode && fastpath::skip_decode_route_telemetry();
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
  prefill_settings.enabled = batched_prefill_switch();
  prefill_settings.max_rows = fastpath::batched_prefill_max_rows();
  prefill_settings.token_budget = fastpath::batched_prefill_token_budget_override();
  StagedPrefills staged = stage_batched_prefill(model_, prefill_settings, step.input, step.contexts, step.decisions);
  for (std::size_t i = 0; i < step.items.size(); ++i) {
    if (step.consumed[i]) continue;
    const core::ExecutionItem& item = step.items[i];
    auto m = step.media.find(item.request_id);
    std::optional<StagedBatchedPrefill> own;
    if (!is_decode(item)) {
      if (auto node = staged.extract(item.request_id)) own = std::move(node.mapped());
    }
    step.merge(run_item(item, step.context_of(item.request_id), m == step.media.end() ? nullptr : m->second,
                        own.has_value() ? &*own : nullptr));
  }
  staged.clear();
}

void MlxExecutionRunner::publish_step_telemetry(StepRun& step, bool quiet) const {
  IndexedRouteDecisions index(step.decisions);
  TelemetryFacts facts = runner_->model_telemetry_facts();
  facts.gemma4_assistant_coalesced_rows = step.assistant_rows;
  const SelectedReadStats reads = take_selected_read_stats();
  facts.selected_expert_gathers = reads.gathers;
  facts.selected_expert_bytes = reads.bytes;
  if (const std::shared_ptr<const ModelWeights>& w = runner_->weights()) {
    facts.flash_next_verifier_schedule = families::family_modules_of(*w).verifier_schedule_code(*w);
  }
  if (!quiet) step.telemetry.take_forward_profiles();
  // The debug summary goes out before the publication; the switch follows the environment.
  if (base::env_var_now(kMtpDebugSummaryVariable)) {
    for (const std::string& line : step.telemetry.debug_summary_lines()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  step.telemetry.publish(index, facts, quiet);
}

void MlxExecutionRunner::run_generation_warmups() {
  if (!runner_->generation_warmups_apply() || !model_.forward) return;
  if (model_.traits().embedding_model || model_.generation_kind != core::GenerationKind::Autoregressive) {
    return;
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
      mlx_sys::MlxArray pending = start_direct_pipeline(model_, 0, cache);
      DirectPipelineStep step = advance_direct_pipeline(model_, pending, cache);
      mlx_sys::eval({&step.next_pending});
    }
    cache.reset();
  }
  mlx_sys::transforms::clear_cache();
  // The first request's profile must not carry the warm-up's stage times and counters.
  reset_forward_profile_records();
  generation_warmed_up_ = true;
}

}  // namespace zo::model
