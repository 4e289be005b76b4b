// The three interfaces through which the engine core reaches model execution, and the
// records that cross them. The core calls them synchronously on its owner's thread.
//
//   ExecutionRunner        executes one step's batch (run) and serves embeddings and reports
//   TokenSampler           turns logits, or their absence, into one token per request
//   ExecutionPlanResolver  gives each request snapshot its plan reference and route labels
//
// A runner reports per-request failure through an update's `error` or a stop reason of
// Error, whole-step failure through ExecutionStatus::Failed. An exception escaping `run` or
// `sample` is a panic: the dispatch contains it or raises it again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/engine/ids.h"
#include "core/engine/multimodal_inputs.h"
#include "core/engine/request.h"
#include "core/engine/route_metadata.h"
#include "core/engine/sampling_settings.h"
#include "core/engine/schedule_plan.h"
#include "core/engine/stop_reason.h"
#include "core/manifest/artifacts.h"
#include "core/metal_dispatch_trace.h"

namespace zo::core {

enum class ExecutionStatus : std::uint8_t { Success = 0, Failed = 1 };

enum class EmbeddingPooling : std::uint8_t { Mean = 0, Last = 1, Cls = 2 };

// Row-major [rows, dim] embeddings; data.size() == rows * dim.
struct EmbeddingMatrix {
  std::vector<float> data;
  std::size_t rows = 0;
  std::size_t dim = 0;
  // REQUIRES: i < rows (else a fatal "row index {i} out of bounds").
  std::vector<float> row(std::size_t i) const;
};

struct ResolvedBlockTable {
  RequestId request_id;
  std::vector<BlockId> block_ids;  // as the KV manager holds them after this step's allocation
  std::uint16_t cache_group_id = 0;
};

struct RunnerRequestContext {
  RequestId request_id;
  std::uint32_t prompt_len = 0;
  std::uint32_t processed_prompt_tokens = 0;  // before this step
  std::uint32_t output_len = 0;
  std::uint32_t max_output_tokens = 0;
  SamplingSettings sampling;  // the request's, as its record holds them
  bool greedy = false;        // the settings' is_greedy(), computed once at dispatch
  RequestWorkloadHints workload_hints;
  // The request's sampling generator as the runner's last update left it; none before the
  // first. A runner that lost the request's state (a preemption) continues the draws from here.
  std::optional<std::uint64_t> sampler_state;
};

struct RunnerRequestMultimodalInput {
  RequestId request_id;
  RequestMultimodalInputs inputs;
};

struct RunnerInput {
  ExecutionBatch execution_batch;
  std::vector<ResolvedBlockTable> block_tables;                 // one per item, item order
  std::vector<RunnerRequestContext> request_contexts;           // one per distinct request
  std::vector<RunnerRequestMultimodalInput> multimodal_inputs;  // requests with media only
  std::optional<std::string> memory_pressure;
  std::uint32_t block_size_tokens = 0;
};

// The schedule phase of an update that carries no schedule state (a diffusion schedule's phases
// are 0 and 1).
inline constexpr std::uint8_t kNoSchedulePhase = 2;

struct RequestExecutionUpdate {
  RequestId request_id;
  std::uint32_t tokens_executed = 0;
  std::optional<std::uint32_t> output_token;
  std::vector<std::uint32_t> output_tokens;
  // Empty, or one log-probability per emitted token (output_token first, then output_tokens).
  std::vector<std::optional<float>> output_logprobs;
  std::optional<std::string> error;
  std::optional<StopReason> stop_reason;
  std::uint32_t schedule_position = 0;
  bool schedule_flag = false;
  std::uint8_t schedule_phase = kNoSchedulePhase;
  // The request's sampling generator after this item, kept by the engine and handed back in
  // RunnerRequestContext::sampler_state; none leaves the kept value as it is.
  std::optional<std::uint64_t> sampler_state;

  bool emits_tokens() const { return output_token.has_value() || !output_tokens.empty(); }
  bool is_failed() const { return error.has_value() || stop_reason == StopReason::Error; }
  // Only advances a diffusion schedule and emits nothing.
  bool is_diffusion_schedule_progress_only() const;
};

struct LogitsOutput {
  RequestId request_id;
  std::vector<float> logits;  // one per vocabulary entry
};

struct RunnerOutput {
  StepId step_id;
  std::vector<RequestExecutionUpdate> updates;
  std::vector<RequestId> logits_handles;  // logits kept by the runner, still to be sampled
  std::vector<LogitsOutput> logits_outputs;
  RouteMetadata route_metadata;
  std::uint32_t executed_token_count = 0;
  std::uint32_t kv_block_count = 0;  // distinct blocks the step's tables reference
  ExecutionStatus execution_status = ExecutionStatus::Success;
};

struct SamplerRequest {
  RequestId request_id;
  std::vector<std::uint32_t> recent_tokens;  // tail of prompt + output the penalties need
  std::optional<std::vector<float>> logits;  // absent for a logits handle
  std::uint32_t previous_token = 0;
  std::uint32_t generated_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  SamplingSettings sampling;  // the request's, as its record holds them
};

struct SampledToken {
  RequestId request_id;
  std::uint32_t token = 0;
  std::optional<float> logprob;  // natural-log probability of the chosen token
  std::optional<StopReason> stop_reason;
};

struct ExecutionPlanBinding {
  std::string plan_ref;
  RouteMetadata route;
};

// Counters of how a native model's weights were bound to device buffers.
struct NativeModelBindingSummary {
  std::uint64_t buffer_bytes = 0;
  std::uint32_t buffer_count = 0;
  std::uint32_t source_quantized_binding_count = 0;
  std::uint32_t source_q4_k_binding_count = 0;
  std::uint32_t source_q5_k_binding_count = 0;
  std::uint32_t source_q6_k_binding_count = 0;
  std::uint32_t source_q8_0_binding_count = 0;
  bool bindings_prepared = false;
  bool buffers_bound = false;
};

class ExecutionRunner {
 public:
  virtual ~ExecutionRunner() = default;
  virtual std::string debug_description() const = 0;
  // Executes one step's batch. Never returns an error; an exception is a panic.
  virtual RunnerOutput run(RunnerInput input) = 0;
  virtual base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& tokens, EmbeddingPooling pooling,
                                                 bool normalize) = 0;
  virtual base::Result<std::vector<std::vector<float>>> embed_batch(
      const std::vector<std::vector<std::uint32_t>>& sequences, EmbeddingPooling pooling, bool normalize) = 0;
  virtual base::Result<EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                         EmbeddingPooling pooling, bool normalize) = 0;
  // Why the model's layers cannot be embedded at all ("embedding with ... is not supported
  // yet"); none when they can. Asked before any embedding work is queued, so that a model whose
  // embedding route is not built refuses the request with a clear "not supported yet" error
  // instead of failing half-way through a batch that other requests share.
  virtual std::optional<std::string> embedding_refusal() const { return std::nullopt; }
  // Drops any state the runner keeps for the request.
  virtual void release_request_state(RequestId id) = 0;
  virtual std::optional<MetalDispatchTrace> metal_dispatch_trace() const { return std::nullopt; }
  virtual std::optional<NativeModelArtifactsSummary> native_model_artifacts_summary() const { return std::nullopt; }
  virtual std::optional<NativeModelBindingSummary> native_model_binding_summary() const { return std::nullopt; }
  virtual bool native_expert_streaming_active() const { return false; }
  // The number of token ids the model embeds, when the runner knows it: prompt ids at or above
  // it are refused when a request is submitted. Such an id would index past the embedding table
  // (unsafe input); the deterministic runner embeds nothing and answers none.
  virtual std::optional<std::uint64_t> vocab_size() const { return std::nullopt; }
};

class TokenSampler {
 public:
  virtual ~TokenSampler() = default;
  virtual std::string debug_description() const = 0;
  // One SampledToken per request, in the same order.
  virtual std::vector<SampledToken> sample(std::vector<SamplerRequest> requests) = 0;
};

class ExecutionPlanResolver {
 public:
  virtual ~ExecutionPlanResolver() = default;
  virtual std::string debug_description() const = 0;
  // Absent means the request has no plan (it is done).
  virtual std::optional<ExecutionPlanBinding> resolve(const RequestSnapshot& snapshot) = 0;
};

}  // namespace zo::core
