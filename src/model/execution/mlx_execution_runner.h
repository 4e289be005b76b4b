// MlxExecutionRunner: the MLX runner as the engine core's ExecutionRunner. It owns a built
// MlxRunner (construction, weights, memory policy), which it reads through ExecutionHost
// (execution_host.h), and executes every engine step against the requests' own states: prompts
// are prefilled in chunks, decode items run one greedy pipeline step or one sampled step, every
// item's tokens pass the stop pipeline, and the step's route decisions and telemetry are
// published with the output. The runner samples its own tokens and
// never hands logits back to the engine core.
//
//   ZO_TRY(auto built, MlxRunner::from_artifacts_inner(artifacts, options));
//   auto runner = MlxExecutionRunner::create(std::move(built));   // runs the warm-ups
//   core.runner = std::move(runner);
//
// Text generation and embeddings (embed, embed_batch, embed_batch_flat: the encoder forwards of
// model/embedding, run on the calling thread without touching request state, through the
// runner's compiled-closure caches). Items of multimodal prompts, and generation with
// block-diffusion and embedding models, fail with "... is not supported yet" errors.
//
// Thread rules: run, release_request_state and the reports are called on the
// thread that built the MlxRunner (it owns the runner's stream). The request-state registry has its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/runner.h"
#include "model/embedding/embed_compile.h"
#include "model/execution/execution_host.h"
#include "model/execution/execution_model.h"
#include "model/execution/item_telemetry.h"
#include "model/execution/request_state.h"
#include "model/speculation/mtp_policy_code.h"

namespace zo::model {

// The built model runner (runner/runner.h), an ExecutionHost.
class MlxRunner;

// One executed item: its update and its telemetry (all zero for a failed item).
struct MlxItemRun {
  core::RequestExecutionUpdate update;
  ItemTelemetry telemetry;
};

// What a row-exact coalesced group executed: one run per row it took, with the row's item index
// in the step, and the number of rows that issued a next pipeline step.
struct RowExactGroupResult {
  std::vector<std::pair<std::size_t, MlxItemRun>> runs;
  std::uint32_t forward_rows = 0;
};

// What the batched decode session stage did: the items it consumed and the rows it stepped
// (or seeded from in-flight pipeline tokens).
struct BatchedSessionStageResult {
  std::uint32_t consumed_rows = 0;
  std::uint32_t stepped_rows = 0;
  std::uint32_t mtp_suspended_rows = 0;  // rows decoding in the session with MTP suspended
};

// The MTP policy rows of a step's route decisions, written in their reporting order: the
// runner's policy code unchanged, its depth, route safety, activity (`mtp_decoding_enabled`: the
// runner installed the MTP cycle) and the flags derived from the code.
void publish_mtp_policy_decisions(std::vector<core::RouteDecision>& decisions, const MtpAdmission& mtp,
                                  bool mtp_decoding_enabled);

// The start-of-step rows that follow the policy's defaults, written after the policy rows:
// `zo_mlx_qwen_linear_mtp_depth_one_gate_zero_model_default` (0 unless the runner drafts with
// MTP; then 1 for a depth-1 linear head, the throughput flag for a deeper one) and, for the
// linear direct fallback only, `zo_mlx_qwen_linear_mtp_direct_fallback` = 1.
void publish_qwen_linear_default_decisions(std::vector<core::RouteDecision>& decisions, const MtpAdmission& mtp,
                                           bool mtp_decoding_enabled);

// Rewrites every update of a step whose streamed experts failed to page in: no tokens, nothing
// executed and `failure` as the error, also for updates that had already failed or stopped; the
// stop reasons stay as they were.
void fail_updates_with_paging_failure(std::vector<core::RequestExecutionUpdate>& updates, const std::string& failure);

// A failed item: no tokens, the error text, nothing executed, no stop reason.
MlxItemRun errored_item_run(core::RequestId id, std::string error);

// The execution facts of a built runner, with `forward` as its chunk forward.
ExecutionModel execution_model_for(const ExecutionHost& runner, ChunkForwardFn forward);
// Gives the model the greedy MTP cycle when the runner admitted a Qwen-style or GLM draft head
// or attached a drafter (policy codes 1 to 9 on a safe route) and the cache can be rolled back
// by trimming.
void install_mtp_cycle(const ExecutionHost& runner, ExecutionModel& model);

// Installs the block road of a block-diffusion model with diffusion settings (nothing for others).
void install_diffusion_block(const ExecutionHost& runner, ExecutionModel& model);

// The runner's prefix caches: its store, a native cache with the dense budgets and its facts.
std::shared_ptr<RunnerPrefixCaches> runner_prefix_caches_for(const ExecutionHost& runner, bool ngram_off);

// The standard chunk forward of the runner's model (the model forward of every layer family
// the engine runs).
ChunkForwardFn standard_chunk_forward(const ExecutionHost& runner);
// The standard forward over a device-side token; empty for trunks that take host ids only.
DeviceTokenForwardFn standard_device_token_forward(const ExecutionHost& runner);
// The verify-window forward of every position (its family's trunk window for a trunk model);
// empty for a trunk family without a window forward.
WindowLogitsFn standard_window_forward(const ExecutionHost& runner);
// The same forward with the greedy logits (LM head's type, no soft cap).
WindowLogitsFn standard_greedy_window_forward(const ExecutionHost& runner);
// The multimodal prefill forward of the loaded model: token embeddings, the family's splice,
// then one media-range forward over the whole prompt.
MediaPrefillForwardFn standard_media_prefill_forward(const ExecutionHost& runner);
// The media splice of a request's present provider, or none when no encoder road exists for
// that family.
using MediaSpliceProvider = std::function<std::optional<MediaSplice>(const core::RequestMultimodalInputs&)>;
// The splices of the families whose encoders this engine runs (Qwen3-VL, MiniCPM-V 4.6,
// Unlimited-OCR); a model without the family's tower refuses the request with the family's own
// error at prefill.
MediaSpliceProvider standard_media_splices(const ExecutionHost& runner);

class MlxExecutionRunner final : public core::ExecutionRunner {
 public:
  // Wraps `runner` with its standard forward and runs the generation warm-ups (skipped when
  // the weights were reused from an earlier runner of the same model, or experts stream from
  // disk: ExecutionHost::generation_warmups_apply).
  static std::unique_ptr<MlxExecutionRunner> create(std::unique_ptr<ExecutionHost> runner);
  // With an explicit forward and without warm-ups (tests).
  MlxExecutionRunner(std::unique_ptr<ExecutionHost> runner, ChunkForwardFn forward);

  // "MlxRunner { layers: L, vocab: V }"; the pretty form puts one field per line.
  std::string debug_description() const override;
  std::string debug_description_pretty() const;
  core::RunnerOutput run(core::RunnerInput input) override;
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& tokens, core::EmbeddingPooling pooling,
                                         bool normalize) override;
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                            core::EmbeddingPooling pooling, bool normalize) override;
  base::Result<core::EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                       core::EmbeddingPooling pooling, bool normalize) override;
  void release_request_state(core::RequestId id) override;
  // Why this model cannot be embedded ("... is not supported yet"), or nullopt.
  std::optional<std::string> embedding_refusal() const override;
  std::optional<core::NativeModelBindingSummary> native_model_binding_summary() const override;
  // True when the model's experts stream from disk (its weights carry an expert pager).
  bool native_expert_streaming_active() const override;
  std::optional<std::uint64_t> vocab_size() const override { return model_.vocab_size; }

  // Executes one item alone (the step dispatcher's per-item stage).
  // `staged`: the request's share of this step's padded prefill, if any.
  MlxItemRun run_item(const core::ExecutionItem& item, const core::RunnerRequestContext* context,
                      const core::RequestMultimodalInputs* media, const StagedBatchedPrefill* staged = nullptr);

  // Runs the pipelined greedy decode rows of `members` (item index and item) as one row-exact
  // group (row_exact_group.h). Members whose state holds no in-flight pipeline token are left
  // out; with fewer than two rows nothing runs, every state goes back unchanged and the result
  // is empty, so the members run alone through run_item.
  RowExactGroupResult run_row_exact_coalesced_group(
      const std::vector<std::pair<std::size_t, const core::ExecutionItem*>>& members,
      const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts);

  // The batched decode session stage: rows of requests not scheduled for batched decode leave
  // the session with their KV; eligible greedy decode items join it; with a row staying or two
  // joiners, one batched forward decodes every row. Appends the rows' updates, marks their
  // items consumed and writes the stage's decisions. Holds the runner's batched-session mutex.
  // While the runner drafts with MTP only rows with MTP suspended join: with `mtp_multirow`
  // (the step's MTP multi-row mode) every joiner's MTP is suspended for the rest of its request.
  BatchedSessionStageResult run_batched_session_stage(
      const core::RunnerInput& input,
      const std::unordered_map<core::RequestId, const core::RunnerRequestContext*>& contexts,
      std::vector<bool>& consumed, std::vector<core::RequestExecutionUpdate>& updates,
      std::vector<core::RouteDecision>& decisions, bool mtp_multirow = false);

  // The load-time generation warm-ups: a decode step, prefills of 8, 32, 34 and 64 zero tokens
  // and a pipelined decode step on a private cache that is dropped afterwards, then one MTP
  // draft for a model with a Qwen-style head; all in the runner's construction verify profile.
  void run_generation_warmups();
  // Whether run_generation_warmups ran them for this runner.
  bool generation_warmed_up() const { return generation_warmed_up_; }

  // Wires the multimodal prefill: the forward and the per-request splice of the families whose
  // encoders the model has. Called while the runner is built (and by tests), never during a step.
  void set_media_prefill(MediaPrefillForwardFn forward,
                         std::function<std::optional<MediaSplice>(const core::RequestMultimodalInputs&)> splice_for) {
    model_.media_prefill_forward = std::move(forward);
    model_.media_splice_for = std::move(splice_for);
  }

  // Attaches the Deraz Ariz draft-cursor road with this trunk and head; called while the runner
  // is built (and by tests), never during a step.
  void set_flash_next_mtp(std::shared_ptr<const Qwen4ExpWeights> trunk,
                          std::shared_ptr<const Qwen4ExpMtpWeights> head) {
    model_.flash_next_trunk = std::move(trunk);
    model_.flash_next_head = std::move(head);
  }

  // The runner itself, for the runner's own callers (defined with it, runner/runner.cpp).
  const MlxRunner& runner() const;
  const ExecutionHost& host() const { return *runner_; }
  const ExecutionModel& model() const { return model_; }
  // Whether greedy rows decode by MTP cycles (the model's draft head was admitted).
  bool mtp_decoding_enabled() const { return static_cast<bool>(model_.mtp_cycle); }
  RequestStateRegistry& request_states() { return states_; }

  // What a family's grouped decode stage (DrafterHooks::run_group) does for each row as the
  // single-item road would: the rotating-window settings of a greedy decode before its forward,
  // and finish_item for the tokens the group produced. A row whose request ends leaves the
  // array library's buffer cache alone: the group clears it once for all its dropped rows.
  void apply_rotating_sliding(const core::ExecutionItem& item, bool greedy, RequestState& state) const;
  MlxItemRun finish_decode_row(const core::ExecutionItem& item, const core::RunnerRequestContext* context,
                               RequestState state, std::vector<std::uint32_t> tokens);

 private:
  struct ItemCall;
  struct StepRun;

  // The stages of run_item, in order.
  // Why the item cannot run (checks that touch no state), or none.
  std::optional<std::string> item_refusal(const core::ExecutionItem& item,
                                          const core::RequestMultimodalInputs* media) const;
  // Prefix restore, rotating-window settings, then the decode step or the text prefill; the
  // sampled tokens. Throws on forward or evaluation failures.
  std::vector<std::uint32_t> execute_item(const core::ExecutionItem& item, const ItemCall& call,
                                          const StagedBatchedPrefill* staged, RequestState& state);
  // A decode item of a request the engine preempted after it generated tokens: the fresh state
  // gets the prompt prefilled into its cache and every output token but the newest fed again
  // as a one-row decode step, so the cache is bit for bit the uninterrupted one; its decode is
  // set up as if the newest token had just been emitted.
  void rebuild_preempted_context(const core::ExecutionItem& item, const ItemCall& call, RequestState& state) const;
  // `clear_cache_on_drop`: a request that ends (or fails) clears the buffer cache here.
  MlxItemRun finish_item(const core::ExecutionItem& item, const ItemCall& call, RequestState state,
                         std::vector<std::uint32_t> tokens, bool clear_cache_on_drop = true);

  // The stages of run, in order.
  // The step's exactness scopes of linear-attention MTP: (exact projections, relaxed session).
  std::pair<bool, bool> step_exactness_scopes(const StepRun& step) const;
  // Start-of-step decisions: generation kind, layer route, work unit and the MTP policy rows.
  MtpPolicyCode publish_start_decisions(StepRun& step) const;
  // Whether the step's greedy decode rows take the MTP multi-row mode (ZO_MLX_MTP_MULTIROW_BATCH
  // with a depth-1 linear-attention head and two or more candidate rows).
  void decide_mtp_multirow(StepRun& step, MtpPolicyCode mtp_kind) const;
  // Why several decode rows do not go into the batched session.
  void note_batched_decode_rejections(StepRun& step, MtpPolicyCode mtp_kind) const;
  // Coalesced verification of the rows with pending assistant drafts (before every other stage).
  void run_assistant_group_stage(StepRun& step);
  void run_row_exact_stage(StepRun& step);
  static bool quiet_decode_step(const std::vector<core::ExecutionItem>& items);
  void publish_stage_decisions(StepRun& step, MtpPolicyCode mtp_kind) const;
  void run_remaining_items(StepRun& step);
  // Fails every request of the step when a streamed expert layer recorded a paging failure.
  void fail_step_on_paging_failure(StepRun& step);
  void publish_step_telemetry(StepRun& step, bool quiet) const;

  RequestState fresh_state(core::RequestId id, const core::RunnerRequestContext* context) const;

  // The model id and KV block size of the step being run (prefix-cache keys).
  struct PrefixStepKey {
    std::string model_id;
    std::uint32_t block_size = 0;
  };

  std::unique_ptr<ExecutionHost> runner_;
  // The compiled embedding closures of this runner (one per thread and shape), released with it.
  std::unique_ptr<embedding::EmbedClosureCaches> embed_caches_ = std::make_unique<embedding::EmbedClosureCaches>();
  bool generation_warmed_up_ = false;
  ExecutionModel model_;
  PrefixStepKey prefix_step_;
  RequestStateRegistry states_;
};

}  // namespace zo::model
