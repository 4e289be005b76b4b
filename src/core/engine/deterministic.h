// The model-free implementations a new engine core installs: with them the whole step loop
// runs without a model. Every scheduled item is reported executed, no logits exist, and
// every decode step yields the request's previous token plus one.
#pragma once

#include "core/engine/runner.h"

namespace zo::core {

class DeterministicRunner final : public ExecutionRunner {
 public:
  std::string debug_description() const override { return "DeterministicRunner"; }
  // One update per item with tokens_executed = the scheduled count, a logits handle per
  // decode item, and kv_block_count = distinct block ids over all tables.
  RunnerOutput run(RunnerInput input) override;
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& tokens, EmbeddingPooling pooling,
                                         bool normalize) override;
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                            EmbeddingPooling pooling, bool normalize) override;
  base::Result<EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& sequences,
                                                 EmbeddingPooling pooling, bool normalize) override;
  void release_request_state(RequestId) override {}
};

// Arg-max sampling after the repetition penalty and the no-repeat n-gram ban; never draws
// random numbers and never reports an end-of-sequence token.
class DeterministicSampler final : public TokenSampler {
 public:
  std::string debug_description() const override { return "DeterministicSampler"; }
  std::vector<SampledToken> sample(std::vector<SamplerRequest> requests) override;
};

// Plan reference "phase1.{model slug}.{dense_prefill|paged_decode}"; none once the output
// is full.
class DeterministicExecutionPlanResolver final : public ExecutionPlanResolver {
 public:
  std::string debug_description() const override { return "DeterministicExecutionPlanResolver"; }
  std::optional<ExecutionPlanBinding> resolve(const RequestSnapshot& snapshot) override;
};

// "Qwen3 8B--Instruct!" -> "qwen3_8b_instruct".
std::string model_id_slug(std::string_view model_id);

// The deterministic sampler's choice for one request (exposed for tests).
SampledToken deterministic_sample_one(const SamplerRequest& request);

}  // namespace zo::core
