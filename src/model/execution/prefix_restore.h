// Prefix restore before an item runs. The engine core shares prompt blocks between requests,
// so an item can arrive claiming a reused prefix (its context tokens) that this runner never
// computed for the request. The snapshot stores hold nothing yet, so every lookup misses: a
// prefill item reports the claimed prefix as warm-up tokens and the text prefill recomputes it
// together with its slice; a decode item whose cache is empty is warmed here (the prefix is
// prefilled into its cache and the first token held for the item). The output is exactly what
// it would be without sharing.
#pragma once

#include <cstdint>

#include "core/engine/runner.h"
#include "model/execution/execution_model.h"
#include "model/execution/request_state.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"
#include "model/sampling/sampling_params.h"

namespace zo::model {

struct RestoreRequest {
  const core::ExecutionItem& item;
  const core::RunnerRequestContext* context = nullptr;
  const SamplingParams& params;
  bool prefix_cache_enabled = true;  // the dense store's entry and byte budgets are non-zero
};

MlxPrefixCacheTelemetry restore_reused_prefix_state(const ExecutionModel& model, RequestState& state,
                                                    const RestoreRequest& req);

// Prefills `tokens` into the request's (empty) cache; with a context of a decode item that has
// generated nothing the request's own generator and penalty history draw the held first token,
// otherwise a fresh generator derived from the request id and greedy settings are used.
void warm_reused_prefix_without_cache(const ExecutionModel& model, RequestState& state, const RestoreRequest& req,
                                      std::span<const std::uint32_t> tokens);

}  // namespace zo::model
