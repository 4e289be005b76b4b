// MlxRunner: one model made executable, and what request execution reads of it (ExecutionHost,
// model/execution/execution_host.h). from_artifacts_inner is the only way to build it: it
// checks that the runner supports the model's structure, sets the process-wide memory limits,
// loads (or shares) the weights, decides prefill chunks, drafter admission, KV pooling and
// batched decode, and gathers everything request execution needs.
//
//   ZO_TRY(NativeModelArtifacts art, NativeModelArtifacts::from_dir(dir));
//   auto runner = MlxRunner::from_artifacts_inner(art, MlxRunnerOptions{});
//   if (!runner.ok()) show(runner.error().to_string());   // "MLX model feature is not supported: ..."
//
// Thread rules: construction creates a new GPU stream and makes it the calling thread's default;
// the runner is then used only on that thread. Destroying the runner frees the stream and takes
// it out of the process-wide count of wired-residency holders.
//
// The linear-attention kernel warm-up runs here; the generation warm-ups (decode, prefill,
// pipeline and MTP draft steps) run when request execution wraps the runner
// (MlxExecutionRunner::create in model/execution), only when generation_warmups_apply(); the
// profile records are reset after each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "core/engine/runner.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/execution/execution_host.h"
#include "model/families/gemma4/gemma4_assistant_draft.h"
#include "model/kv/batched_decode_session.h"
#include "model/prefix_cache/prefix_cache_store.h"
#include "model/runner/batched_decode_certification.h"
#include "model/runner/kernel_warmup.h"
#include "model/runner/memory_limits.h"
#include "model/runner/mtp_admission.h"
#include "model/runner/runner_sizes.h"
#include "model/weights/model_weights.h"
#include "model/weights/tensor_taking.h"
#include "model/weights/weight_load_error.h"

namespace zo::model {

// The construction error. The session shows UnsupportedFeature as "MLX model feature is not
// supported: " plus the message and WeightLoad by the loader error's own text (to_string).
struct MlxRunnerError {
  enum class Kind : std::uint8_t { UnsupportedFeature, WeightLoad };
  Kind kind = Kind::UnsupportedFeature;
  std::string message;                    // UnsupportedFeature
  std::optional<WeightLoadError> weight;  // WeightLoad

  static MlxRunnerError unsupported(std::string message);
  static MlxRunnerError weight_load(WeightLoadError error);
  std::string to_string() const;
};

// A once-filled cell that lets later runners of the same model reuse its weights. Thread-safe.
class SharedWeightsCell {
 public:
  std::shared_ptr<const ModelWeights> get() const;
  // Fills the cell when empty; returns false (and keeps the value) when it was already filled.
  bool offer(std::shared_ptr<const ModelWeights> weights);
  // The cell's weights, loaded with `load` and placed in the cell first when it is empty.
  // Concurrent callers wait for that one load instead of loading again. A failed load leaves the
  // cell empty (the next caller loads) and returns the loader's error. `*reused` tells whether
  // the weights were already in the cell.
  LoadResult<std::shared_ptr<const ModelWeights>> get_or_load(const std::function<LoadResult<ModelWeights>()>& load,
                                                              bool* reused);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const ModelWeights> weights_ ZO_GUARDED_BY(mu_);
  base::Mutex load_mu_;  // held across one load; taken before mu_
};

struct MlxRunnerOptions {
  std::uint64_t prefill_chunk = 2048;  // the session's chunk, already at least 1
  bool disable_ngram_acceleration = false;
  bool ngram_stacking_disabled = false;
  std::optional<MlxPrefixCacheStore> prefix_cache_store;  // absent: the runner builds its own
  std::shared_ptr<SharedWeightsCell> shared_weights;
  std::optional<SessionBudget> session_memory_budget;
  // Off: the rows of an attached assistant drafter are never verified together in one step.
  bool assistant_coalesce_allowed = true;
};

// Affine quantisation statistics of the manifest's tensors (route report).
struct AffineQuantStats {
  std::uint32_t tensor_count = 0;
  std::optional<std::uint32_t> min_bits;
  std::optional<std::uint32_t> max_bits;
  std::uint32_t bits2 = 0, bits3 = 0, bits4 = 0, bits5 = 0, bits6 = 0, bits8 = 0;
  bool operator==(const AffineQuantStats&) const = default;
};

// Summaries computed in one pass over the manifest's tensor entries.
core::NativeModelBindingSummary binding_summary_of(const core::NativeModelManifest& manifest);
AffineQuantStats affine_quant_stats_of(const core::NativeModelManifest& manifest);

class MlxRunner final : public ExecutionHost {
 public:
  static base::Result<std::unique_ptr<MlxRunner>, MlxRunnerError> from_artifacts_inner(
      const core::NativeModelArtifacts& artifacts, MlxRunnerOptions options);
  ~MlxRunner() override;
  MlxRunner(const MlxRunner&) = delete;
  MlxRunner& operator=(const MlxRunner&) = delete;

  // Model.
  const std::shared_ptr<const ModelConfig>& config() const override { return config_; }
  const std::shared_ptr<const ModelWeights>& weights() const override { return weights_; }
  const std::string& model_family() const { return config_->model_family; }
  const std::vector<std::uint32_t>& terminal_tokens() const override { return terminal_tokens_; }  // ascending
  const std::string& model_root() const override { return model_root_; }
  // Whether the weights came from a shared weights cell an earlier runner filled.
  bool weights_reused() const { return weights_reused_; }
  // Whether the load-time generation warm-ups (decode, prefill, pipeline and MTP draft) run for
  // this runner: not on reused weights (the earlier runner warmed them) and not when experts
  // stream from disk (the warm-up would only churn the expert cache).
  bool generation_warmups_apply() const override;
  // The outcome of the linear-attention kernel warm-up run at construction.
  KernelWarmupOutcome linear_attention_warmup() const { return linear_attention_warmup_; }

  // Prefill and speculation.
  const PrefillChunks& prefill_chunks() const override { return prefill_chunks_; }
  bool disable_ngram() const override { return disable_ngram_; }
  bool ngram_stacking_disabled() const { return ngram_stacking_disabled_; }
  bool rotating_sliding_decode() const override { return rotating_sliding_decode_; }
  const MtpAdmission& mtp_admission() const override { return mtp_; }
  // Whether model-head drafting may run; the session decides it right after construction.
  bool mtp_enabled() const override { return mtp_enabled_; }
  void set_mtp_enabled(bool enabled) { mtp_enabled_ = enabled; }
  // The attached Gemma 4 assistant drafter (none without a validated pairing or after a failed
  // attach) and the pairing status every step reports.
  const std::shared_ptr<const Gemma4AssistantMtpRuntime>& gemma4_assistant() const { return assistant_; }
  const Gemma4AssistantMtpStatus& gemma4_assistant_status() const { return assistant_status_; }
  std::shared_ptr<const families::AttachedDrafter> attached_drafter() const override { return assistant_; }
  bool assistant_coalesce_allowed() const override { return assistant_coalesce_allowed_; }

  // Memory.
  const AppliedMemoryLimits& memory_limits() const { return memory_; }
  bool holds_wired_residency() const { return memory_.hold.held(); }
  std::uint32_t direct_clear_cache_cadence() const override { return clear_cache_cadence_; }
  NoWireOutcome no_wire_outcome() const { return no_wire_; }

  // KV pooling and batched decode.
  const std::optional<FaPoolConfig>& fa_pool_config() const { return fa_pool_; }
  // The session realigns the pool configuration with its KV geometry before the first step.
  void set_fa_pool_config(FaPoolConfig config) { fa_pool_ = config; }
  // The block pool shared by every request cache (ZO_MLX_FA_KV_BLOCK_SHARING on an eligible
  // model); none otherwise.
  const std::optional<SharedFaBlockPool>& shared_fa_pool() const override { return shared_fa_pool_; }
  // Sets the pool configuration and rebuilds the shared pool (if any) with it. Refused (false,
  // logged, nothing changed) once the shared pool holds live blocks.
  bool realign_fa_pool(FaPoolConfig config);
  // An empty request cache: on the shared pool when there is one, else on a private pool of
  // the pool configuration when paging is on, else plain.
  MlxKVCache new_request_cache() const override;
  const PoolEligibility& pool_eligibility() const override { return pool_eligibility_; }
  BatchedDecodeCertificationStatus certification_status() const { return certification_; }
  const std::vector<std::string>& batched_decode_rejection_reasons() const override { return batched_rejections_; }
  std::uint32_t batched_decode_row_limit() const { return batched_row_limit_; }
  // The batched-decode session of every layer, behind its mutex.
  base::Mutex& batched_decode_mutex() const override ZO_RETURN_CAPABILITY(batched_mu_) { return batched_mu_; }
  BatchedDecodeSession& batched_decode_session() override ZO_REQUIRES(batched_mu_) { return *batched_session_; }

  // Prefix cache and identity.
  const MlxPrefixCacheStore& prefix_cache_store() const override { return prefix_store_; }
  const DensePrefixCacheBudgets& prefix_cache_budgets() const override { return prefix_budgets_; }
  const std::optional<std::string>& artifact_fingerprint() const override { return fingerprint_; }
  // "layers=N;ordered-prefix-v2;art=<fingerprint>" or "...;root=<model root>".
  std::string prefix_cache_layer_layout() const override;

  // Reporting.
  std::optional<core::NativeModelArtifactsSummary> native_model_artifacts_summary() const { return std::nullopt; }
  std::optional<core::NativeModelBindingSummary> native_model_binding_summary() const override { return binding_; }
  const AffineQuantStats& affine_quant_stats() const { return affine_; }
  bool experimental_3bit_gate() const { return gate_3bit_; }
  bool experimental_2bit_gate() const { return gate_2bit_; }
  TelemetryFacts model_telemetry_facts() const override;

 private:
  MlxRunner() = default;
  // Loads the assistant of a validated pairing; a failure is recorded in the status (and, with
  // ZO_MLX_GEMMA4_ASSISTANT_MTP_DEBUG, written to standard error), never returned.
  void attach_gemma4_assistant_drafter(const Gemma4AssistantMtpStatus& status);
  // Construction phases, in the order from_artifacts_inner runs them.
  // The weights of the options' shared cell (loaded there once for every runner of the cell) or
  // loaded under the session budget; fills weights_ and weights_reused_.
  LoadResult<void> load_or_share_weights(const core::NativeModelArtifacts& artifacts, const MlxRunnerOptions& options);
  // Attaches the assistant of a validated Gemma 4 pairing and decides MTP admission for the
  // drafters the weights carry; returns them.
  DrafterPresence admit_drafters(const core::NativeModelArtifacts& artifacts);
  // The linear-attention kernel and MTP draft warm-ups, then a reset of the profile records.
  void run_construction_warmups();
  // Certification, rejection reasons, row limit and the empty batched decode session.
  void decide_batched_decode(const core::NativeModelArtifacts& artifacts, const DrafterPresence& drafters);
  void log_mtp_admission(const std::string& model_family) const;
  // The FA block pool configuration and eligibility, and the shared pool when sharing is on.
  void set_up_fa_pool(const std::string& model_family);

  std::shared_ptr<const ModelConfig> config_;
  std::shared_ptr<const ModelWeights> weights_;
  std::vector<std::uint32_t> terminal_tokens_;
  std::string model_root_;
  bool weights_reused_ = false;
  KernelWarmupOutcome linear_attention_warmup_ = KernelWarmupOutcome::NotApplicable;
  PrefillChunks prefill_chunks_;
  bool disable_ngram_ = false;
  bool ngram_stacking_disabled_ = false;
  bool rotating_sliding_decode_ = false;
  MtpAdmission mtp_;
  bool mtp_enabled_ = false;
  std::shared_ptr<const Gemma4AssistantMtpRuntime> assistant_;
  Gemma4AssistantMtpStatus assistant_status_;
  bool assistant_coalesce_allowed_ = true;
  std::unique_ptr<mlx_sys::MlxStream> stream_;
  AppliedMemoryLimits memory_;
  std::uint32_t clear_cache_cadence_ = 256;
  NoWireOutcome no_wire_ = NoWireOutcome::SkippedUnknownExport;
  std::optional<FaPoolConfig> fa_pool_;
  std::optional<SharedFaBlockPool> shared_fa_pool_;
  PoolEligibility pool_eligibility_;
  BatchedDecodeCertificationStatus certification_ = BatchedDecodeCertificationStatus::Missing;
  std::vector<std::string> batched_rejections_;
  std::uint32_t batched_row_limit_ = 8;
  mutable base::Mutex batched_mu_;
  std::unique_ptr<BatchedDecodeSession> batched_session_ ZO_GUARDED_BY(batched_mu_);
  MlxPrefixCacheStore prefix_store_;
  DensePrefixCacheBudgets prefix_budgets_;
  std::optional<std::string> fingerprint_;
  core::NativeModelBindingSummary binding_;
  AffineQuantStats affine_;
  bool gate_3bit_ = false;
  bool gate_2bit_ = false;
};

}  // namespace zo::model
