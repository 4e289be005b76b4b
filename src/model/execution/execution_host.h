// ExecutionHost: what request execution (MlxExecutionRunner, mlx_execution_runner.h) reads of the
// built model runner it wraps. The runner implements it (runner/runner.h), so request execution
// never names the runner, whose construction loads the weights, admits the drafters and attaches
// a family's drafter model.
//
// Thread rules: those of the runner (its own thread, the batched session behind its mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/engine/runner.h"
#include "model/config/model_config.h"
#include "model/execution/runner_decisions.h"
#include "model/execution/step_telemetry.h"
#include "model/kv/batched_decode_session.h"
#include "model/kv/kv_block_pool.h"
#include "model/kv/kv_cache.h"
#include "model/prefix_cache/prefix_cache_store.h"
#include "model/speculation/mtp_policy_code.h"
#include "model/weights/model_weights.h"

namespace zo::model::families {
struct AttachedDrafter;
}  // namespace zo::model::families

namespace zo::model {

class ExecutionHost {
 public:
  virtual ~ExecutionHost() = default;

  // Model.
  virtual const std::shared_ptr<const ModelConfig>& config() const = 0;
  virtual const std::shared_ptr<const ModelWeights>& weights() const = 0;
  virtual const std::vector<std::uint32_t>& terminal_tokens() const = 0;  // ascending
  virtual const std::string& model_root() const = 0;
  // Whether the load-time generation warm-ups run for this model.
  virtual bool generation_warmups_apply() const = 0;

  // Prefill and speculation.
  virtual const PrefillChunks& prefill_chunks() const = 0;
  virtual bool disable_ngram() const = 0;
  virtual bool rotating_sliding_decode() const = 0;
  virtual const MtpAdmission& mtp_admission() const = 0;
  // Whether model-head drafting may run (the session's MTP policy).
  virtual bool mtp_enabled() const = 0;
  // The drafter model attached beside the target, run through its family's hooks; none without
  // one.
  virtual std::shared_ptr<const families::AttachedDrafter> attached_drafter() const = 0;
  // Whether the rows of the attached drafter may be verified together in one step (the
  // creator's choice at construction).
  virtual bool assistant_coalesce_allowed() const = 0;

  // Memory, KV pooling and batched decode.
  virtual std::uint32_t direct_clear_cache_cadence() const = 0;
  virtual const std::optional<SharedFaBlockPool>& shared_fa_pool() const = 0;
  // An empty request cache (on the shared block pool when there is one).
  virtual MlxKVCache new_request_cache() const = 0;
  virtual const PoolEligibility& pool_eligibility() const = 0;
  virtual const std::vector<std::string>& batched_decode_rejection_reasons() const = 0;
  // The batched-decode session, used only with its mutex held.
  virtual base::Mutex& batched_decode_mutex() const = 0;
  virtual BatchedDecodeSession& batched_decode_session() = 0;

  // Prefix cache and identity.
  virtual const MlxPrefixCacheStore& prefix_cache_store() const = 0;
  virtual const DensePrefixCacheBudgets& prefix_cache_budgets() const = 0;
  virtual const std::optional<std::string>& artifact_fingerprint() const = 0;
  virtual std::string prefix_cache_layer_layout() const = 0;

  // Reporting.
  virtual std::optional<core::NativeModelBindingSummary> native_model_binding_summary() const = 0;
  // The model's facts that every step's telemetry publishes unchanged: the affine quantisation
  // statistics, the experimental bit gates and the attached drafter's pairing status (the
  // step's own fields left zero).
  virtual TelemetryFacts model_telemetry_facts() const = 0;
};

}  // namespace zo::model
