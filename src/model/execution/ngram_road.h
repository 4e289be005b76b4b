// The n-gram drafting road of decode: drafts from the request's prompt-lookup table, verifies
// the draft against the model (greedy rows by exact sequential re-decoding, so their tokens
// are those of plain greedy decoding), and manages cooldowns and the request-disabled state.
// NgramRunnerTarget gives the n-gram verifier the runner's chunk forward over the request's
// own KV cache.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/execution/decode.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/speculation/ngram_verify.h"

namespace zo::model {

class NgramRunnerTarget final : public NgramTargetModel {
 public:
  NgramRunnerTarget(const ExecutionModel& model, RequestState& state) : model_(model), state_(state) {}
  std::uint32_t cache_len() const override;
  // Every row comes from the model's window forward in one pass; without one, rows are computed
  // one token at a time (the chunk forward returns the last row only).
  mlx_sys::MlxArray forward(std::span<const std::uint32_t> tokens, bool last_row_only) override;
  std::vector<const mlx_sys::MlxArray*> cache_eval_refs() const override;
  void forward_fill(std::span<const std::uint32_t> tokens) override;
  void trim_to(std::uint32_t len) override;
  bool has_linear_attention() const override { return model_.linear_attention; }
  void begin_clone() override;
  void adopt_clone() override;
  void drop_clone() override;

 private:
  const ExecutionModel& model_;
  RequestState& state_;
  std::optional<MlxKVCache> saved_;
};

// The facts of the model the n-gram control reads.
NgramModelFacts ngram_model_facts(const ExecutionModel& model);

// One decode step through the n-gram road (the caller applies the decode result).
std::vector<std::uint32_t> run_ngram_road(const ExecutionModel& model, RequestState& state, const DecodeRequest& req,
                                          std::uint32_t last);

// Copies the request's n-gram counters into the item telemetry and clears them.
void take_ngram_telemetry(RequestState& state);

}  // namespace zo::model
