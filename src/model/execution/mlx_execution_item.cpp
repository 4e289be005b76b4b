// One execution item of a step: what its request context fixes, the refusals checked before it
// runs, prefill or decode of its tokens (with a preempted request's context rebuilt first), and
// the stop pipeline and state bookkeeping that finish it.
#include "model/execution/mlx_execution_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/env.h"
#include "base/log.h"
#include "core/engine/sibling_activity.h"
#include "core/manifest/architecture_registry.h"
#include "core/multimodal/gemma4_unified_inputs.h"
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
#include "model/speculation/mtp_head.h"
#include "model/weights/glm_mtp_weights.h"

namespace zo::model {
using core::RequestExecutionUpdate;
using core::RouteDecision;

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

namespace {

// The counters of a prefill item's Gemma 4 unified media (zeros for other media).
std::array<std::uint32_t, 7> unified_media_counters(const core::RequestMultimodalInputs& media) {
  std::array<std::uint32_t, 7> out{};
  const core::Gemma4UnifiedRuntimeInputs* g = media.gemma4_unified_present();
  if (g == nullptr) return out;
  auto count = [](std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); };
  out[0] = 1;
  out[1] = count(g->images.size());
  out[2] = count(g->audios.size());
  out[3] = count(g->videos.size());
  out[4] = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{out[1]} + out[3], UINT32_MAX));
  out[5] = fastpath::multimodal_prefix_reuse_enabled() ? 0 : 1;
  return out;
}

}  // namespace

MlxItemRun MlxExecutionRunner::run_item(const core::ExecutionItem& item, const core::RunnerRequestContext* context,
                                        const core::RequestMultimodalInputs* media,
                                        const StagedBatchedPrefill* staged) {
  const core::RequestId id = item.request_id;
  if (auto refusal = item_refusal(item, media)) return errored_item_run(id, std::move(*refusal));
  ItemCall call(model_, item, context);
  call.has_media = media != nullptr && media->present_provider_count() > 0;
  call.media = call.has_media ? media : nullptr;
  // The media checks run before the state is taken: a refused item changes nothing. Taken first,
  // the state would only be released with the failed item, whose telemetry is zero, and the
  // engine core releases the request's state when it fails the request either way.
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
  if (call.has_media && !is_decode(item)) state.telemetry.unified_media = unified_media_counters(*media);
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
  // A cached prefix of a request with media is looked up only under its media key (the media's
  // digests under this model's identity). A media prefill skips the restore altogether unless
  // ZO_MLX_MULTIMODAL_PREFIX_REUSE is on, and then computes its whole prompt afresh.
  RestoreRequest restore_req{item, call.context, call.params, prefix_step_.model_id, prefix_step_.block_size};
  const bool media_prefill = call.has_media && !is_decode(item);
  // Only a multimodal prefill is never eligible for a family's draft cursor.
  if (!media_prefill) {
    restore_req.cursor_road =
        families::family_modules_or_none(model_.family_modules).cursor_road(model_, call.params, call.greedy);
  }
  if (call.has_media) {
    restore_req.media_identity =
        core::request_media_key(call.media, runner_->artifact_fingerprint().value_or(runner_->model_root()));
  }
  // A block-diffusion prompt keeps no first token: its snapshots carry none and a held token
  // is never used (the blocks generate the output).
  const bool diffusion = static_cast<bool>(model_.diffusion_block);
  MlxPrefixCacheTelemetry restore;
  if (!media_prefill || fastpath::multimodal_prefix_reuse_enabled()) {
    restore = restore_reused_prefix_state(model_, state, restore_req);
  }
  if (model_.prefix_caches) {
    // A restore that stopped short of the claimed prefix leaves the claimed tokens after it to
    // the prefill as well: the prefill appends them together with the input tokens. Sized for
    // the input tokens alone, the room made here would run out in the middle of that prefill,
    // and under an explicit block cap the request would fail with the pool exhausted.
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

  // A prefill of a request no family cursor takes leaves no draft cursor behind.
  if (!is_decode(item) && restore_req.cursor_road == nullptr && state.family != nullptr) {
    state.family->drop_draft_cursor();
  }

  if (!is_decode(item) && call.media_splice) {
    const MultimodalPrefillRequest req{
        call.context,
        call.params,
        call.greedy,
        call.think_cap,
        call.answer_reserve,
        prefix_step_.model_id,
        prefix_step_.block_size,
        restore_req.media_identity,
        multimodal_prefill_time_name(families::family_modules_or_none(model_.family_modules), *call.media),
        multimodal_road(families::family_modules_or_none(model_.family_modules), *call.media) ==
                MultimodalRoad::kFamilyEncoder &&
            static_cast<bool>(model_.mtp_history_forward)};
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
    req.prefix_store = !call.has_media;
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
    if (state.report_logprobs) state.step_logprobs.push_back(std::exchange(state.held_first_logprob, std::nullopt));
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
  // The prompt goes into the cache as the request's first prefill computed it: the same chunks
  // from an empty cache, with the forward calls of the prefill that drew the first output token
  // (a greedy prompt's last row as a decode step, not cache-only), that token replayed.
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
  req.replayed_first_token = context[prompt_len];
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
    // Unset, the sibling switch follows whether another model's engine is active.
    if (!allowed) allowed = fastpath::sibling_prefill_rotation().value_or(core::sibling_engine_active());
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
                                           std::vector<std::uint32_t> tokens, bool clear_cache_on_drop) {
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
      if (clear_cache_on_drop) mlx_sys::transforms::clear_cache();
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
    run.telemetry.drafter = state.mtp_cycle->drafter_counters;
  }
  for (const families::FamilyModule* f : families::family_modules_or_none(model_.family_modules).modules) {
    if (f->request.report_telemetry != nullptr) f->request.report_telemetry(model_, state, run.telemetry);
  }
  run.telemetry.kv_usage = state.cache.usage_snapshot_with_layer_windows(model_.layer_windows);
  run.telemetry.has_kv_usage = true;

  // The schedule progress of block diffusion goes out with this item only.
  DiffusionProgress progress{state.diffusion_progress_steps, state.diffusion_progress_finished,
                             state.diffusion_progress_phase};
  state.diffusion_progress_phase.reset();
  const std::uint64_t sampler_state = state.rng.state();
  if (!cut.stop_reason.has_value()) {
    states_.insert(item.request_id, std::move(state));
  } else if (clear_cache_on_drop) {
    mlx_sys::transforms::clear_cache();
  }

  run.update = update_from_cut(item.request_id, item.scheduled_token_count, cut);
  apply_diffusion_progress(progress, run.update);
  run.update.output_logprobs = std::move(logprobs);
  run.update.sampler_state = sampler_state;
  return run;
}

MlxItemRun MlxExecutionRunner::finish_decode_row(const core::ExecutionItem& item,
                                                 const core::RunnerRequestContext* context, RequestState state,
                                                 std::vector<std::uint32_t> tokens) {
  return finish_item(item, ItemCall(model_, item, context), std::move(state), std::move(tokens), false);
}

}  // namespace zo::model
